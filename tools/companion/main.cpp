// quillarn-companion: stands in for the companion application so a host can be
// built and tested without it.
#include <cstdio>
#include <string>
#include <vector>

#include "common/advice.h"
#include "common/cli.h"
#include "common/process.h"
#include "common/text.h"
#include "companion/engine.h"
#include "companion/scenario.h"
#include "companion_side/companion.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/word.h"
#include "protocol/slot.h"
#include "protocol/names.h"

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;

namespace {

constexpr char kUsage[] =
    "usage: quillarn-companion [--clients N] [--first-slot K] [--interval MS] [--scenario FILE [--strict]]\n"
    "                          [--forget-after MS] [--quiet]\n"
    "       quillarn-companion --stop | --help | --version\n"
    "\n"
    "Creates the window and the block \"BD01FFBSAPFTB\" and answers every host that attaches.\n"
    "  --clients N      room for N hosts (default 64), rounded up to whole pages of 4096 bytes,\n"
    "                   as hosts map them: 64 gives 76 slots, 4 gives 25\n"
    "  --first-slot K   client count to start from, as if K hosts had attached (default 0)\n"
    "  --interval MS    default answers: one group per client every MS ms (default 100),\n"
    "                   groups 1, 2, 3 in turn; group n (from 0) carries integers\n"
    "                   P(j) + n*P(j+4) for j = 1..4, decimals P(9) + n/100 and P(10) - n/100,\n"
    "                   info words (client number, n); the status word becomes 24 just\n"
    "                   before a client's first group\n"
    "  --scenario FILE  scripted answers instead (format: scenario.md)\n"
    "  --strict         a host whose parameters differ from its section's \"expect params\" is\n"
    "                   not answered, and the exit code is 1 (without it: a warning line)\n"
    "  --forget-after MS\n"
    "                   a client whose host has taken nothing offered to it for MS ms\n"
    "                   (default 60000, a minute) is retired: no more answers, named once in\n"
    "                   the log, its slot marked retired for quillarn-inspect; until then what\n"
    "                   it has not taken is offered again less and less often, at last every\n"
    "                   MS/8 ms\n"
    "  --quiet          log nothing but errors\n"
    "  --stop           ask the running emulator to close, as closing its window would\n"
    "                   (a window of another program with the title is left alone)\n"
    "  --help, --version\n"
    "Values may also be given as --flag=value.\n"
    "Lines of a kind an outsider can repeat at will (ignored, repeated and malformed messages,\n"
    "retired clients) are logged three a second at most, the rest counted in one line.\n"
    "Stops on Ctrl-C, SIGTERM, --stop or when its window is closed, and removes what it created.\n"
    "\n"
    "Exit codes: 0 stopped cleanly (--stop: the companion was asked to close); 1 it could not\n"
    "start (--stop: no emulator's window is open, only another program's has the title, or the\n"
    "system refused the request), or with --strict a host attached with other parameters than\n"
    "expected; 2 usage error; 3 the scenario file was refused.\n";

using Log = qt::Engine::Log;

// How long a starting companion waits for another starter or stopper to let go
// of the named objects' lock, which it holds for a moment only.
constexpr std::uint32_t kLockWaitMs = 5000;

enum Exit {
  kStopped = 0,         // stopped cleanly; --stop: the companion was asked to close
  kCannotStart = 1,     // could not start; --stop: no emulator's window, or the request refused; --strict: a host's parameters differed
  kScenarioRefused = 3, // (2 is the parser's usage error)
};

struct Options {
  std::int64_t clients = 64, first_slot = 0, interval = 100, forget_after = 60000;
  std::string scenario_file;
  bool quiet = false, stop = false, strict = false;
};

// --stop: asks the running emulator to close, or says why it was not asked.
int stop_running() {
  const std::string why = qt::stop_words(cs::close_window(pr::kRendezvousName), pr::kRendezvousName);
  if (why.empty()) return kStopped;
  std::fprintf(stderr, "quillarn-companion: %s\n", why.c_str());
  return kCannotStart;
}

// The block's client count to start from, and a warning where no host can fit.
void set_first_slot(const cs::CompanionBlock& block, std::size_t capacity, std::int64_t& first_slot, const Log& log,
                    const Log& warn) {
  if (block.start() == cs::BlockStart::adopted) {
    first_slot = pr::read_word(*pr::client_count(block.base())); // those hosts hold their slots still
    log("kept the client count " + std::to_string(first_slot) + " of the block taken over");
  } else {
    pr::write_word(*pr::client_count(block.base()), static_cast<std::int32_t>(first_slot));
  }
  if (first_slot < 0 || static_cast<std::size_t>(first_slot) >= capacity)
    warn((block.start() == cs::BlockStart::adopted ? "the client count " : "--first-slot ") + std::to_string(first_slot) +
         " leaves no room: the block has " + qt::count_of(static_cast<std::int64_t>(capacity), "slot") + ", so every host gets Error QL003");
}

// Answers every host that attaches until a stop request or the window's close.
void serve(qt::Engine& engine, cs::CompanionWindow& window) {
  const pf::MessageId attach_message = pf::register_window_message(pr::kMessageName);
  while (!qt::stop_requested() && !window.closed()) {
    const auto now = qt::Clock::now();
    const auto next = engine.step(now);
    // Rounded up: a turn due in less than a millisecond is waited for, not spun for.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    // Every message waiting is taken before the next step: a backlog is read
    // in one pass, not one message per step.
    cs::Message m;
    for (std::uint32_t timeout = static_cast<std::uint32_t>(wait < 0 ? 0 : wait); window.receive(m, timeout); timeout = 0)
      if (m.id == attach_message) engine.attach(static_cast<std::int64_t>(m.lparam), qt::Clock::now());
    for (const std::size_t bytes : window.dropped())
      engine.log_limited(qt::LogKind::malformed, qt::Clock::now(), [bytes] {
        return "malformed record dropped: " + qt::count_of(static_cast<std::int64_t>(bytes), "byte") +
               " in the window's queue were no message (not a host's post); read on from the next message";
      });
  }
}

int run(Options o, const qt::Scenario* script) {
  const Log log = [quiet = o.quiet](const std::string& line) {
    if (quiet) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout); // a line as it happens, also into a pipe on Windows
  };
  const Log warn = [](const std::string& line) { std::fprintf(stderr, "quillarn-companion: warning: %s\n", line.c_str()); };

  const std::string name = cs::name_for_messages(pr::kRendezvousName);
  qt::catch_stop_requests();
  cs::set_lock_wait({kLockWaitMs, qt::stop_requested, [](const std::string& what) {
                       std::fprintf(stderr, "quillarn-companion: %s\n", what.c_str());
                     }});
  cs::CompanionBlock block(pr::kRendezvousName, pr::whole_pages(pr::block_bytes(static_cast<std::size_t>(o.clients))), true);
  if (!block.ok()) {
    if (const cs::PlaceTrouble place = cs::place_trouble(); place.kind != cs::PlaceTrouble::Kind::none)
      std::fprintf(stderr, "quillarn-companion: cannot create the block \"%s\": %s: %s\n", name.c_str(),
                   qt::place_verdict(place).c_str(), qt::place_fix(place).c_str());
    else if (block.start() == cs::BlockStart::running)
      std::fprintf(stderr, "quillarn-companion: %s; stop it with quillarn-companion --stop\n", block.note().c_str());
    else
      std::fprintf(stderr, "quillarn-companion: cannot create the block \"%s\": %s\n", name.c_str(),
                   qt::with_remedy(block.note(), block.shortfall()).c_str());
    return kCannotStart;
  }
  if (!block.note().empty()) log(block.note());
  // A host may take every slot in the pages it maps.
  const std::size_t capacity = pr::slot_capacity(block.view_bytes());
  const std::string rounded = capacity > static_cast<std::size_t>(o.clients)
                                  ? " (--clients " + std::to_string(o.clients) + " rounded up to whole pages of " +
                                        std::to_string(pr::kPageBytes) + " bytes, as hosts map them)"
                                  : "";
  set_first_slot(block, capacity, o.first_slot, log, warn);
  if (script != nullptr)
    for (const std::string& w : qt::scenario_warnings(*script, qt::printable(o.scenario_file, 200), o.first_slot + 1,
                                                      static_cast<std::int64_t>(capacity)))
      std::fprintf(stderr, "quillarn-companion: %s\n", w.c_str());

  cs::CompanionWindow window(pr::kRendezvousName);
  if (!window.ok()) {
    std::fprintf(stderr, "quillarn-companion: cannot create the window \"%s\": %s\n", name.c_str(),
                 qt::with_remedy(window.note(), window.shortfall()).c_str());
    return kCannotStart;
  }

  // Quiet: the engine builds no line at all, rather than lines nobody prints.
  qt::Engine engine(block.base(), capacity, script, std::chrono::milliseconds(o.interval), o.quiet ? Log{} : log,
                    o.strict, std::chrono::milliseconds(o.forget_after));
  log("ready: window and block \"" + name + "\" in " + cs::named_objects_place() + ", " +
      qt::count_of(static_cast<std::int64_t>(capacity), "slot") + rounded + ", next client " + std::to_string(o.first_slot + 1) +
      (script ? ", answers from " + qt::printable(o.scenario_file, 200) : ", default answers"));
  serve(engine, window);
  engine.flush_log();
  log("stopped: " + std::to_string(engine.clients()) + " client(s) (" + std::to_string(engine.retired()) + " retired), " +
      std::to_string(engine.groups_written()) + " group(s) written; removing the window and the block");
  if (o.strict && engine.mismatches() > 0) {
    std::fprintf(stderr, "quillarn-companion: %llu attach(es) with other parameters than the scenario expects (--strict)\n",
                 static_cast<unsigned long long>(engine.mismatches()));
    return kCannotStart;
  }
  return kStopped;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  qt::cli::Parser cli("quillarn-companion", kUsage);
  cli.number("--clients", 1, 1 << 20, o.clients)
      .number("--first-slot", 0, INT32_MAX - 1, o.first_slot)
      .number("--interval", 1, 3600000, o.interval)
      .number("--forget-after", 100, 86400000, o.forget_after)
      .text("--scenario", o.scenario_file)
      .flag("--strict", o.strict)
      .flag("--quiet", o.quiet)
      .flag("--stop", o.stop)
      .mode("--stop", {});
  if (const auto exit = cli.parse(argc, argv)) return *exit;
  if (o.strict && o.scenario_file.empty()) return cli.usage_error("--strict needs --scenario");
  // A scenario sets its own pace: an --interval beside it would be ignored.
  if (cli.given("--interval") && !o.scenario_file.empty()) return cli.usage_error("--interval does not go with --scenario");
  if (o.stop) return stop_running();

  // A bad scenario is refused before anything exists that a host could find.
  qt::Scenario scenario;
  if (!o.scenario_file.empty()) {
    qt::ParseResult parsed = qt::load_scenario(o.scenario_file);
    if (!parsed.ok) {
      std::fprintf(stderr, "quillarn-companion: %s\n", parsed.error.c_str());
      return kScenarioRefused;
    }
    scenario = std::move(parsed.scenario);
  }
  const qt::Scenario* script = o.scenario_file.empty() ? nullptr : &scenario;
  return run(std::move(o), script);
}
