// Quillarn for C# hosts: the four calls, the host arrays as 1-based views and
// the codes. Mono or .NET; on Windows x64 processes only (the library is a
// 64-bit DLL): build with -platform:x64 / <PlatformTarget>x64</PlatformTarget>.
//
// The library trusts every address it is given. These declarations fix each
// argument's width and how it is passed; the array views fix the lengths.
using System;
using System.Runtime.InteropServices;

namespace Quillarn
{
    public static class Native
    {
        // Quillarn_1_0.dll on Windows, libQuillarn_1_0.so elsewhere (Mono adds lib and .so).
        public const string Library = "Quillarn_1_0";

        // BEGIN GENERATED from include/quillarn.h by bindings/generate_constants.py: do not edit
        public const string VERSION_STRING = "1.1.0";
        public const int ATTACH_VERIFIED = 24;         // FZPO, through T
        public const int COMPANION_ABSENT = 0;         // FZPO, through T
        public const long NOT_FOUND = 4294901775;      // FZPO result, upper half zero
        public const int NOTICE_SHOWN = 55;            // FW, through P
        public const int GROUP_RECEIVED = 88;          // Processing, Tql element 31+g
        public const int STATUS_24 = 5432;             // Processing, Tql element 37
        // The value FZPO stores into the block's status word at every attach
        public const int ATTACH_MARKER = 2147483646;
        // attach parameters 1..10; element 11 is never read
        public const int PmasintLength = 11;
        public const int TqlLength = 37;               // results, markers and the status flag
        public const int Tql2Length = 10;              // decimal results
        // END GENERATED

        // Attach. By reference: H (receives the mapping handle's low 32 bits), P
        // (receives the status-word address, 64 bits), F (the ten parameters, pinned
        // in place), T (receives 24 or 0; left alone otherwise). Result: the slot
        // address, NOT_FOUND, or 0 after an error box.
        public static long FZPO(ref int H, ref long P, Pmasint F, ref int T)
        {
            Require(F, "F");
            return NativeCalls.FZPO(ref H, ref P, F.Elements, ref T);
        }

        // Poll. By value, as 64-bit integers: Fs (the status-word address, P from
        // FZPO) and L (the slot address FZPO returned). By reference: Ql, Ql2 (pinned
        // in place) and Tsig. Result: the status word.
        public static int Processing(long Fs, long L, Tql Ql, Tql2 Ql2, ref int Tsig)
        {
            Require(Ql, "Ql");
            Require(Ql2, "Ql2");
            return NativeCalls.Processing(Fs, L, Ql.Elements, Ql2.Elements, ref Tsig);
        }

        // Release. Both by value as 64-bit integers: lpBase (P from FZPO) and
        // hFileMap (H widened without sign: HandleValue(H)).
        public static int CVO(long lpBase, ulong hFileMap)
        {
            return NativeCalls.CVO(lpBase, hFileMap);
        }

        // Absence notice. H by value (ignored, 0 is fine); P by reference, receives 55.
        public static int FW(long H, ref int P)
        {
            return NativeCalls.FW(H, ref P);
        }

        // The library writes every element of the arrays it is given: a missing
        // one is refused here, before the call, naming the argument.
        private static void Require<T>(OneBased<T> array, string name)
        {
            if (array == null)
                throw new ArgumentNullException(name, name + " must be an array, not null");
        }

        // H as CVO wants it: the 32 bits widened without sign.
        public static ulong HandleValue(int H)
        {
            return unchecked((uint)H);
        }

        // Binds the four calls now, so a missing library shows before anything is
        // attached: DllNotFoundException or EntryPointNotFoundException. Mono's own
        // message names only "Quillarn_1_0": this one says which file and where to put it.
        public static void Load()
        {
            try
            {
                Marshal.PrelinkAll(typeof(NativeCalls));
            }
            catch (DllNotFoundException e)
            {
                bool windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
                throw new DllNotFoundException(windows
                    ? "Quillarn_1_0.dll was not found or cannot be loaded (" + e.Message + "): looked in the program's folder, "
                      + "the system folder, the 16-bit system folder, the Windows folder, the current folder, then the folders "
                      + "on PATH: put it beside the program, and build the program for x64"
                    : "libQuillarn_1_0.so was not found or cannot be loaded (" + e.Message + "): set LD_LIBRARY_PATH to the folder that holds it, or copy it to a system library folder", e);
            }
        }
    }

    // The exports as declared in quillarn.h. int[] and double[] are blittable:
    // the marshaller pins them and passes the first element's address, no copy.
    internal static class NativeCalls
    {
        [DllImport(Native.Library, EntryPoint = "FZPO", CallingConvention = CallingConvention.Cdecl)]
        internal static extern long FZPO(ref int H, ref long P, [In] int[] F, ref int T);

        [DllImport(Native.Library, EntryPoint = "Processing", CallingConvention = CallingConvention.Cdecl)]
        internal static extern int Processing(long Fs, long L, [In, Out] int[] Ql, [In, Out] double[] Ql2,
                                              ref int Tsig);

        [DllImport(Native.Library, EntryPoint = "CVO", CallingConvention = CallingConvention.Cdecl)]
        internal static extern int CVO(long lpBase, ulong hFileMap);

        [DllImport(Native.Library, EntryPoint = "FW", CallingConvention = CallingConvention.Cdecl)]
        internal static extern int FW(long H, ref int P);
    }

    // A host array numbered from 1, as the library numbers its elements: a[1] is
    // the first element. Elements is the array the calls pass.
    public abstract class OneBased<T>
    {
        public readonly T[] Elements;

        protected OneBased(int length)
        {
            Elements = new T[length];
        }

        public int Length
        {
            get { return Elements.Length; }
        }

        public T this[int n]
        {
            get { return Elements[Index(n)]; }
            set { Elements[Index(n)] = value; }
        }

        private int Index(int n)
        {
            if (n < 1 || n > Elements.Length)
                throw new IndexOutOfRangeException("element " + n + " of 1.." + Elements.Length);
            return n - 1;
        }
    }

    // Attach parameters 1..10; element 11 is never read.
    public sealed class Pmasint : OneBased<int>
    {
        public Pmasint() : base(Native.PmasintLength) { }

        // Up to ten values, each a 32-bit integer: refused, never truncated. Missing ones are 0.
        public static Pmasint From(params long[] values)
        {
            if (values.Length > 10)
                throw new ArgumentException("at most 10 attach parameters, got " + values.Length);
            Pmasint F = new Pmasint();
            for (int n = 1; n <= values.Length; ++n)
            {
                long v = values[n - 1];
                if (v < int.MinValue || v > int.MaxValue)
                    throw new ArgumentOutOfRangeException("values", v,
                        "parameter " + n + " does not fit in 32 bits (-2147483648..2147483647)");
                F[n] = (int)v;
            }
            return F;
        }
    }

    // Results, markers and the status flag (elements 1..37).
    public sealed class Tql : OneBased<int>
    {
        public Tql() : base(Native.TqlLength) { }
    }

    // Decimal results (elements 1..10), double precision.
    public sealed class Tql2 : OneBased<double>
    {
        public Tql2() : base(Native.Tql2Length) { }
    }
}
