// A host in Rust with no kit and no crates, declared from the reference:
// attaches with up to ten parameters, prints each group as it arrives and
// releases, with the C host's lines and exit codes.
//
//   quillarn-host-rust [--groups N] [--timeout MS] [--no-notice] [P1 ... P10]
use std::process::exit;
use std::time::{Duration, Instant};

const ATTACH_VERIFIED: i32 = 24;
const NOT_FOUND: i64 = 4294901775; // FZPO's result: upper 32 bits zero
const GROUP_RECEIVED: i32 = 88;

type Pmasint = [i32; 11];
type Tql = [i32; 37];
type Tql2 = [f64; 10];

// The four calls as the library exports them: P and the slot go back by value,
// as addresses; every array by reference.
#[link(name = "Quillarn_1_0")]
extern "C" {
    fn FZPO(h: *mut i32, p: *mut i64, f: *const i32, t: *mut i32) -> i64;
    fn Processing(fs: *mut i32, l: *mut i32, ql: *mut i32, ql2: *mut f64, tsig: *mut i32) -> i32;
    fn CVO(lp_base: *mut std::ffi::c_void, h_file_map: u64) -> i32;
    fn FW(h: *mut std::ffi::c_void, p: *mut i32) -> i32;
}

// What the two failures of an attach mean, and what to do next.
const START_IT: &str = ": start quillarn-companion, and wait for it with quillarn-inspect --wait";
const WHY_REFUSED: &str = "the message box named the cause (Error QL001: no block to open, QL002: the block \
                           cannot be mapped, QL003: the block is full); quillarn-inspect --check says which, and what to do";

fn usage(why: &str) -> ! {
    eprintln!("quillarn-host-rust: {why} (usage: quillarn-host-rust [--groups N] [--timeout MS] [--no-notice] [P1 ... P10])");
    exit(64)
}

fn main() {
    let (mut groups, mut timeout, mut no_notice) = (6i64, 10000i64, false);
    let mut f: Pmasint = [0; 11];
    let mut n = 0;
    let args: Vec<String> = std::env::args().skip(1).collect();
    let mut i = 0;
    while i < args.len() {
        let a = args[i].as_str();
        if a == "--no-notice" {
            no_notice = true;
        } else if a == "--groups" || a == "--timeout" {
            i += 1;
            let v = args.get(i).unwrap_or_else(|| usage(&format!("{a} needs a value")));
            let v = v.parse::<i32>().ok().filter(|v| *v >= 0).unwrap_or_else(|| {
                usage(&format!("{a}: '{v}' is not a whole number from 0 to 2147483647"))
            });
            if a == "--groups" { groups = v.into() } else { timeout = v.into() }
        } else if a.starts_with("--") {
            usage(&format!("unknown option '{a}'"));
        } else {
            match a.parse::<i32>() {
                Ok(v) if n < 10 => f[n] = v,
                _ => usage(&format!("parameter {}: '{a}' is not a 32-bit whole number, or more than 10", n + 1)),
            }
            n += 1;
        }
        i += 1;
    }

    let (mut h, mut t, mut p) = (0i32, -1i32, 0i64);
    let slot = unsafe { FZPO(&mut h, &mut p, f.as_ptr(), &mut t) };
    if slot == NOT_FOUND {
        if no_notice {
            println!("host: the companion is not running (T={t}); no notice (--no-notice){START_IT}");
            exit(2);
        }
        let mut shown = 0i32;
        unsafe { FW(std::ptr::null_mut(), &mut shown) };
        println!("host: the companion is not running (T={t}); FW shown, P={shown}{START_IT}");
        exit(2);
    }
    if slot == 0 {
        println!("host: attach failed: {WHY_REFUSED}");
        exit(3);
    }
    let verified = if t == ATTACH_VERIFIED { " (verified)" } else { " (not verified)" };
    println!("host: attached, T={t}{verified}");

    let (mut ql, mut ql2, mut tsig): (Tql, Tql2, i32) = ([0; 37], [0.0; 10], 0);
    let mut received = 0i64;
    let deadline = Instant::now() + Duration::from_millis(timeout as u64);
    while received < groups && Instant::now() < deadline {
        let status = unsafe {
            Processing(p as *mut i32, slot as *mut i32, ql.as_mut_ptr(), ql2.as_mut_ptr(), &mut tsig)
        };
        for g in 1..=3usize {
            if ql[30 + g] != GROUP_RECEIVED { // element 31+g
                continue;
            }
            ql[30 + g] = 0; // ours to reset: the library only sets it
            let (i, d) = (&ql[10 * (g - 1)..], &ql2[3 * (g - 1)..]);
            println!(
                "host: group {g}: integers {} {} {} {} decimals {:.2} {:.2} info {} {} status {status} (Ql(37)={} Tsig={tsig})",
                i[0], i[1], i[2], i[3], d[0], d[1], ql[34], ql[35], ql[36]
            );
            received += 1;
        }
        std::thread::sleep(Duration::from_millis(1)); // a real host does its own work here
    }
    unsafe { CVO(p as *mut std::ffi::c_void, h as u32 as u64) };
    println!("host: {received} group(s) received, released");
    exit(if received < groups { 1 } else { 0 })
}
