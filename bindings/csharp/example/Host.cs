// The example host in C#: same command line, output and exit codes as quillarn-host.
using System;
using System.Diagnostics;
using System.Globalization;
using System.Text;
using System.Threading;
using Quillarn;

static class Host
{
    const string Prog = "quillarn-host-csharp";
    // What the two failures of an attach mean and what to do next, as the C host says.
    const string StartIt = ": start quillarn-companion, and wait for it with quillarn-inspect --wait";
    const string WhyRefused = "the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, "
        + "QL003: the block is full); quillarn-inspect --check says which, and what to do";

    sealed class UsageError : Exception
    {
        public UsageError(string message) : base(message) { }
    }

    static void Usage()
    {
        Console.Write(
            "usage: " + Prog + " [--groups N] [--timeout MS] [--no-notice] [--] [P1 ... P10]\n" +
            "Attaches to the companion with up to ten parameters (missing ones are 0),\n" +
            "prints each result group as it arrives, then releases.\n" +
            "  --groups N    stop after N groups, 0..2147483647 (default 6)\n" +
            "  --timeout MS  stop after MS milliseconds, 0..2147483647 (default 10000)\n" +
            "  --no-notice   companion absent: show no notice (FW waits for a click)\n" +
            "                Error QL00x boxes still wait: run quillarn-inspect --wait first\n" +
            "  --help, -h    show this text;  --version  show the version\n" +
            "  --            end of flags; --flag=value works too; -5 is a parameter\n" +
            "Exit codes: 0 N groups received, 1 timeout, 2 companion absent (FW shown unless --no-notice),\n" +
            "3 attach failed (a message box said why), 4 library not loaded, 64 usage error.\n");
    }

    // 'text' with control and non-ASCII bytes as '?', cut to 40 bytes (the bytes that were typed).
    static string Quoted(string text)
    {
        byte[] bytes = Encoding.UTF8.GetBytes(text);
        StringBuilder shown = new StringBuilder("'");
        for (int i = 0; i < bytes.Length && i < 40; ++i)
            shown.Append(bytes[i] < 0x20 || bytes[i] >= 0x7F ? '?' : (char)bytes[i]);
        if (bytes.Length > 40) shown.Append("...");
        return shown.Append('\'').ToString();
    }

    // Decimal digits, with a leading '-' when low is negative, within low..high.
    static bool WholeNumber(string text, long low, long high, out long value)
    {
        value = 0;
        int first = low < 0 && text.StartsWith("-", StringComparison.Ordinal) ? 1 : 0;
        if (first >= text.Length) return false;
        for (int i = first; i < text.Length; ++i)
        {
            if (text[i] < '0' || text[i] > '9') return false;
            if (value <= 10000000000L) value = value * 10 + (text[i] - '0'); // past every range, no overflow
        }
        if (first == 1) value = -value;
        return value >= low && value <= high;
    }

    // Starts with '-' and no digit after it ("-5" is a parameter).
    static bool IsFlag(string arg)
    {
        return arg.StartsWith("-", StringComparison.Ordinal) && !(arg.Length >= 2 && arg[1] >= '0' && arg[1] <= '9');
    }

    static void Say(string line)
    {
        Console.Out.Write(line + "\n");
        Console.Out.Flush(); // each group shows as it arrives, even through a pipe
    }

    static string Decimal(double x)
    {
        return x.ToString("F2", CultureInfo.InvariantCulture); // like C's "%.2f"
    }

    static int Main(string[] args)
    {
        long groupsWanted = 6, timeoutMs = 10000;
        bool noNotice = false;
        long[] values = new long[10];
        int nparams = 0;
        try
        {
            // Help and version first: they load nothing and attach nothing.
            foreach (string arg in args)
            {
                if (arg == "--") break;
                if (arg == "--help" || arg == "-h") { Usage(); return 0; }
                if (arg == "--version") { Say(Prog + " " + Native.VERSION_STRING); return 0; }
            }
            bool flagsDone = false;
            for (int i = 0; i < args.Length; ++i)
            {
                string arg = args[i];
                if (!flagsDone && arg == "--")
                {
                    flagsDone = true;
                }
                else if (!flagsDone && IsFlag(arg))
                {
                    int eq = arg.IndexOf('=');
                    string name = eq >= 0 ? arg.Substring(0, eq) : arg;
                    if (name == "--no-notice")
                    {
                        if (eq >= 0) throw new UsageError("--no-notice takes no value");
                        noNotice = true;
                        continue;
                    }
                    if (name != "--groups" && name != "--timeout") throw new UsageError("unknown option " + Quoted(name));
                    string value;
                    if (eq >= 0)
                    {
                        value = arg.Substring(eq + 1);
                    }
                    else
                    {
                        if (i + 1 >= args.Length || args[i + 1].StartsWith("--", StringComparison.Ordinal))
                            throw new UsageError(name + " needs a value");
                        value = args[++i];
                    }
                    long v;
                    if (!WholeNumber(value, 0, int.MaxValue, out v))
                        throw new UsageError(name + ": " + Quoted(value) + " is not a whole number from 0 to 2147483647");
                    if (name == "--groups") groupsWanted = v; else timeoutMs = v;
                }
                else
                {
                    if (nparams == 10) throw new UsageError("more than 10 parameters");
                    long v;
                    if (!WholeNumber(arg, int.MinValue, int.MaxValue, out v))
                        throw new UsageError("parameter " + (nparams + 1) + ": " + Quoted(arg) +
                                             " is not a whole number from -2147483648 to 2147483647");
                    values[nparams++] = v;
                }
            }
        }
        catch (UsageError e)
        {
            Console.Error.Write(Prog + ": " + e.Message + " (see " + Prog + " --help)\n");
            return 64;
        }
        long[] given = new long[nparams];
        Array.Copy(values, given, nparams);
        Pmasint F = Pmasint.From(given);

        try
        {
            Native.Load();
        }
        catch (Exception e)
        {
            if (!(e is DllNotFoundException) && !(e is EntryPointNotFoundException)) throw;
            string name = Environment.OSVersion.Platform == PlatformID.Win32NT ? "Quillarn_1_0.dll" : "libQuillarn_1_0.so";
            Console.Error.Write(Prog + ": cannot load " + name + ": " + e.GetType().Name + ": " + e.Message + "\n");
            return 4;
        }

        int H = 0, T = -1, Tsig = 0;
        long P = 0;
        long slot = Native.FZPO(ref H, ref P, F, ref T);
        if (slot == Native.NOT_FOUND && noNotice)
        {
            Say("host: the companion is not running (T=" + T + "); no notice (--no-notice)" + StartIt);
            return 2;
        }
        if (slot == Native.NOT_FOUND)
        {
            int shown = 0;
            Native.FW(0, ref shown);
            Say("host: the companion is not running (T=" + T + "); FW shown, P=" + shown + StartIt);
            return 2;
        }
        if (slot == 0)
        {
            Say("host: attach failed: " + WhyRefused);
            return 3;
        }
        Say("host: attached, T=" + T + (T == Native.ATTACH_VERIFIED ? " (verified)" : " (not verified)"));

        Tql Ql = new Tql();
        Tql2 Ql2 = new Tql2();
        long received = 0;
        Stopwatch clock = Stopwatch.StartNew();
        while (received < groupsWanted && clock.ElapsedMilliseconds < timeoutMs)
        {
            int status = Native.Processing(P, slot, Ql, Ql2, ref Tsig);
            for (int g = 1; g <= 3; ++g)
            {
                if (Ql[31 + g] != Native.GROUP_RECEIVED) continue;
                Ql[31 + g] = 0; // ours to reset: the library only ever sets it
                int n = 10 * (g - 1), d = 3 * (g - 1);
                Say("host: group " + g + ": integers " + Ql[n + 1] + " " + Ql[n + 2] + " " + Ql[n + 3] + " " + Ql[n + 4] +
                    " decimals " + Decimal(Ql2[d + 1]) + " " + Decimal(Ql2[d + 2]) + " info " + Ql[35] + " " + Ql[36] +
                    " status " + status + " (Ql(37)=" + Ql[37] + " Tsig=" + Tsig + ")");
                ++received;
            }
            Thread.Sleep(1); // a real host does its own work here
        }

        Native.CVO(P, Native.HandleValue(H));
        Say("host: " + received + " group(s) received, released");
        return received >= groupsWanted ? 0 : 1;
    }
}
