#include "companion_side/companion.h"
#include "companion_side/mark.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/posix_message.h"
#include "platform/posix_names.h"

namespace quillarn::companion_side {

using namespace quillarn::platform; // the services the block and the window are found by

struct CompanionWindow::Impl {
  int fd = -1;
  std::string path;
  struct stat made {}; // the FIFO as made, to remove only that
  std::deque<Message> inbox;
  unsigned char partial[posix::kMessageBytes] = {}; // a record not yet read whole
  std::size_t partial_bytes = 0;
  std::size_t stray_bytes = 0;    // dropped since the last record taken
  std::vector<std::size_t> stray; // runs of dropped bytes not yet reported
  bool closed = false;
  std::string note;
  Shortfall shortfall = Shortfall::none;
  bool take(const unsigned char* record);
  void end_stray();
  void feed(const unsigned char* data, std::size_t n);
  void read_queue();
};

bool CompanionWindow::Impl::take(const unsigned char* record) {
  Message m;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  if (!posix::decode_message(record, &m.id, &wparam, &lparam)) return false;
  end_stray();
  if (m.id == posix::kCloseMessage) {
    closed = true;
    return true;
  }
  m.wparam = static_cast<std::uintptr_t>(wparam);
  m.lparam = static_cast<std::intptr_t>(lparam);
  inbox.push_back(m);
  return true;
}

void CompanionWindow::Impl::end_stray() {
  if (stray_bytes > 0) stray.push_back(stray_bytes);
  stray_bytes = 0;
}

// Records are taken whole; a byte that cannot begin one is dropped, so the
// reader finds the next record after bytes that no post wrote.
void CompanionWindow::Impl::feed(const unsigned char* data, std::size_t n) {
  for (std::size_t at = 0; at < n;) {
    const std::size_t have = std::min(posix::kMessageBytes - partial_bytes, n - at);
    std::memcpy(partial + partial_bytes, data + at, have);
    partial_bytes += have;
    at += have;
    while (partial_bytes > 0) {
      if (partial_bytes == posix::kMessageBytes ? take(partial) : posix::may_begin_message(partial, partial_bytes)) {
        if (partial_bytes == posix::kMessageBytes) partial_bytes = 0;
        break;
      }
      std::memmove(partial, partial + 1, --partial_bytes);
      ++stray_bytes;
    }
  }
}

// Everything queued, in one pass.
void CompanionWindow::Impl::read_queue() {
  unsigned char chunk[posix::kMessageBytes * 200];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) feed(chunk, static_cast<std::size_t>(n));
  end_stray();
}

namespace {

LockWait lock_wait;

// " (process N)" for the process holding the lock on this file, from the
// system's table of locks; empty when it cannot be told.
std::string lock_holder(int fd) {
  struct stat st {};
  std::FILE* locks = ::fstat(fd, &st) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
  if (locks == nullptr) return {};
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string found;
  char line[256];
  while (found.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16], id_seen[64];
    long pid = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"; a waiter's line has "->" and is skipped.
    if (std::strstr(line, "->") == nullptr && std::sscanf(line, "%*s %15s %*s %*s %ld %63s", kind, &pid, id_seen) == 3 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(id, id_seen) == 0 && pid > 0)
      found = " (process " + std::to_string(pid) + ")";
  }
  std::fclose(locks);
  return found;
}

// The runtime directory locked for a moment, so that two companions never both
// judge an endpoint stale and replace it in turn, one never removes another's,
// and no temporary object is seen before its maker holds it. The wait is
// bounded (LockWait): a lock another process keeps must not hold a tool for
// ever, and a stop request ends the wait.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(posix::lift_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))) {
    if (fd_ < 0) return;
    const LockWait wait = lock_wait;
    const timespec pause{0, 5 * 1000 * 1000};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.limit_ms);
    for (bool first = true;; first = false) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        why_ = "cannot lock " + dir + ": " + std::strerror(errno);
        return;
      }
      const std::string what = "the lock on " + dir + lock_holder(fd_);
      if (first && wait.waiting != nullptr) wait.waiting("waiting for " + what);
      if (wait.stop != nullptr && wait.stop()) {
        why_ = "stopped while waiting for " + what;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        why_ = what + " was not released within " + std::to_string(wait.limit_ms) + " ms";
        return;
      }
      ::nanosleep(&pause, nullptr);
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_); // unlocks
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // Held; else why() says why not (a directory that cannot be opened is no
  // lock's concern: what follows finds it missing).
  bool held() const { return locked_ || fd_ < 0; }
  const std::string& why() const { return why_; }

 private:
  int fd_;
  bool locked_ = false;
  std::string why_;
};

// Sixteen random hex digits: a temporary name no other starter picks, whatever
// its pid namespace; it is created exclusively all the same.
std::string random_tag() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned long long> n{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long v = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(::getpid()) << 32) ^ (n++ << 48);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return hex;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A window in the making starts with this; no object's name starts with a dot.
constexpr char kTempWindowPrefix[] = ".w-";

// Calls visit(dfd, name) for each entry of the directory at dir, opened
// without following a link there; visit opens entries relative to dfd.
template <class Visit> void for_each_entry(const std::string& dir, Visit visit) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    if (dfd >= 0) ::close(dfd);
    return;
  }
  for (const dirent* e; (e = ::readdir(d)) != nullptr;) visit(::dirfd(d), e->d_name);
  ::closedir(d);
}

// An older version's temporary window: ".w" and its maker's process id, a socket.
bool older_temporary_window(const char* name, const struct stat& st) {
  if (std::strncmp(name, ".w", 2) != 0 || name[2] == '\0' || !S_ISSOCK(st.st_mode)) return false;
  for (const char* c = name + 2; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Removes the temporary windows of starters that died before naming theirs,
// this version's and older ones'; call with the directory locked (nobody is
// making one then). Only FIFOs and sockets of ours, never through a link.
void remove_temporary_windows(const std::string& dir) {
  for_each_entry(dir, [](int dfd, const char* name) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) return;
    if ((std::strncmp(name, kTempWindowPrefix, sizeof kTempWindowPrefix - 1) == 0 && S_ISFIFO(st.st_mode)) ||
        older_temporary_window(name, st))
      ::unlinkat(dfd, name, 0);
  });
}

// Whether an older version's window, a datagram socket, is bound at path.
bool socket_answers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answers;
}

long read_number(const char* path) {
  long n = -1;
  if (std::FILE* f = std::fopen(path, "re")) {
    if (std::fscanf(f, "%ld", &n) != 1) n = -1;
    std::fclose(f);
  }
  return n;
}

// The pages the pipes and FIFOs this user's processes hold take, each counted
// once, as far as /proc lets them be seen.
long pipe_pages_in_use() {
  std::set<std::pair<dev_t, ino_t>> seen;
  long pages = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  for_each_entry("/proc", [&](int, const char* pid) {
    if (pid[0] < '1' || pid[0] > '9') return;
    const std::string fds = std::string("/proc/") + pid + "/fd";
    struct stat owner {};
    if (::stat(fds.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return;
    for_each_entry(fds, [&](int dfd, const char* n) {
      struct stat st {};
      if (n[0] == '.' || ::fstatat(dfd, n, &st, 0) != 0 || !S_ISFIFO(st.st_mode) ||
          !seen.insert({st.st_dev, st.st_ino}).second)
        return;
      const int f = ::openat(dfd, n, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (f < 0) return;
      const int bytes = ::fcntl(f, F_GETPIPE_SZ);
      ::close(f);
      if (bytes > 0) pages += (bytes + page - 1) / page;
    });
  });
  return pages;
}

// Which of the kernel's pipe limits refused a queue of want bytes, and the
// user's use against it: the largest pipe an unprivileged process may ask
// for, or the pages one user's pipes may take in all (shortfall set then).
std::string pipe_limit_words(std::size_t want, Shortfall& shortfall) {
  const long max_size = read_number("/proc/sys/fs/pipe-max-size");
  if (max_size >= 0 && want > static_cast<std::size_t>(max_size))
    return "; a pipe may hold at most " + std::to_string(max_size) + " bytes (/proc/sys/fs/pipe-max-size)";
  const long soft = read_number("/proc/sys/fs/pipe-user-pages-soft");
  if (soft <= 0) return {};
  const long page = ::sysconf(_SC_PAGESIZE);
  long window_pages = 1; // the kernel sizes a pipe in a power of two of pages
  while (window_pages * page < static_cast<long>(want)) window_pages *= 2;
  shortfall = Shortfall::pipe_pages;
  return "; this user's pipes take " + std::to_string(pipe_pages_in_use()) + " pages, and past " + std::to_string(soft) +
         " (/proc/sys/fs/pipe-user-pages-soft) a user gets no larger pipes: a window takes " + std::to_string(window_pages);
}

} // namespace

CompanionWindow::CompanionWindow(const wchar_t* title) : impl_(new Impl) {
  Impl& m = *impl_;
  const std::string path = posix::object_path(title, posix::kWindowSuffix, true);
  if (path.empty()) {
    m.note = "the directory " + posix::runtime_dir_path() + " for named objects cannot be made or is not private to you";
    return;
  }
  const std::string dir = posix::runtime_dir_path();
  DirectoryLock hold(dir);
  if (!hold.held()) {
    m.note = hold.why();
    return;
  }
  // A stale endpoint of ours (a FIFO nobody reads) is replaced; a live one,
  // anything else at that name, or one someone else left there, is left alone
  // and we do not start.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const Window live = find_window(title);
    release_window(live);
    if (live != 0) {
      m.note = "another companion's window answers at " + path;
      return;
    }
    // An older version's window was a socket: replaced too once nobody is bound to it.
    const bool endpoint = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (!endpoint || st.st_uid != ::geteuid()) {
      m.note = path + (endpoint ? " belongs to another user" : " is not a FIFO") + ": left alone";
      return;
    }
    if (S_ISSOCK(st.st_mode) && socket_answers(path)) {
      m.note = "an older companion's window answers at " + path + ": stop that companion first";
      return;
    }
  }
  remove_temporary_windows(dir);
  // Made under a random name of its own and opened for reading before it is
  // renamed to its name, so the name never stands without a reader while a
  // stale endpoint is replaced. The directory is private: nobody else can
  // reach it before it is narrowed.
  std::string temp;
  for (int attempt = 0; attempt < 10 && temp.empty(); ++attempt) {
    const std::string candidate = dir + "/" + kTempWindowPrefix + random_tag();
    if (::mkfifo(candidate.c_str(), 0600) == 0)
      temp = candidate;
    else if (errno != EEXIST)
      break;
  }
  if (temp.empty()) {
    m.note = "cannot make a FIFO in " + dir + ": " + std::strerror(errno);
    return;
  }
  // Read and write: the companion's own write end keeps the FIFO from reading
  // as ended whenever no host has it open.
  const int fd = posix::lift_fd(::open(temp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  const std::size_t want = posix::kQueueMessages * posix::kMessageBytes;
  std::string why;
  if (fd < 0 || ::fchmod(fd, 0600) != 0 || ::fstat(fd, &m.made) != 0) {
    why = "cannot open " + temp + ": " + std::strerror(errno);
  } else if (const int size = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
             size < 0 || static_cast<std::size_t>(size) < want) {
    const int e = errno;
    why = "cannot size the window's queue for " + std::to_string(posix::kQueueMessages) + " messages (" +
          std::to_string(want) + " bytes): " + std::strerror(e) + pipe_limit_words(want, m.shortfall);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    why = "cannot put the window at " + path + ": " + std::strerror(errno);
  }
  if (!why.empty()) {
    m.note = why;
    ::unlink(temp.c_str()); // made just now, under the lock
    if (fd >= 0) ::close(fd);
    return;
  }
  m.fd = fd;
  m.path = path;
}

CompanionWindow::~CompanionWindow() {
  if (impl_->fd >= 0) {
    // Without the lock the endpoint stays: the next companion replaces it as stale.
    DirectoryLock hold(posix::runtime_dir_path());
    struct stat now {};
    if (hold.held() && ::lstat(impl_->path.c_str(), &now) == 0 && same_object(now, impl_->made))
      ::unlink(impl_->path.c_str());
    ::close(impl_->fd);
  }
}

bool CompanionWindow::ok() const { return impl_->fd >= 0; }

bool CompanionWindow::closed() const { return impl_->closed; }
std::vector<std::size_t> CompanionWindow::dropped() {
  std::vector<std::size_t> runs;
  runs.swap(impl_->stray);
  return runs;
}
const std::string& CompanionWindow::note() const { return impl_->note; }
Shortfall CompanionWindow::shortfall() const { return impl_->shortfall; }

bool CompanionWindow::receive(Message& out, std::uint32_t timeout_ms) {
  Impl& m = *impl_;
  if (m.fd < 0) return false;
  if (m.inbox.empty()) {
    pollfd p{m.fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout_ms));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    m.read_queue();
  }
  if (m.closed || m.inbox.empty()) return false;
  out = m.inbox.front();
  m.inbox.pop_front();
  return true;
}

struct CompanionBlock::Impl {
  int fd = -1;
  void* base = nullptr;
  std::size_t bytes = 0;
  std::string path;
  bool valid = false;
  BlockStart start = BlockStart::refused;
  std::string note;
  Shortfall shortfall = Shortfall::none;
  // Each step false once it gave up, with note and start saying why.
  void make(const wchar_t* name, std::size_t size, bool recover);
  bool make_temporary(const std::string& named, std::string& temp, std::size_t size);
  bool put_under_name(const wchar_t* name, const std::string& temp, const std::string& path, bool recover);
  bool give_up(const std::string& temp, std::string why, BlockStart why_start);
};

namespace {

// Why the object at path is not ours to remove; empty if it is ours and private.
std::string not_ours(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return path + " is not a plain file";
  if (st.st_uid != ::geteuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) return path + " is open to other users";
  return {};
}

// Who left the block open at fd, by its header: an emulator (its mark), an
// older one (no mark, but owner-only and laid out as an emulator lays a block
// out: it wrote nothing into the companion's header bytes), or another program.
LeftOverOrigin origin_of(int fd) {
  struct stat st {};
  unsigned char header[protocol::kHeaderBytes] = {};
  if (::fstat(fd, &st) != 0 || ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return LeftOverOrigin::another_program;
  std::uint32_t pid = 0;
  if (read_mark(header, pid)) return LeftOverOrigin::emulator;
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool laid_out = size >= protocol::block_bytes(1) && (size - protocol::kHeaderBytes) % protocol::kSlotBytes == 0;
  const bool blank = std::all_of(header + kMarkOffset, header + kMarkOffset + kMarkBytes, [](unsigned char b) { return b == 0; });
  return laid_out && blank && (st.st_mode & 0777) == 0600 ? LeftOverOrigin::older_emulator : LeftOverOrigin::another_program;
}

// Makes the block's storage real now, so a host never meets a page the file
// system has no room for (SIGBUS); why not, naming where, if it cannot be.
std::string reserve(int fd, std::size_t bytes, Shortfall& shortfall) {
  if (bytes == 0) return {};
  const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (e == ENOSPC) {
    struct statvfs fs {};
    const std::string free_bytes = ::fstatvfs(fd, &fs) == 0
                                       ? " (" + std::to_string(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize) + " bytes free)"
                                       : std::string();
    shortfall = Shortfall::no_room;
    return "the directory " + posix::runtime_dir_path() + " has no room for the block's " + std::to_string(bytes) +
           " bytes" + free_bytes;
  }
  if (e != 0) return "cannot reserve the block's " + std::to_string(bytes) + " bytes: " + std::strerror(e);
  return {};
}

// A block in the making is named "<name>.block.new-<random>".
constexpr char kTempBlockInfix[] = ".new-";

// The temporary blocks beside the block at named whose maker is gone (their
// lock can be taken; call with the directory locked): removed, or with found
// given, only listed there. Plain files of ours only, never through a link.
void remove_temporary_blocks(const std::string& named, std::vector<std::string>* found) {
  const std::size_t slash = named.rfind('/');
  const std::string dir = named.substr(0, slash), prefix = named.substr(slash + 1) + kTempBlockInfix;
  for_each_entry(dir, [&](int dfd, const char* name) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return;
    const int f = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (f < 0) return;
    if (::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::flock(f, LOCK_EX | LOCK_NB) == 0) {
      if (found != nullptr)
        found->push_back(dir + "/" + name);
      else
        ::unlinkat(dfd, name, 0);
    }
    ::close(f);
  });
}

} // namespace

bool CompanionBlock::Impl::give_up(const std::string& temp, std::string why, BlockStart why_start) {
  if (!temp.empty()) ::unlink(temp.c_str()); // ours, made exclusively and still locked
  ::close(fd);
  fd = -1;
  note = std::move(why);
  start = why_start;
  return false;
}

// The block under a temporary name of its own, made exclusively and locked
// while the directory is locked, so that whoever holds that lock and can also
// lock a temporary block knows its maker is gone; then its storage reserved.
bool CompanionBlock::Impl::make_temporary(const std::string& named, std::string& temp, std::size_t size) {
  {
    DirectoryLock hold(posix::runtime_dir_path());
    if (!hold.held()) {
      note = hold.why();
      return false;
    }
    remove_temporary_blocks(named, nullptr);
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
      temp = named + kTempBlockInfix + random_tag();
      fd = posix::lift_fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      note = "cannot create " + temp + ": " + std::strerror(errno);
      temp.clear(); // not ours: never removed
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up(temp, "cannot lock " + temp + ": " + std::strerror(errno), BlockStart::refused);
  }
  if (const std::string why = reserve(fd, size, shortfall); !why.empty()) return give_up(temp, why, BlockStart::refused);
  if (size >= protocol::kHeaderBytes) {
    unsigned char mark[kMarkBytes];
    make_mark(mark, static_cast<std::uint32_t>(::getpid()));
    if (::pwrite(fd, mark, sizeof mark, kMarkOffset) != static_cast<ssize_t>(sizeof mark))
      return give_up(temp, "cannot write " + temp + ": " + std::strerror(errno), BlockStart::refused);
  }
  return true;
}

// Links the temporary block to its name, or takes the name over from a
// companion that died (with recover); start says which.
bool CompanionBlock::Impl::put_under_name(const wchar_t* name, const std::string& temp, const std::string& path,
                                          bool recover) {
  for (int attempt = 0;; ++attempt) {
    if (::link(temp.c_str(), path.c_str()) == 0) {
      start = BlockStart::created;
      return true;
    }
    if (errno != EEXIST) return give_up(temp, "cannot create " + path + ": " + std::strerror(errno), BlockStart::refused);
    if (!recover) return give_up(temp, path + " already exists", BlockStart::running);
    if (attempt == 100) return give_up(temp, "cannot take over " + path + ": it keeps changing", BlockStart::refused);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue; // removed meanwhile: start again
      return give_up(temp, "cannot look at " + path + ": " + std::strerror(errno), BlockStart::refused);
    }
    if (const std::string why = not_ours(path, st); !why.empty())
      return give_up(temp, why + ": left alone, so the companion does not start", BlockStart::refused);
    const int old = posix::lift_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (old < 0) {
      if (errno == ENOENT) continue;
      return give_up(temp, "cannot open " + path + ": " + std::strerror(errno), BlockStart::refused);
    }
    const Window window = find_window(name);
    release_window(window);
    // Whether the name still names the block opened: another starter may
    // have taken it over between our open and our lock.
    auto still_named = [&] {
      struct stat held {}, now {};
      return ::fstat(old, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && same_object(held, now);
    };
    bool locked = window == 0 && ::flock(old, LOCK_EX | LOCK_NB) == 0;
    // Locked by another: a live companion, or a starter about to put its own
    // block under the name (then the name changes at once, and we look again).
    for (int wait = 0; window == 0 && !locked && wait < 50 && still_named(); ++wait) {
      sleep_ms(1);
      locked = ::flock(old, LOCK_EX | LOCK_NB) == 0;
    }
    if (!still_named()) {
      ::close(old);
      continue;
    }
    if (!locked) {
      const std::string holder = lock_holder(old);
      ::close(old);
      return give_up(temp, "another companion" + holder + " is running: it holds " + path, BlockStart::running);
    }
    // Only an emulator's block is taken over, and its lock free says its
    // process is gone; a block without the mark is another program's, however
    // it came to be unlocked.
    const LeftOverOrigin origin = origin_of(old);
    if (origin == LeftOverOrigin::another_program) {
      ::close(old);
      return give_up(temp, path + " belongs to another program (it carries no quillarn-companion mark): left alone, "
                                  "so the companion does not start", BlockStart::refused);
    }
    const bool renamed = ::rename(temp.c_str(), path.c_str()) == 0;
    const int rename_errno = errno;
    ::close(old); // only now: the new block stands under the name, locked
    if (!renamed) return give_up(temp, "cannot replace " + path + ": " + std::strerror(rename_errno), BlockStart::refused);
    start = BlockStart::replaced;
    note = "removed " + path + (origin == LeftOverOrigin::older_emulator
                                    ? ", left by an older companion (no mark, but laid out as its block)"
                                    : ", left by a companion") +
           " that stopped without cleaning up (no window answered)";
    return true;
  }
}

// The block is made under a temporary name, sized and locked, and only then
// linked to its name, so nobody ever finds it half made or unlocked. A live
// companion holds the lock for as long as it runs; a block whose lock can be
// taken was left by one that died. Whoever takes over holds the old block's
// lock until its own block stands under the name, and checks, once it holds
// that lock, that the name still names that block: so of companions starting
// together exactly one takes over, and the others find it running.
void CompanionBlock::Impl::make(const wchar_t* name, std::size_t size, bool recover) {
  const std::string named = posix::object_path(name, posix::kBlockSuffix, true);
  if (named.empty()) {
    note = "the directory " + posix::runtime_dir_path() + " for named objects cannot be made or is not private to you";
    return;
  }
  std::string temp;
  if (!make_temporary(named, temp, size) || !put_under_name(name, temp, named, recover)) return;
  if (start == BlockStart::created) ::unlink(temp.c_str()); // a second name of ours; a takeover renamed it
  path = named;
  valid = true;
  if (size == 0) return; // a block nobody can map
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    valid = false;
    note = "cannot map " + path + ": " + std::strerror(errno);
    return;
  }
  base = view;
  bytes = size;
}

CompanionBlock::CompanionBlock(const wchar_t* name, std::size_t bytes, bool recover) : impl_(new Impl) {
  impl_->make(name, bytes, recover);
}

CompanionBlock::~CompanionBlock() {
  if (impl_->base != nullptr) ::munmap(impl_->base, impl_->bytes);
  if (impl_->fd >= 0) {
    // Only while the name is ours: we still hold the lock, so nobody can have
    // taken it over, but someone may have removed it and started anew.
    struct stat mine {}, now {};
    if (!impl_->path.empty() && ::fstat(impl_->fd, &mine) == 0 && ::lstat(impl_->path.c_str(), &now) == 0 &&
        same_object(mine, now))
      ::unlink(impl_->path.c_str());
    ::close(impl_->fd);
  }
}

bool CompanionBlock::ok() const { return impl_->valid; }
void* CompanionBlock::base() const { return impl_->base; }
std::size_t CompanionBlock::bytes() const { return impl_->bytes; }
std::size_t CompanionBlock::view_bytes() const { return impl_->bytes; } // a host maps the file's length
BlockStart CompanionBlock::start() const { return impl_->start; }
const std::string& CompanionBlock::note() const { return impl_->note; }
Shortfall CompanionBlock::shortfall() const { return impl_->shortfall; }

namespace {

// The runtime directory's path for messages, also where there is none.
std::string place_path() {
  const std::string dir = posix::runtime_dir_path();
  return dir.empty() ? "$HOME/.cache/quillarn" : dir;
}

// What is wrong with the folder at path, looked at as lstat (the runtime
// directory) or stat (a folder on the way) sees it; false if nothing or it is missing.
bool folder_trouble(const std::string& path, bool runtime_dir, PlaceTrouble& t) {
  struct stat st {};
  if ((runtime_dir ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return false;
  if (runtime_dir ? posix::is_private(st, S_IFDIR) : posix::is_safe_parent(st)) return false;
  t.path = path;
  t.runtime_dir = runtime_dir;
  t.owner = st.st_uid;
  t.mode = st.st_mode & 07777;
  t.kind = st.st_uid != ::geteuid() ? PlaceTrouble::Kind::others
           : S_ISDIR(st.st_mode)    ? PlaceTrouble::Kind::open_to_others
                                    : PlaceTrouble::Kind::not_a_directory;
  return true;
}

} // namespace

PlaceTrouble place_trouble() {
  PlaceTrouble t;
  const std::string dir = posix::runtime_dir_path();
  if (dir.empty()) {
    t.kind = PlaceTrouble::Kind::no_home;
    return t;
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg == nullptr || xdg[0] != '/') {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache == nullptr || cache[0] != '/') {
      struct stat st {};
      if (::stat(home, &st) != 0) {
        t.kind = PlaceTrouble::Kind::home_missing;
        t.path = home;
        return t;
      }
      if (folder_trouble(home, false, t)) return t;
    }
    if (folder_trouble(posix::runtime_parent(), false, t)) return t;
  }
  folder_trouble(dir, true, t);
  return t;
}

std::string named_objects_place() { return place_path(); }
std::string block_location(const wchar_t* name) { return place_path() + "/" + name_for_messages(name) + posix::kBlockSuffix; }
std::string window_location(const wchar_t* name) { return place_path() + "/" + name_for_messages(name) + posix::kWindowSuffix; }

bool block_left_over(const wchar_t* name) {
  const Window window = find_window(name);
  release_window(window);
  if (window != 0) return false;
  const Handle h = open_file_mapping(name);
  if (h == 0) return false;
  close_handle(h);
  return true;
}

LeftOverStart left_over_start() { return LeftOverStart::removed; }

LeftOverOrigin left_over_origin(const wchar_t* name) {
  const Handle h = open_file_mapping(name);
  if (h == 0) return LeftOverOrigin::another_program;
  const LeftOverOrigin origin = origin_of(static_cast<int>(h));
  close_handle(h);
  return origin;
}

void set_lock_wait(const LockWait& wait) { lock_wait = wait; }

LeftOverTemporaries left_over_temporaries(const wchar_t* name) {
  LeftOverTemporaries left;
  const std::string named = posix::object_path(name, posix::kBlockSuffix, false);
  if (named.empty()) return left;
  DirectoryLock hold(posix::runtime_dir_path());
  if (!hold.held()) {
    left.unknown = hold.why();
    return left;
  }
  remove_temporary_blocks(named, &left.paths);
  for (const std::string& p : left.paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) left.bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
  }
  return left;
}

BlockStorage block_storage(const wchar_t* name) {
  BlockStorage storage;
  const Handle h = open_file_mapping(name);
  if (h == 0) return storage;
  struct stat st {};
  struct statvfs fs {};
  const int fd = static_cast<int>(h);
  if (::fstat(fd, &st) == 0 && ::fstatvfs(fd, &fs) == 0) {
    storage.known = true;
    storage.backed = static_cast<unsigned long long>(st.st_blocks) * 512;
    storage.size = static_cast<unsigned long long>(st.st_size);
    storage.free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  }
  close_handle(h);
  return storage;
}

CloseRequest close_window(const wchar_t* title) {
  CloseRequest r;
  const Window window = find_window(title);
  if (window == 0) return r;
  r.outcome = post_message(window, posix::kCloseMessage, 0, 0) ? CloseRequest::Outcome::asked : CloseRequest::Outcome::refused;
  if (r.outcome == CloseRequest::Outcome::refused) r.error = static_cast<unsigned long>(errno);
  release_window(window);
  return r;
}

BlockAccess diagnose_block(const wchar_t* name) {
  if (place_trouble().kind != PlaceTrouble::Kind::none) return BlockAccess::namespace_unusable;
  const std::string dir = posix::runtime_dir_path();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? BlockAccess::missing : BlockAccess::namespace_unusable;
  if (!posix::is_private(st, S_IFDIR)) return BlockAccess::namespace_unusable;
  const std::string path = posix::object_path(name, posix::kBlockSuffix, false);
  if (path.empty()) return BlockAccess::denied;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? BlockAccess::missing : BlockAccess::denied;
  if (st.st_uid != ::geteuid()) return BlockAccess::wrong_owner;
  if (!posix::is_private(st, S_IFREG)) return BlockAccess::wrong_permissions;
  const Handle h = open_file_mapping(name);
  if (h == 0) return BlockAccess::denied;
  close_handle(h);
  return BlockAccess::ok;
}

std::vector<TitledWindow> windows_titled(const wchar_t*) { return {}; }

PostProbe probe_post(const wchar_t*, unsigned long& error) {
  error = 0;
  return PostProbe::not_tried;
}

Integrities compare_integrity(const wchar_t*) { return {}; }

} // namespace quillarn::companion_side
