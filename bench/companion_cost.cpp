// What hosts that attached and left cost the companion emulator: its CPU time,
// in nanoseconds from the scheduler's own account, over a few seconds, and its
// memory, with none, 10^4, 10^5 and 10^6 departed clients once it could have
// forgotten them (--forget-after), and how long a new host then waits for its
// first group once its attach has returned. Each count gets a companion of its
// own in a runtime directory of its own, under TMPDIR, removed after.
//   usage: quillarn-companion-cost COMPANION LIBRARY [--seconds S] [--departed N,N,...]
//                                  [--forget-after MS|none]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loader/loader.h"
#include "protocol/host_arrays.h"
#include "protocol/layout.h"

namespace {

namespace pr = quillarn::protocol;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] = "usage: quillarn-companion-cost COMPANION LIBRARY [--seconds S] [--departed N,N,...]\n"
                          "                              [--forget-after MS|none]\n";
constexpr char kHelp[] =
    "What departed hosts cost the companion emulator COMPANION, attaching through LIBRARY.\n"
    "  --seconds S        seconds the companion's CPU time is measured for each count (default 5)\n"
    "  --departed N,N,... the counts of hosts that attach and leave first\n"
    "                     (default 0,10000,100000,1000000)\n"
    "  --forget-after MS  the companion's --forget-after (default 1000); the measurement starts\n"
    "                     that long after the last attach's second; none: the flag is not given\n"
    "                     (a companion without it, or its own default) and the measurement starts\n"
    "                     a second after the last attach\n"
    "  --help             this text\n"
    "Exit status: 0 measured, 1 the library or companion cannot be used, 2 a usage error.\n";
constexpr int kInterval = 10;     // ms between a client's groups
constexpr int kThreads = 256;     // hosts attaching at once (each attach pauses 5 ms)

struct Row {
  long departed = 0;
  double attach_seconds = 0;
  double cpu_ns_per_s = 0, cpu_percent = 0;
  double own_mb = 0, rss_mb = 0; // the process's own memory, and all it holds (the block's pages too)
  double first_group_ms = -1;    // -1: none within 5 s
};

// A field of /proc/PID/status in kB, as MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return -1;
}

// Nanoseconds a process's threads have run so far, as the scheduler counts them
// (the first field of each thread's schedstat), not in 10 ms ticks.
long long cpu_ns(pid_t pid) {
  long long total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    long long ns = 0;
    if (stat >> ns) total += ns;
  }
  return error ? -1 : total;
}

// Only attaches: on true the caller owns P and H and must hand them to CVO itself, at once for a
// departed host or after polling for the new one.
bool attach_release(const quillarn::loader::Library& lib, std::int64_t& slot, std::int64_t& P, std::int32_t& H) {
  Pmasint F = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::int32_t T = -1;
  H = 0;
  P = 0;
  slot = lib.FZPO(&H, &P, F, &T);
  return slot != 0 && slot != QUILLARN_NOT_FOUND;
}

// forget_ms < 0: the companion started without --forget-after.
Row measure(const std::string& companion, const quillarn::loader::Library& lib, long departed, int seconds, long forget_ms) {
  Row row;
  row.departed = departed;
  std::error_code no_tmp;
  std::string dir_template = (std::filesystem::temp_directory_path(no_tmp) / "quillarn-cost-XXXXXX").string();
  const char* dir = no_tmp ? nullptr : ::mkdtemp(dir_template.data());
  if (dir == nullptr) return row;
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  const std::string clients = std::to_string(departed + 1000), interval = std::to_string(kInterval);
  const std::string forget = std::to_string(forget_ms);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    if (forget_ms >= 0)
      ::execl(companion.c_str(), companion.c_str(), "--clients", clients.c_str(), "--interval", interval.c_str(),
              "--forget-after", forget.c_str(), "--quiet", static_cast<char*>(nullptr));
    else
      ::execl(companion.c_str(), companion.c_str(), "--clients", clients.c_str(), "--interval", interval.c_str(), "--quiet",
              static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string window = std::string(dir) + "/quillarn/BD01FFBSAPFTB.window";
  struct stat st {};
  for (int i = 0; i < 1000 && ::lstat(window.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Hosts that attach and leave at once, their groups never taken.
  std::atomic<long> next{0};
  const auto attaching = Clock::now();
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([&] {
      for (long n; (n = next.fetch_add(1)) < departed;) {
        std::int64_t slot = 0, P = 0;
        std::int32_t H = 0;
        if (attach_release(lib, slot, P, H))
          lib.CVO(reinterpret_cast<void*>(P), static_cast<std::uint64_t>(static_cast<std::uint32_t>(H)));
      }
    });
  for (std::thread& h : hosts) h.join();
  row.attach_seconds = std::chrono::duration<double>(Clock::now() - attaching).count();
  // The last attaches read and their first groups written; then, where it
  // forgets, time for it to forget the last of them too.
  std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::milliseconds(forget_ms < 0 ? 0 : forget_ms));

  const long long before = cpu_ns(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = cpu_ns(pid);
  const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  row.cpu_ns_per_s = static_cast<double>(after - before) / wall_s;
  row.cpu_percent = row.cpu_ns_per_s / 1e7;
  row.own_mb = status_mb(pid, "RssAnon");
  row.rss_mb = status_mb(pid, "VmRSS");

  // A new host among them: how long from its attach's return (past its pause)
  // until its first group.
  std::int64_t slot = 0, P = 0;
  std::int32_t H = 0;
  if (attach_release(lib, slot, P, H)) {
    const auto start = Clock::now();
    Tql Ql = {};
    Tql2 Ql2 = {};
    std::int32_t Tsig = 0;
    while (Clock::now() - start < std::chrono::seconds(5)) {
      lib.Processing(reinterpret_cast<std::int32_t*>(P), reinterpret_cast<std::int32_t*>(slot), Ql, Ql2, &Tsig);
      if (Ql[pr::tql_marker_index(1)] == pr::kGroupReceived) {
        row.first_group_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    lib.CVO(reinterpret_cast<void*>(P), static_cast<std::uint64_t>(static_cast<std::uint32_t>(H)));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return row;
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
  if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fprintf(stderr, "quillarn-companion-cost: wants COMPANION and LIBRARY first\n%sTry --help.\n", kUsage);
    return 2;
  }
  const std::string companion = argv[1], library = argv[2];
  int seconds = 5;
  long forget_ms = 1000;
  std::vector<long> counts = {0, 10000, 100000, 1000000};
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i], value;
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (a == "--seconds" && std::atoi(value.c_str()) > 0) {
      seconds = std::atoi(value.c_str());
    } else if (a == "--forget-after" && (value == "none" || std::atol(value.c_str()) >= 100)) {
      forget_ms = value == "none" ? -1 : std::atol(value.c_str());
    } else if (a == "--departed" && !value.empty()) {
      counts.clear();
      std::istringstream list(value);
      for (std::string n; std::getline(list, n, ',');) counts.push_back(std::atol(n.c_str()));
    } else {
      std::fprintf(stderr, "quillarn-companion-cost: %s: unknown or without a value\n%sTry --help.\n", a.c_str(), kUsage);
      return 2;
    }
  }
  std::string why;
  void* module = quillarn::loader::open_module(library.c_str(), why);
  if (module == nullptr) {
    std::fprintf(stderr, "quillarn-companion-cost: %s\n", why.c_str());
    return 1;
  }
  quillarn::loader::Library lib;
  lib.FZPO = reinterpret_cast<QuillarnFZPO>(quillarn::loader::module_export(module, "FZPO"));
  lib.Processing = reinterpret_cast<QuillarnProcessing>(quillarn::loader::module_export(module, "Processing"));
  lib.CVO = reinterpret_cast<QuillarnCVO>(quillarn::loader::module_export(module, "CVO"));
  if (lib.FZPO == nullptr || lib.Processing == nullptr || lib.CVO == nullptr) {
    std::fprintf(stderr, "quillarn-companion-cost: %s lacks the exports\n", library.c_str());
    return 1;
  }
  std::printf("== companion CPU and memory with departed clients (--interval %d, %s, %d s each, %s)\n", kInterval,
              forget_ms < 0 ? "no --forget-after" : ("--forget-after " + std::to_string(forget_ms)).c_str(), seconds,
              companion.c_str());
  std::printf("%10s %11s %18s %8s %9s %9s %18s\n", "departed", "attach (s)", "CPU ns per second", "CPU %", "own MB",
              "RSS MB", "first group (ms)");
  for (const long n : counts) {
    const Row r = measure(companion, lib, n, seconds, forget_ms);
    char first[32] = "none in 5 s";
    if (r.first_group_ms >= 0) std::snprintf(first, sizeof first, "%.1f", r.first_group_ms);
    std::printf("%10ld %11.1f %18.0f %8.3f %9.1f %9.1f %18s\n", r.departed, r.attach_seconds, r.cpu_ns_per_s,
                r.cpu_percent, r.own_mb, r.rss_mb, first);
    std::fflush(stdout);
  }
  return 0;
}
