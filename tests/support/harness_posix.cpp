/*
 * Answers the harness with descriptors, pipes, signals and /proc. Two classes change state of the
 * whole process while they live: IsolatedNamespace sets an environment variable and BoxWatcher
 * takes over descriptor 2. A Child is spawned with the environment of that moment, so a namespace
 * made earlier applies to it as well. self_path() must be filled before the first Child, which
 * uses it both as the program and as its first argument.
 */
#include <csignal>
#include "harness.h"
#include "platform/posix_names.h"
#include "protocol/layout.h"
#include "protocol/names.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace quillarn::test {

// mkdtemp overwrites the six X's in place, so pattern holds the real directory name afterwards.
IsolatedNamespace::IsolatedNamespace() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillarn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
}

// Removal errors go into an error_code, because an exception leaving a destructor would end the
// test run.
IsolatedNamespace::~IsolatedNamespace() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Boxes go to standard error as one line each: divert fd 2 into a pipe.
struct BoxWatcher::Impl {
  // A duplicate of the real standard error, put back on descriptor 2 by the destructor.
  int saved = -1;
  int read_end = -1;
  // Guards text, which the reader thread appends to while wait_for splits it.
  std::mutex lock;
  std::string text;
  std::atomic<bool> stop{false};
  std::thread reader;
};

BoxWatcher::BoxWatcher(unsigned) : impl_(new Impl) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Anything still buffered belongs to the old standard error and must leave before descriptor 2
  // changes.
  std::fflush(stderr);
  impl_->saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  impl_->read_end = fds[0];
  impl_->reader = std::thread([impl = impl_] {
    char buf[512];
    for (;;) {
      // The 20 ms limit lets the thread look at stop regularly; stop counts only when nothing is
      // waiting, so output already in the pipe is still collected.
      pollfd p{impl->read_end, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::read(impl->read_end, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> hold(impl->lock);
        impl->text.append(buf, static_cast<std::size_t>(n));
      } else if (impl->stop) {
        return;
      }
    }
  });
}

// The flush comes first, while descriptor 2 is still the pipe. Restoring it then drops this
// process's write end, and the reader sees end of file; stop covers the case where a child still
// holds a copy. The read end and impl_ may go only after the join.
BoxWatcher::~BoxWatcher() {
  std::fflush(stderr);
  ::dup2(impl_->saved, STDERR_FILENO);
  ::close(impl_->saved);
  impl_->stop = true;
  impl_->reader.join();
  ::close(impl_->read_end);
  delete impl_;
}

// Splits the whole text afresh each round and takes only finished lines: "a\nb" yields just "a"
// until b's newline arrives. At the deadline it returns what there is, possibly fewer than n.
std::vector<std::string> BoxWatcher::wait_for(std::size_t n, unsigned timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> hold(impl_->lock);
      std::size_t start = 0;
      for (std::size_t nl; (nl = impl_->text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(impl_->text.substr(start, nl - start));
    }
    if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool BoxWatcher::modal() { return false; }
std::chrono::steady_clock::time_point BoxWatcher::last_closed() const { return {}; }

// mincore wants a page-aligned start, so the address is rounded down: with 4096-byte pages 0x12345
// becomes 0x12000. Only success or failure matters, since the call fails on unmapped pages; the
// residency byte in v is ignored.
bool is_mapped(const void* address) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto start = reinterpret_cast<std::uintptr_t>(address) & ~static_cast<std::uintptr_t>(page - 1);
  unsigned char v;
  return ::mincore(reinterpret_cast<void*>(start), static_cast<std::size_t>(page), &v) == 0;
}

bool handle_open(std::uint64_t handle) { return ::fcntl(static_cast<int>(handle), F_GETFD) != -1; }

// Duplicating takes the lowest free number from 3 up, and closing frees it again: with 0 to 4 open
// the answer is 5.
std::uint64_t next_handle() {
  // The library keeps its descriptors above stdio, so probe from there too.
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return static_cast<std::uint64_t>(fd);
}

std::size_t open_handles() {
  std::error_code failed;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end; it.increment(failed)) ++n;
  if (failed) throw std::runtime_error("cannot list /proc/self/fd");
  return n; // counts the listing's own descriptor too, the same each time
}

// Counts the lines of the memory map that name a ".block" file. A removed file's mapping still
// shows its path, so views that outlive the name count too.
std::size_t mapped_views() {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  std::size_t n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr)
    if (std::strstr(line, ".block") != nullptr) ++n;
  std::fclose(maps);
  return n;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The two pages are made once and shared by all calls, so values written earlier remain. With
// 4096-byte pages the result lies at offset 4096 - 40 = 4056, and element 10 would be the first
// byte of the protected page.
std::int32_t* ten_before_guard_page() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  static void* pages = [page] {
    void* p = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || ::mprotect(static_cast<char*>(p) + page, page, PROT_NONE) != 0)
      throw std::runtime_error("cannot set up a guard page");
    return p;
  }();
  return reinterpret_cast<std::int32_t*>(static_cast<char*>(pages) + page) - 10;
}

// Each call maps a new page that stays mapped; n may be at most a page's worth, 1024 words for
// 4096 bytes. The copy has to precede the mprotect.
std::int32_t* read_only_copy(const std::int32_t* words, std::size_t n) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED || n * sizeof *words > page) throw std::runtime_error("cannot set up a read-only page");
  std::memcpy(p, words, n * sizeof *words);
  if (::mprotect(p, page, PROT_READ) != 0) throw std::runtime_error("cannot make a page read-only");
  return static_cast<std::int32_t*>(p);
}

std::string& self_path() {
  static std::string path;
  return path;
}

struct Child::Impl {
  pid_t pid = -1;
  int out = -1;
  // Set once wait has reaped the process, so the destructor doesn't wait a second time.
  bool done = false;
};

Child::Child(const std::vector<std::string>& args) : impl_(new Impl) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses close-on-exec and survives into the child, while both
  // original pipe ends close there. The parent must close its own write end too, or wait would
  // never reach end of file.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv{self_path().data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&impl_->pid, self_path().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  impl_->out = fds[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

Child::~Child() {
  std::string ignored;
  if (!impl_->done) wait(ignored);
  delete impl_;
}

// Reads to end of file before waitpid: a child with more output than the pipe holds would
// otherwise block while the parent waits for its exit. Output is appended to out. Death by a
// signal is reported as 128 plus its number, so SIGKILL gives 137.
int Child::wait(std::string& out) {
  char buf[512];
  for (ssize_t n; (n = ::read(impl_->out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(impl_->out);
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->done = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only sends the signal; wait still has to collect the process, and must come after this call, not
// before.
void Child::kill() { ::kill(impl_->pid, SIGKILL); }

void init_process() {}

// A FIFO where the companion's window lives, held open for reading so it is
// found, its queue full: every post to it is refused (EAGAIN).
struct RefusingWindow::Impl {
  int fd = -1;
  std::string path;
};

RefusingWindow::RefusingWindow() : impl_(new Impl) {
  impl_->path = platform::posix::object_path(protocol::kRendezvousName, platform::posix::kWindowSuffix, true);
  if (impl_->path.empty() || ::mkfifo(impl_->path.c_str(), 0600) != 0 ||
      (impl_->fd = ::open(impl_->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
    throw std::runtime_error("cannot make a refusing window: " + std::string(std::strerror(errno)));
  // A non-blocking write this small goes in whole or not at all, so the first loop may stop with
  // some room left; single bytes then fill the rest.
  const char fill[4096] = {};
  while (::write(impl_->fd, fill, sizeof fill) > 0) {
  }
  for (char one = 0; ::write(impl_->fd, &one, 1) > 0;) {
  }
}

RefusingWindow::~RefusingWindow() {
  ::close(impl_->fd);
  ::unlink(impl_->path.c_str());
  delete impl_;
}

} // namespace quillarn::test
