// quillarn-record: a host built on the library, like any other, that writes what
// it receives as a scenario the companion emulator plays back.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/advice.h"
#include "common/cli.h"
#include "common/process.h"
#include "common/text.h"
#include "companion_side/companion.h"
#include "loader/loader.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "quillarn.h"
#include "record/host.h"
#include "record/output.h"
#include "record/recording.h"

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;
using namespace std::chrono_literals;

namespace {

constexpr char kProgram[] = "quillarn-record";
constexpr std::size_t kPathLimit = 4096; // a path is shown whole, only made safe
constexpr char kUsage[] =
    "usage: quillarn-record [--groups N] [--duration MS] [--out FILE] [--no-timing] [--poll-ms MS]\n"
    "                       [--notice] [--quiet] [--] [P1 ... P10]\n"
    "       quillarn-record --help | --version\n"
    "\n"
    "Attaches to the running companion through the Quillarn library, as any host does, with the\n"
    "parameters P1..P10 (whole numbers from -2147483648 to 2147483647; missing ones are 0), polls\n"
    "until N groups, the duration or Ctrl-C, releases, and writes what it received as a scenario\n"
    "for quillarn-companion --scenario (format: scenario.md). A token like -5 is a parameter;\n"
    "-- ends the options.\n"
    "  --groups N     stop after N groups (default 0: no limit)\n"
    "  --duration MS  stop after MS milliseconds (default 10000; 0: no limit)\n"
    "  --out FILE     write the scenario to FILE (default: standard output): a new file made\n"
    "                 as FILE.partial-PID as the steps come and renamed once complete,\n"
    "                 replacing only a plain file that is still the one there at the start;\n"
    "                 a terminal, a pipe with a reader or a character device (/dev/stdout) is\n"
    "                 written in place; refused before attaching when it cannot be written\n"
    "  --no-timing    no wait steps: a replay sends the groups as fast as the host takes them\n"
    "  --poll-ms MS   pause between polls (default 1; 0: none), from 0 to 1000\n"
    "  --notice       when the companion is not running, show the library's notice (FW)\n"
    "  --quiet        no progress line and no summary\n"
    "  --help, --version\n"
    "Values may also be given as --groups=N. N and MS are whole numbers from 0 to 2147483647.\n"
    "A progress line (groups, elapsed time) shows on a terminal only.\n"
    "\n"
    "Exit codes: 0 recorded; 1 recorded, but fewer groups than --groups asked for; 2 usage error;\n"
    "3 the companion is not running; 4 the attach failed (a message box said why); 5 the library\n"
    "cannot be loaded; 6 the output cannot be written; 7 recorded, but a decimal was not a whole\n"
    "number of hundredths (marked in the file).\n";

enum Exit {
  kRecorded = 0,
  kFewerGroups = 1,
  kAbsent = 3,
  kAttachFailed = 4,
  kNoLibrary = 5,
  kCannotWrite = 6,
  kInexact = 7,
};

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  return code;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  char text[32] = "";
  if (const std::tm* tm = std::gmtime(&t)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", tm);
  return text;
}

struct Options {
  std::int64_t groups_wanted = 0, duration = 10000, poll_ms = 1;
  std::string out;
  bool no_timing = false, notice = false, quiet = false;
  qt::Params params{};
};

// The command line; nothing (carry on) or the code to exit with.
std::optional<int> parse(int argc, char** argv, Options& o) {
  std::vector<std::string> args;
  qt::cli::Parser cli(kProgram, kUsage);
  cli.number("--groups", 0, INT32_MAX, o.groups_wanted)
      .number("--duration", 0, INT32_MAX, o.duration)
      .text("--out", o.out)
      .flag("--no-timing", o.no_timing)
      .number("--poll-ms", 0, 1000, o.poll_ms)
      .flag("--notice", o.notice)
      .flag("--quiet", o.quiet)
      .arguments(args, pr::kParamCount);
  if (const auto exit = cli.parse(argc, argv)) return exit;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::int64_t v = 0;
    if (!qt::parse_int(args[i], INT32_MIN, INT32_MAX, v))
      return cli.usage_error("parameter " + std::to_string(i + 1) + ": " + qt::quote(args[i]) +
                             " is not a whole number from -2147483648 to 2147483647");
    o.params[i] = static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

struct Attached {
  std::int32_t H = 0, T = -1;
  std::int64_t P = 0, slot = 0, client = 0;
  std::chrono::steady_clock::time_point start;
};

// FZPO with the parameters; nothing (attached) or the code to exit with.
std::optional<int> attach(const quillarn::loader::Library& lib, const Options& o, Attached& a) {
  Pmasint F = {};
  std::copy(o.params.begin(), o.params.end(), F);
  // Times count from the attach call, near when the companion got the message:
  // a replay's waits start from there too, so a first group is not 5 ms early.
  a.start = std::chrono::steady_clock::now();
  a.slot = lib.FZPO(&a.H, &a.P, F, &a.T);
  if (a.slot == QUILLARN_NOT_FOUND) {
    std::string shown;
    if (o.notice) {
      std::int32_t code = 0;
      lib.FW(nullptr, &code);
      shown = "; the notice was shown";
    }
    return fail(kAbsent, "the companion is not running (no window \"" + cs::name_for_messages(pr::kRendezvousName) +
                             "\"); nothing recorded" + shown + ": " + qt::kStartCompanion);
  }
  if (a.slot == 0)
    return fail(kAttachFailed, std::string("the attach failed, nothing recorded: ") + qt::kWhyRefused);
  a.client = (a.slot - (a.P - static_cast<std::int64_t>(pr::kStatusWordOffset)) - static_cast<std::int64_t>(pr::kHeaderBytes)) /
                 static_cast<std::int64_t>(pr::kSlotBytes) + 1;
  return std::nullopt;
}

// Where the scenario goes, a piece at a time as it is recorded: --out's file
// (its temporary one until committed), or standard output.
class Sink {
 public:
  explicit Sink(qt::OutputFile& file) : file_(file) {}
  bool put(const std::string& text, std::string& why) { return text.empty() || file_.write(text, why); }

 private:
  qt::OutputFile& file_;
};

// Polls until the groups, the duration or a stop request end it, or the
// output refuses what came (a full disk), writing each step as it comes; then
// releases. How long it recorded; why_not says why it stopped early, if so.
std::chrono::milliseconds record(const quillarn::loader::Library& lib, const Options& o, const Attached& a,
                                 qt::Recording& recording, Sink& sink, std::string& why_not) {
  std::FILE* const progress_to = o.out.empty() ? stderr : stdout;
  const bool progress = !o.quiet && qt::is_terminal(progress_to);
  auto shown_at = a.start - 1s;
  Tql Ql = {};
  Tql2 Ql2 = {};
  std::int32_t Tsig = 0;
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    const std::int32_t status =
        lib.Processing(reinterpret_cast<std::int32_t*>(a.P), reinterpret_cast<std::int32_t*>(a.slot), Ql, Ql2, &Tsig);
    const auto now = std::chrono::steady_clock::now();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - a.start);
    recording.poll(elapsed, status, Ql, Ql2);
    if (!sink.put(recording.new_steps(), why_not)) break;
    if (o.groups_wanted > 0 && recording.groups() >= static_cast<std::uint64_t>(o.groups_wanted)) break;
    if (o.duration > 0 && elapsed.count() >= o.duration) break;
    if (qt::stop_requested()) break;
    if (progress && now - shown_at >= 200ms) {
      std::fprintf(progress_to, "\r%s: %llu group(s), %.1f s ", kProgram,
                   static_cast<unsigned long long>(recording.groups()), static_cast<double>(elapsed.count()) / 1000);
      std::fflush(progress_to);
      shown_at = now;
    }
    if (o.poll_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
    } else {
      std::this_thread::yield();
    }
  }
  lib.CVO(reinterpret_cast<void*>(a.P), static_cast<std::uint64_t>(static_cast<std::uint32_t>(a.H)));
  if (progress) std::fputs("\n", progress_to);
  return elapsed;
}

std::string recorded_by() {
  return std::string("# recorded by ") + kProgram + " " + qt::kBuildVersion + " on " + utc_now() + "\n";
}

// The header's line with the attach, and the section's first lines.
std::string opening(const Options& o, const Attached& a, const qt::Recording& recording) {
  std::string params_text;
  for (const std::int32_t p : o.params) params_text += " " + std::to_string(p);
  return "# parameters" + params_text + "; attached as client " + std::to_string(a.client) + ", T=" + std::to_string(a.T) +
         (a.T == QUILLARN_ATTACH_VERIFIED ? " (verified)" : " (not verified)") + "\n" + recording.section_start();
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  if (const auto exit = parse(argc, argv, o)) return *exit;

  // A stop request ends the recording, or a write its reader no longer takes;
  // a reader gone or the file size limit is a failed write, said as one, and
  // never leaves the temporary file behind.
  qt::catch_stop_requests();
  qt::write_failures_as_errors();
  // Everything that can fail without the companion fails before a slot is taken.
  // A name of this process's own beside the target: two recorders given one
  // --out never write into each other's file, and the rename stays on one file system.
  qt::OutputFile output(o.out, ".partial-" + std::to_string(qt::process_id()));
  if (std::string why; !(o.out.empty() ? output.open_standard_output(why) : output.open(why)))
    return fail(kCannotWrite, why);
  // The first line goes before the attach: an output with no room at all is
  // refused while nothing is taken.
  Sink sink(output);
  std::string header = recorded_by();
  if (!o.out.empty()) {
    if (std::string why; !sink.put(header, why)) return fail(kCannotWrite, why);
    header.clear();
  }
  quillarn::loader::Library lib;
  if (std::string why; !quillarn::loader::load_library(lib, why)) return fail(kNoLibrary, why);

  Attached a;
  if (const auto exit = attach(lib, o, a)) return *exit;
  qt::Recording recording(o.params, !o.no_timing);
  std::string why_not;
  std::chrono::milliseconds elapsed{0};
  if (sink.put(header + opening(o, a, recording), why_not)) {
    elapsed = record(lib, o, a, recording, sink, why_not);
  } else {
    lib.CVO(reinterpret_cast<void*>(a.P), static_cast<std::uint64_t>(static_cast<std::uint32_t>(a.H)));
  }
  if (!why_not.empty())
    return fail(kCannotWrite, why_not + "; recording stopped after " + std::to_string(recording.groups()) +
                                  " group(s) and released");

  const std::string count = std::to_string(recording.groups()) + " group(s) in " + std::to_string(elapsed.count()) + " ms";
  const std::string closing = "# " + count +
                              (o.no_timing ? "; no waits (--no-timing): a replay sends groups as fast as the host takes them"
                                           : "; waits as seen") + "\n";
  if (std::string why; !sink.put(closing, why) || !output.commit(why)) return fail(kCannotWrite, why);

  for (const std::string& w : recording.inexact()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, w.c_str());
  const std::string where = o.out.empty() ? "standard output" : qt::quote(o.out, kPathLimit);
  const bool fewer = o.groups_wanted > 0 && recording.groups() < static_cast<std::uint64_t>(o.groups_wanted);
  if (fewer) {
    std::fprintf(stderr, "%s: %llu of %lld group(s) came in %lld ms; wrote what came to %s\n", kProgram,
                 static_cast<unsigned long long>(recording.groups()), static_cast<long long>(o.groups_wanted),
                 static_cast<long long>(elapsed.count()), where.c_str());
  } else if (!o.quiet) {
    std::fprintf(stderr, "%s: %s, written to %s\n", kProgram, count.c_str(), where.c_str());
  }
  if (!recording.inexact().empty()) return kInexact;
  return fewer ? kFewerGroups : kRecorded;
}
