// Every figure of the library's speed, each as a ratio to a floor or rival
// measured in the same run (round trips: in the same round). Writes the tables
// and the claims they support to stdout and, with --out DIR, DIR/results.md,
// DIR/claims.md and the data files the plot is drawn from. Stays inside the CPUs
// it was started on. The run's steps: parse, survey, measure, build the tables,
// write the report.
//   quillarn-bench [--out DIR] [--quick] [--wine "IDLE FLOOR READY FLOOR"] [--wine-round-trip FILE]
//                  [--previous RATIOS] [--budget SECONDS]
//   quillarn-bench --pair-only [--quick] [--budget SECONDS]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <x86intrin.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native.h"
#include "report.h"

// ---- A counting allocator: every heap allocation of the process goes through here.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);
static std::atomic<long> g_allocations{0};
long qb::allocations_so_far() { return g_allocations.load(); }
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t a, std::size_t b) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using namespace quillarn::bench;

// The model, and whether this is a virtual machine: there, which CPUs are near
// one another changes while the bench runs.
// The 1-minute load average: the machine may be shared while the bench runs;
// negative where it cannot be read.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string model = "unknown", vm;
  for (std::string line; std::getline(in, line);) {
    // The line repeats for every CPU and the first one is taken. find gives the colon, and + 2
    // steps over it and the space after it.
    if (line.rfind("model name", 0) == 0 && model == "unknown") model = line.substr(line.find(':') + 2);
    // Linux lists the hypervisor flag on CPUs that belong to a guest. The leading space ties the
    // match to the start of a flag's name.
    if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) vm = " (virtual machine)";
  }
  return model + vm;
}

// The allowed CPUs as a list of ranges, "0-3,6".
std::string cpu_list_text(const std::vector<int>& cpus) {
  // Needs the CPUs in ascending order. For {0, 1, 2, 3, 6} the first pass runs j from 0 to 3 and
  // writes "0-3", and the second writes ",6".
  std::string text;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    text += (text.empty() ? "" : ",") + std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
    // Moves on to the last CPU of the range just written; the loop's own increment then steps past
    // it.
    i = j;
  }
  return text;
}

struct Options {
  // An empty string means the option was not given.
  std::string out_dir, wine, wine_rt, previous;
  bool pair_only = false;
  // 0 is accepted as a budget on the command line, so only a negative value can stand for none.
  double budget_s = -1; // none
};

// The command line into `opt`; an exit status where the run ends here, -1 where it goes on.
int parse_args(int argc, char** argv, Options& opt) {
  static const char kUsage[] =
      "usage: quillarn-bench [--out DIR] [--quick] [--wine \"IDLE FLOOR READY FLOOR SET-UP\"]\n"
      "                      [--wine-round-trip FILE] [--previous RATIOS] [--budget SECONDS]\n"
      "       quillarn-bench --pair-only [--quick] [--budget SECONDS]\n";
  static const char kHelp[] =
      "Every speed figure of the library as a ratio to a floor or rival measured in the same run, inside the\n"
      "CPUs it was started on (taskset).\n"
      "  --out DIR              also write the report, its parts, headline.md, load.txt and the plot data there\n"
      "  --quick                fewer rounds and repetitions\n"
      "  --wine FIGURES         the Windows poll figures quillarn-wine-poll printed\n"
      "  --wine-round-trip FILE the Windows round trips quillarn-wine-round-trip wrote\n"
      "  --previous RATIOS      an earlier run's ratios.tsv: print how far each ratio moved\n"
      "  --budget SECONDS       past SECONDS, each measurement ends the round or batch it is in and keeps what it has\n"
      "  --pair-only            print the farthest allowed CPU pair and the companion wait kept, and stop\n"
      "  --help                 this text\n"
      "Exit status: 0 measured (a load above the allowed CPUs is said on standard error and in load.txt),\n"
      "1 the library cannot be loaded, 2 a usage error.\n";
  auto usage_error = [](const std::string& what) {
    std::fprintf(stderr, "quillarn-bench: %s (try --help)\n", what.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    bool has_value = false;
    if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string& into) {
      if (!has_value && i + 1 < argc) value = argv[++i], has_value = true;
      into = value;
      return has_value;
    };
    if (a == "--help") return std::printf("%s%s", kUsage, kHelp), 0;
    if (a == "--pair-only" || a == "--quick") {
      if (has_value) return usage_error(a + " takes no value");
      (a == "--quick" ? g_quick : opt.pair_only) = true;
    } else if (a == "--out" || a == "--wine" || a == "--wine-round-trip" || a == "--previous") {
      std::string& into = a == "--out" ? opt.out_dir : a == "--wine" ? opt.wine : a == "--wine-round-trip" ? opt.wine_rt
                                                                                                        : opt.previous;
      if (!take(into)) return usage_error(a + " wants a value");
    } else if (a == "--budget") {
      std::string text;
      char* end = nullptr;
      if (!take(text)) return usage_error("--budget wants seconds");
      opt.budget_s = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !(opt.budget_s >= 0))
        return usage_error("--budget wants seconds, not '" + text + "'");
    } else {
      return usage_error("unknown argument '" + a + "'");
    }
  }
  return -1;
}

// Whether the allowed CPUs are enough for `what`; where not, it is noted as skipped.
bool needs(Measured& m, std::size_t n, const std::string& what) {
  // Adds a line to the skipped list on each failure, so it is called once for each measurement and
  // not again for the same one.
  if (m.cpus.size() >= n) return true;
  m.skipped.push_back(what + ": needs " + std::to_string(n) + " CPUs, " + std::to_string(m.cpus.size()) + " allowed (" +
                      m.allowed_text + ")");
  return false;
}

// Each step's seconds as it ends: a line on a terminal, and one in DIR/steps.txt
// written at once, so that a run stopped from outside shows the step it was in.
class Steps {
 public:
  // The log starts empty with every run. Without an output directory it is never opened, and run()
  // then only reports to a terminal.
  explicit Steps(const std::string& out_dir) : tty_(isatty(STDERR_FILENO) != 0) {
    if (!out_dir.empty()) log_.open(out_dir + "/steps.txt", std::ios::trunc);
  }
  template <class F> void run(const char* name, F&& f) {
    // Flushed before the work starts: a run stopped in the middle leaves the name of its step with
    // no time after it. The time is later added on the same line.
    if (log_.is_open()) log_ << name << " ..." << std::flush;
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (log_.is_open()) log_ << " " << fmt_seconds(s) << " s\n" << std::flush;
    // Progress goes to stderr, so stdout holds only the report, or only the one line of
    // --pair-only.
    if (tty_) std::fprintf(stderr, "quillarn-bench: %s: %s s\n", name, fmt_seconds(s).c_str());
  }

 private:
  static std::string fmt_seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", s);
    return b;
  }
  bool tty_;
  std::ofstream log_;
};

// Which pairs are near and far, measured right before the pairs are used. Each
// round is classed by its own ping-pong all the same: a virtual machine's CPUs
// move between the host's cores.
void survey(Measured& m) {
  // A failed check leaves the survey empty, and this is what later steps test. It is also the
  // first entry in the skipped list, which print_pair shows as the reason.
  m.pairs_ok = needs(m, 2, "round trips, busy neighbours");
  m.survey = m.pairs_ok ? qb::survey_pairs(g_quick) : std::vector<qb::CpuPair>{};
}

// For the Windows run: the farthest pair and the wait kept.
int print_pair(const Measured& m) {
  // Having too few CPUs is an answer, not an error: the reason goes to stderr, stdout stays empty
  // and the status is 0.
  if (m.survey.empty()) {
    std::fprintf(stderr, "quillarn-bench: %s\n", m.skipped.front().c_str());
    return 0;
  }
  // One line of three words, companion CPU, host CPU and wait, in a fixed order so that a script
  // can split it.
  std::printf("%d %d %s\n", m.survey.back().companion, m.survey.back().host,
              kKeptWait == qb::Wait::pause ? "pause" : kKeptWait == qb::Wait::backoff ? "backoff" : "spin");
  return 0;
}

// Round trips, in rounds, on the surveyed nearest and farthest pairs, each round classed.
void measure_round_trips(Measured& m, Steps& steps) {
  m.waits = qb::usable_waits();
  m.block = std::string("block slot 9, ") + qb::wait_name(kKeptWait);
  std::vector<std::string> pair_skips;
  const std::size_t rounds_per_pair = g_quick ? 6 : 100;
  if (!m.survey.empty()) {
    std::vector<qb::CpuPair> pairs = {m.survey.front()};
    if (m.survey.size() > 1) pairs.push_back(m.survey.back());
    steps.run("round trips", [&] {
      for (const qb::CpuPair& p : pairs) {
        const qb::PairFigures f = qb::measure_pair(p, g_processing, m.waits, kKeptWait, rounds_per_pair);
        m.pool.add(f.rounds, f.rows);
        if (pair_skips.empty()) pair_skips = f.skipped;
      }
    });
  }
  m.skipped.insert(m.skipped.end(), pair_skips.begin(), pair_skips.end());
  for (std::size_t r = 0; r < m.pool.rounds.ping_first.size(); ++r) {
    m.cls.push_back(qb::class_of(m.pool.rounds.ping_first[r], m.pool.rounds.ping_last[r]));
    m.moved += m.cls.back() == qb::kMoved;
  }
  for (int c : m.cls)
    if (c >= 0) ++m.class_rounds[c];
  // A band the pairs visited a few times only is counted, not shown: one round's ratio is no median.
  const std::size_t least = g_quick ? 1 : 5;
  for (int c = 0; c < qb::kClassCount; ++c)
    if (m.class_rounds[c] >= least) m.classes.push_back(c);
    else if (m.class_rounds[c] > 0) m.thin.push_back(c);
  if (!m.survey.empty())
    steps.run("paced host loop", [&] { m.paced = qb::measure_paced(m.survey.front(), g_processing, g_quick); });
}

// The clock, the poll, neighbours, hosts on one status word, attaching, system
// calls and allocations; then the Windows round trips, classed by the same bounds.
void measure_the_rest(Measured& m, Steps& steps, const char* program, const std::string& wine_rt) {
  // From here on nothing depends on the round trips, so these figures exist even where only one
  // CPU is allowed.
  steps.run("clock", [&] { m.clock = measure_clock(); });
  steps.run("poll", [&] { m.poll = measure_poll(program, m.cpus[0]); });
  if (m.pairs_ok)
    steps.run("neighbours", [&] {
      m.neighbours.push_back(measure_neighbours(m.survey.front()));
      if (m.survey.size() > 1) m.neighbours.push_back(measure_neighbours(m.survey.back()));
    });
  steps.run("hosts on one status word", [&] {
    m.scaling = measure_scaling([&](std::size_t n, const std::string& what) { return needs(m, n, what); });
  });
  // The attach step starts many threads, which take over this thread's affinity: it has to be free
  // to use all allowed CPUs again by now.
  qb::pin_allowed();
  steps.run("attach", [&] { m.at = attach_latency(); });
  steps.run("system calls and allocations", [&] {
    // The same million polls twice, the second time with one deliberate system call. A zero from
    // the first means something only next to a one from the second.
    m.syscalls = syscalls_during(false);
    m.control = syscalls_during(true);
    m.allocations = allocations_during();
  });
  m.wine_rounds = read_wine_rounds(wine_rt, m.wine_clock_ns);
}

} // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const int status = parse_args(argc, argv, opt); status >= 0) return status;
  if (opt.budget_s >= 0) qb::set_budget(opt.budget_s);
  Measured m;
  m.cpus = qb::allowed_cpus(); // before anything is pinned
  m.load_start = load_average();
  std::string why;
  g_processing = qb::load_processing(why);
  if (g_processing == nullptr) {
    std::fprintf(stderr, "quillarn-bench: %s\n", why.c_str());
    return 1;
  }
  m.allowed_text = cpu_list_text(m.cpus);
  m.wine = opt.wine;
  Steps steps(opt.out_dir);
  steps.run("CPU-pair survey", [&] { survey(m); });
  if (opt.pair_only) return print_pair(m);
  measure_round_trips(m, steps);
  measure_the_rest(m, steps, argv[0], opt.wine_rt);
  m.load_end = load_average();

  Table rt_rows = round_trip_rows(m);
  const std::string fastest = fastest_rivals(m);
  const std::string wine_claim = wine_rows_and_claim(m, rt_rows);
  const Table rows = figure_rows(m), neighbours = neighbour_rows(m), scale = scale_rows(m.scaling),
              loop = loop_rows(m.paced);
  std::string claims = claims_text(m, wine_claim);
  std::string repeat_summary;
  const Table repeat = opt.previous.empty() ? Table{} : repeat_rows(opt.previous, repeat_summary);
  if (!repeat_summary.empty()) claims += "- Against the previous run on this machine: " + repeat_summary + ".\n";

  std::string rt_table, rt_md, table, md, nb_table, nb_md, scale_table, scale_md, loop_table, loop_md, rep_table, rep_md;
  if (rt_rows.size() > 1) render_table(rt_rows, rt_table, rt_md);
  render_table(rows, table, md);
  if (neighbours.size() > 1) render_table(neighbours, nb_table, nb_md);
  if (repeat.size() > 1) render_table(repeat, rep_table, rep_md);
  if (scale.size() > 1) render_table(scale, scale_table, scale_md);
  if (loop.size() > 1) render_table(loop, loop_table, loop_md);

  const std::string machine = cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) +
                              " logical CPUs, this run allowed " + std::to_string(m.cpus.size()) + " (" +
                              m.allowed_text + "); load average " + fmt(m.load_start, 2) + " at the start, " +
                              fmt(m.load_end, 2) + " at the end, " +
                              (m.load_within() ? "within" : "above") + " the allowed CPUs";
  claims = "- The run: " + machine + ".\n" + claims;
  const std::string notes = method_notes(m.survey, m.pool.rounds.ping_first.size(), m.moved, m.clock.clock_ns,
                                         m.waits, fastest, m.skipped);
  std::printf("%s\n%s\n%s\n%s\n%s\n%smachine: %s\n%s\n\n%s", rt_table.c_str(), table.c_str(), nb_table.c_str(),
              scale_table.c_str(), loop_table.c_str(), rep_table.empty() ? "" : (rep_table + "\n").c_str(),
              machine.c_str(), notes.c_str(), claims.c_str());
  if (!opt.out_dir.empty()) {
    write_report(opt.out_dir, machine, notes, rt_md + "\n" + md + "\n" + nb_md + "\n" + scale_md, loop_md, claims);
    write_data(opt.out_dir, m);
    write_ratios(opt.out_dir + "/ratios.tsv");
    if (!rep_md.empty()) std::ofstream(opt.out_dir + "/repeat.md") << rep_md;
    std::ofstream(opt.out_dir + "/headline.md") << headline_md(m);
    // What scripts/bench decides on: whether these figures may be published.
    std::ofstream(opt.out_dir + "/load.txt") << (m.load_within() ? "within" : "above") << " " << fmt(m.load_start, 2)
                                             << " " << fmt(m.load_end, 2) << " " << m.cpus.size() << "\n";
  }
  if (!m.load_within())
    std::fprintf(stderr, "quillarn-bench: the load average (%.2f at the start, %.2f at the end) exceeded the %zu allowed CPUs: "
                 "these figures do not repeat\n", m.load_start, m.load_end, m.cpus.size());
  return 0;
}
