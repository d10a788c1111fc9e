// A host in Java with no kit, through JNA, declared from the reference:
// attaches with up to ten parameters, prints each group as it arrives and
// releases, with the C host's lines and exit codes.
//
//   java -cp jna.jar:. Host [--groups N] [--timeout MS] [--no-notice] [P1 ... P10]
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.LongByReference;
import java.math.BigDecimal;
import java.math.RoundingMode;

public final class Host {
    static final int ATTACH_VERIFIED = 24;
    static final long NOT_FOUND = 4294901775L; // FZPO's result: upper 32 bits zero
    static final int GROUP_RECEIVED = 88;

    // The four calls as the library exports them: P and the slot go back by
    // value, as 64-bit numbers; a Java array is copied in and back out.
    public interface Quillarn extends Library {
        long FZPO(IntByReference H, LongByReference P, int[] F, IntByReference T); // F: Pmasint, 11 elements
        int Processing(long Fs, long L, int[] Ql, double[] Ql2, IntByReference Tsig); // Tql 37, Tql2 10
        int CVO(long lpBase, long hFileMap);
        int FW(long H, IntByReference P);
    }

    // What the two failures of an attach mean, and what to do next.
    static final String START_IT = ": start quillarn-companion, and wait for it with quillarn-inspect --wait";
    static final String WHY_REFUSED = "the message box named the cause (Error QL001: no block to open, QL002: the block "
        + "cannot be mapped, QL003: the block is full); quillarn-inspect --check says which, and what to do";

    static void usage(String why) {
        System.err.println("quillarn-host-java: " + why
            + " (usage: Host [--groups N] [--timeout MS] [--no-notice] [P1 ... P10])");
        System.exit(64);
    }

    static String hundredths(double d) { // as C's %.2f: the double's exact value, halves to even
        return new BigDecimal(d).setScale(2, RoundingMode.HALF_EVEN).toPlainString();
    }

    public static void main(String[] args) {
        long groups = 6, timeout = 10000;
        boolean noNotice = false;
        int[] F = new int[11];
        int n = 0;
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--no-notice")) {
                noNotice = true;
            } else if (a.equals("--groups") || a.equals("--timeout")) {
                if (++i == args.length) usage(a + " needs a value");
                long v = -1;
                try { v = Integer.parseInt(args[i]); } catch (NumberFormatException e) { }
                if (v < 0) usage(a + ": '" + args[i] + "' is not a whole number from 0 to 2147483647");
                if (a.equals("--groups")) groups = v; else timeout = v;
            } else if (a.startsWith("--")) {
                usage("unknown option '" + a + "'");
            } else {
                try {
                    if (n == 10) throw new NumberFormatException();
                    F[n++] = Integer.parseInt(a);
                } catch (NumberFormatException e) {
                    usage("parameter " + (n + 1) + ": '" + a + "' is not a 32-bit whole number, or more than 10");
                }
            }
        }

        Quillarn q = null;
        try {
            q = Native.load("Quillarn_1_0", Quillarn.class);
        } catch (UnsatisfiedLinkError e) {
            System.err.println("quillarn-host-java: cannot load libQuillarn_1_0.so: " + e.getMessage().split("\n")[0].replaceAll(":$", "")
                + "; set LD_LIBRARY_PATH (or -Djna.library.path=) to the folder that holds libQuillarn_1_0.so");
            System.exit(4);
        }
        IntByReference H = new IntByReference(0), T = new IntByReference(-1);
        LongByReference P = new LongByReference(0);
        long slot = q.FZPO(H, P, F, T);
        if (slot == NOT_FOUND) {
            if (noNotice) {
                System.out.println("host: the companion is not running (T=" + T.getValue() + "); no notice (--no-notice)" + START_IT);
                System.exit(2);
            }
            IntByReference shown = new IntByReference(0);
            q.FW(0, shown);
            System.out.println("host: the companion is not running (T=" + T.getValue() + "); FW shown, P=" + shown.getValue() + START_IT);
            System.exit(2);
        }
        if (slot == 0) {
            System.out.println("host: attach failed: " + WHY_REFUSED);
            System.exit(3);
        }
        System.out.println("host: attached, T=" + T.getValue() + (T.getValue() == ATTACH_VERIFIED ? " (verified)" : " (not verified)"));

        int[] Ql = new int[37];
        double[] Ql2 = new double[10];
        IntByReference Tsig = new IntByReference(0);
        long received = 0;
        long deadline = System.nanoTime() + timeout * 1000000L;
        while (received < groups && System.nanoTime() < deadline) {
            int status = q.Processing(P.getValue(), slot, Ql, Ql2, Tsig);
            for (int g = 1; g <= 3; g++) {
                if (Ql[30 + g] != GROUP_RECEIVED) continue; // element 31+g
                Ql[30 + g] = 0; // ours to reset: the library only sets it
                int i = 10 * (g - 1), d = 3 * (g - 1);
                System.out.println("host: group " + g + ": integers " + Ql[i] + " " + Ql[i + 1] + " " + Ql[i + 2] + " " + Ql[i + 3]
                    + " decimals " + hundredths(Ql2[d]) + " " + hundredths(Ql2[d + 1]) + " info " + Ql[34] + " " + Ql[35]
                    + " status " + status + " (Ql(37)=" + Ql[36] + " Tsig=" + Tsig.getValue() + ")");
                received++;
            }
            try { Thread.sleep(1); } catch (InterruptedException e) { break; } // a real host does its own work here
        }
        q.CVO(P.getValue(), H.getValue() & 0xFFFFFFFFL);
        System.out.println("host: " + received + " group(s) received, released");
        System.exit(received < groups ? 1 : 0);
    }
}
