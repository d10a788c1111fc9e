#include "companion_side/companion.h"
#include "companion_side/mark.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix_datagram.h"
#include "platform/posix_names.h"

namespace quillarn::companion_side {

using namespace quillarn::platform; // the services the block and the window are found by

struct CompanionWindow::Impl {
  int fd = -1;
  std::string path;
  std::string spool;    // where messages wait while the socket's queue is full
  struct stat bound {}; // the socket's file as bound, to remove only that
  std::deque<Message> inbox;
  bool closed = false;
  std::string note;
  Shortfall shortfall = Shortfall::none;
  void take(const unsigned char* datagram);
  void read_spool();
};

namespace {

// Removes what a spool holds (messages to a companion that is gone); false if
// it is not a private directory of ours.
bool empty_spool(const std::string& spool) {
  DIR* d = ::opendir(spool.c_str());
  if (d == nullptr) return false;
  struct stat st {};
  const bool ours = ::fstat(::dirfd(d), &st) == 0 && posix::is_private(st, S_IFDIR);
  for (const dirent* e; ours && (e = ::readdir(d)) != nullptr;)
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
  return ours;
}

} // namespace

void CompanionWindow::Impl::take(const unsigned char* datagram) {
  Message m;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  posix::decode_message(datagram, &m.id, &wparam, &lparam);
  if (m.id == posix::kWakeMessage) return;
  if (m.id == posix::kCloseMessage) {
    closed = true;
    return;
  }
  m.wparam = static_cast<std::uintptr_t>(wparam);
  m.lparam = static_cast<std::intptr_t>(lparam);
  inbox.push_back(m);
}

// The messages left in the spool, oldest first (their names sort by when).
void CompanionWindow::Impl::read_spool() {
  DIR* d = ::opendir(spool.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  for (const dirent* e; (e = ::readdir(d)) != nullptr;)
    if (std::strncmp(e->d_name, "m-", 2) == 0) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const int f = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    unsigned char datagram[posix::kMessageBytes];
    const bool whole = f >= 0 && ::read(f, datagram, sizeof datagram) == static_cast<ssize_t>(sizeof datagram);
    if (f >= 0) ::close(f);
    ::unlinkat(::dirfd(d), n.c_str(), 0);
    if (whole) take(datagram);
  }
  ::closedir(d);
}

namespace {

// The runtime directory locked for a moment, so that two companions never both
// judge an endpoint stale and bind in turn, and one never removes another's.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(posix::lift_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_); // unlocks
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

} // namespace

CompanionWindow::CompanionWindow(const wchar_t* title) : impl_(new Impl) {
  Impl& m = *impl_;
  const std::string path = posix::object_path(title, posix::kWindowSuffix, true);
  sockaddr_un addr{};
  if (path.empty()) {
    m.note = "the directory " + posix::runtime_dir_path() + " for named objects cannot be made or is not private to you";
    return;
  }
  // The socket is bound under a short name of its own first (no object's name
  // starts with a dot), so that the name is never without an endpoint while a
  // stale one is replaced.
  const std::string temp = posix::runtime_dir_path() + "/.w" + std::to_string(::getpid());
  if (path.size() >= sizeof addr.sun_path || temp.size() >= sizeof addr.sun_path) {
    m.note = path + " is too long for a socket's name (at most " + std::to_string(sizeof addr.sun_path - 1) + " bytes)";
    m.shortfall = Shortfall::path_too_long;
    return;
  }
  DirectoryLock hold(posix::runtime_dir_path());
  // A stale endpoint of ours (nobody bound to it) is replaced; a live one, anything
  // else at that name, or a socket someone else left there, is left alone and we
  // do not start.
  struct stat st {};
  const bool stale = ::lstat(path.c_str(), &st) == 0;
  if (stale) {
    const Window live = find_window(title);
    release_window(live);
    if (live != 0) {
      m.note = "another companion's window answers at " + path;
      return;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      m.note = path + (S_ISSOCK(st.st_mode) ? " belongs to another user" : " is not a socket") + ": left alone";
      return;
    }
  }
  // The spool is ready before anyone can find the window.
  const std::string spool = posix::object_path(title, posix::kSpoolSuffix, false);
  if (::mkdir(spool.c_str(), 0700) != 0) {
    const int e = errno;
    if (e != EEXIST) {
      m.note = "cannot make " + spool + ": " + std::strerror(e);
      return;
    }
    if (!empty_spool(spool)) { // a dead companion's is emptied; anything else is left alone
      m.note = spool + " is not a private directory of yours: left alone";
      return;
    }
  }
  const int fd = posix::lift_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    m.note = std::string("cannot make a socket: ") + std::strerror(errno);
    return;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);
  ::unlink(temp.c_str()); // only ours can be there: the directory is private
  // The directory is private, so nobody can reach the socket before it is narrowed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
      ::lstat(temp.c_str(), &m.bound) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    m.note = "cannot bind " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    ::close(fd);
    return;
  }
  m.fd = fd;
  m.path = path;
  m.spool = spool;
}

CompanionWindow::~CompanionWindow() {
  if (impl_->fd >= 0) {
    DirectoryLock hold(posix::runtime_dir_path());
    struct stat now {};
    if (::lstat(impl_->path.c_str(), &now) == 0 && now.st_dev == impl_->bound.st_dev && now.st_ino == impl_->bound.st_ino) {
      ::unlink(impl_->path.c_str());
      if (empty_spool(impl_->spool)) ::rmdir(impl_->spool.c_str());
    }
    ::close(impl_->fd);
  }
}

bool CompanionWindow::ok() const { return impl_->fd >= 0; }

bool CompanionWindow::closed() const { return impl_->closed; }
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
    // Every datagram queued, then the spool: a message spooled while the queue
    // was full is there by the time its queue has been read.
    unsigned char datagram[posix::kMessageBytes + 1];
    for (ssize_t n; (n = ::recv(m.fd, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;)
      if (n == static_cast<ssize_t>(posix::kMessageBytes)) m.take(datagram);
    m.read_spool();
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
  bool make_temporary(const std::string& temp, std::size_t size);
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

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

} // namespace

bool CompanionBlock::Impl::give_up(const std::string& temp, std::string why, BlockStart why_start) {
  ::unlink(temp.c_str());
  ::close(fd);
  fd = -1;
  note = std::move(why);
  start = why_start;
  return false;
}

// The block under a temporary name of its own, locked, its storage reserved.
bool CompanionBlock::Impl::make_temporary(const std::string& temp, std::size_t size) {
  ::unlink(temp.c_str()); // only ours can be there: the directory is private
  fd = posix::lift_fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd < 0) {
    note = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up(temp, "cannot lock " + temp + ": " + std::strerror(errno), BlockStart::refused);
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
    unsigned char mark[kMarkBytes] = {};
    std::uint32_t pid = 0;
    if (::pread(old, mark, sizeof mark, kMarkOffset) != static_cast<ssize_t>(sizeof mark) || !read_mark(mark, pid)) {
      ::close(old);
      return give_up(temp, path + " belongs to another program (it carries no quillarn-companion mark): left alone, "
                                  "so the companion does not start", BlockStart::refused);
    }
    const bool renamed = ::rename(temp.c_str(), path.c_str()) == 0;
    const int rename_errno = errno;
    ::close(old); // only now: the new block stands under the name, locked
    if (!renamed) return give_up(temp, "cannot replace " + path + ": " + std::strerror(rename_errno), BlockStart::refused);
    start = BlockStart::replaced;
    note = "removed " + path + ", left by a companion that stopped without cleaning up (no window answered)";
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
  static std::atomic<unsigned> made{0}; // two blocks being made at once in one process get two names
  const std::string temp = named + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
  if (!make_temporary(temp, size) || !put_under_name(name, temp, named, recover)) return;
  ::unlink(temp.c_str());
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

std::string named_objects_place() { return posix::runtime_dir_path(); }
std::string block_location(const wchar_t* name) {
  return posix::runtime_dir_path() + "/" + name_for_messages(name) + posix::kBlockSuffix;
}
std::string window_location(const wchar_t* name) {
  return posix::runtime_dir_path() + "/" + name_for_messages(name) + posix::kWindowSuffix;
}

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
