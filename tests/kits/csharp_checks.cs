// The C# binding's own checks: parameters refused before any call, the 1-based
// views, and a missing library reported at Load, before anything is attached.
using System;
using Quillarn;

static class Checks
{
    static int failures;

    static void Check(string what, bool ok)
    {
        Console.WriteLine((ok ? "ok   " : "FAIL ") + what);
        if (!ok) ++failures;
    }

    static bool Throws<E>(Action a) where E : Exception
    {
        try { a(); } catch (E) { return true; }
        return false;
    }

    static int Main()
    {
        Pmasint F = Pmasint.From(int.MinValue, int.MaxValue, -1);
        Check("parameters in place, the rest 0", F.Elements[0] == int.MinValue && F.Elements[1] == int.MaxValue &&
              F[3] == -1 && F[4] == 0 && F.Length == 11);
        Check("eleven parameters refused", Throws<ArgumentException>(() => Pmasint.From(new long[11])));
        Check("2147483648 refused", Throws<ArgumentOutOfRangeException>(() => Pmasint.From(0, 2147483648L)));
        Check("-2147483649 refused", Throws<ArgumentOutOfRangeException>(() => Pmasint.From(-2147483649L)));
        Tql Ql = new Tql();
        Ql[37] = 5;
        Check("Tql(37) is the last element", Ql.Elements[36] == 5 && Ql.Length == 37);
        Check("Tql(0) refused", Throws<IndexOutOfRangeException>(() => { int x = Ql[0]; }));
        Check("Tql(38) refused", Throws<IndexOutOfRangeException>(() => { Ql[38] = 1; }));
        Tql2 Ql2 = new Tql2();
        Ql2[10] = 0.5;
        Check("Tql2 holds ten doubles", Ql2.Elements[9] == 0.5 && Ql2.Length == 10);
        Check("handle widened without sign", Native.HandleValue(-1) == 4294967295UL);
        int Tsig = 0, H = 0, T = -1;
        long P = 0;
        Check("a null Ql refused before the call",
              Throws<ArgumentNullException>(() => Native.Processing(0, 0, null, new Tql2(), ref Tsig)));
        Check("a null Ql2 refused before the call",
              Throws<ArgumentNullException>(() => Native.Processing(0, 0, new Tql(), null, ref Tsig)));
        Check("a null F refused before the call", Throws<ArgumentNullException>(() => Native.FZPO(ref H, ref P, null, ref T)));
        // Run without the library on the search path: Load says so before any call.
        Check("missing library reported by Load", Throws<DllNotFoundException>(Native.Load));
        try { Native.Load(); }
        catch (DllNotFoundException e)
        {
            Check("Load names the file and LD_LIBRARY_PATH", e.Message.Contains("libQuillarn_1_0.so") && e.Message.Contains("LD_LIBRARY_PATH"));
        }
        return failures == 0 ? 0 : 1;
    }
}
