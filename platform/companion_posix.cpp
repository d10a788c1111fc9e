/*
 * Plays the companion with ordinary file objects: a bound datagram socket stands for the window
 * and a mapped regular file for the named block, both placed under the runtime directory. A
 * constructor that fails returns normally, leaving ok() false and the reason in note(), so callers
 * test ok() first. An exclusive flock on the block's file marks its owner as alive, and the
 * destructors remove the names. The free functions look at the same objects from outside, by name.
 */
#include "platform/companion.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix_names.h"

namespace quillarn::platform {

// fd stays -1 until the socket is bound and narrowed; ok(), receive() and the destructor all go by
// it.
struct CompanionWindow::Impl {
  int fd = -1;
  std::string path;
  bool closed = false;
  std::string note;
};

CompanionWindow::CompanionWindow(const wchar_t* title) : impl_(new Impl) {
  Impl& m = *impl_;
  const std::string path = posix::object_path(title, posix::kWindowSuffix, true);
  sockaddr_un addr{};
  if (path.empty()) {
    m.note = "the directory " + posix::runtime_dir_path() + " for named objects cannot be made or is not private to you";
    return;
  }
  // The copy below takes the terminating null too, so a path must be shorter than the array: with
  // 108 bytes, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) {
    m.note = path + " is too long for a socket's name (at most " + std::to_string(sizeof addr.sun_path - 1) +
             " bytes): set XDG_RUNTIME_DIR to a shorter directory";
    return;
  }
  // A stale endpoint of ours (nobody bound to it) is replaced; a live one, anything
  // else at that name, or a socket someone else left there, is left alone and we
  // do not start.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link there is seen as a link and fails the
  // socket test below.
  if (::lstat(path.c_str(), &st) == 0) {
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
    if (::unlink(path.c_str()) != 0) {
      m.note = "cannot remove the stale " + path + ": " + std::strerror(errno);
      return;
    }
  }
  const int fd = posix::lift_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    m.note = std::string("cannot make a socket: ") + std::strerror(errno);
    return;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The directory is private, so nobody can reach the socket before it is narrowed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    m.note = "cannot bind " + path + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  // Stored only after bind and chmod succeeded, so the destructor of a window that failed to start
  // does not unlink a path belonging to another.
  m.fd = fd;
  m.path = path;
}

CompanionWindow::~CompanionWindow() {
  if (impl_->fd >= 0) {
    ::unlink(impl_->path.c_str());
    ::close(impl_->fd);
  }
}

bool CompanionWindow::ok() const { return impl_->fd >= 0; }

bool CompanionWindow::closed() const { return impl_->closed; }
const std::string& CompanionWindow::note() const { return impl_->note; }

// False means a timeout, a datagram of the wrong size or a close request; only closed() tells the
// last apart, so check it after a false.
bool CompanionWindow::receive(Message& out, std::uint32_t timeout_ms) {
  if (impl_->fd < 0) return false;
  pollfd p{impl_->fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // One byte more than a message: an overlong datagram then yields kMessageBytes + 1 and is
  // rejected, where an exact buffer would cut it to a valid-looking length.
  unsigned char datagram[posix::kMessageBytes + 1];
  const ssize_t n = ::recv(impl_->fd, datagram, sizeof datagram, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(posix::kMessageBytes)) return false;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  posix::decode_message(datagram, &out.id, &wparam, &lparam);
  // A close request is consumed here and not handed on as a message, though out.id has already
  // been overwritten.
  if (out.id == posix::kCloseMessage) {
    impl_->closed = true;
    return false;
  }
  out.wparam = static_cast<std::uintptr_t>(wparam);
  out.lparam = static_cast<std::intptr_t>(lparam);
  return true;
}

// valid and base are separate because a block of zero bytes is valid yet has no mapping. start
// begins as refused, so the early returns need not set it.
struct CompanionBlock::Impl {
  int fd = -1;
  void* base = nullptr;
  std::size_t bytes = 0;
  std::string path;
  bool valid = false;
  BlockStart start = BlockStart::refused;
  std::string note;
};

namespace {

// Why the object at path is not ours to remove; empty if it is ours and private.
std::string not_ours(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return path + " is not a plain file";
  if (st.st_uid != ::geteuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // The mask covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
  if ((st.st_mode & 077) != 0) return path + " is open to other users";
  return {};
}

} // namespace

// The block is made under a temporary name, sized and locked, and only then
// linked to its name, so nobody ever finds it half made or unlocked. A live
// companion holds the lock for as long as it runs; a block whose lock can be
// taken was left by one that died.
CompanionBlock::CompanionBlock(const wchar_t* name, std::size_t bytes, bool recover) : impl_(new Impl) {
  Impl& m = *impl_;
  // The steps run in a lambda called on the spot, so any of them can stop with a plain return or
  // by returning give_up(...).
  [&] {
    const std::string path = posix::object_path(name, posix::kBlockSuffix, true);
    if (path.empty()) {
      m.note = "the directory " + posix::runtime_dir_path() + " for named objects cannot be made or is not private to you";
      return;
    }
    static std::atomic<unsigned> made{0}; // two blocks being made at once in one process get two names
    const std::string temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
    ::unlink(temp.c_str()); // only ours can be there: the directory is private
    const int fd = posix::lift_fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd < 0) {
      m.note = "cannot create " + temp + ": " + std::strerror(errno);
      return;
    }
    m.fd = fd;
    // Undoes the temporary file and resets fd, so the destructor finds nothing to remove. Callers
    // build why as an argument, which reads errno before unlink and close can change it.
    auto give_up = [&](std::string why, BlockStart start) {
      ::unlink(temp.c_str());
      ::close(m.fd);
      m.fd = -1;
      m.note = std::move(why);
      m.start = start;
    };
    // The lock belongs to the open file, not to its name, so it still holds after the link or
    // rename below. ftruncate extends the empty file with zeros, which gives the block its zero
    // fill.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || (bytes != 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0))
      return give_up("cannot prepare " + temp + ": " + std::strerror(errno), BlockStart::refused);

    // link fails with EEXIST when the name is taken, so checking and claiming are one step; rename
    // would silently replace a live companion's block.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      m.start = BlockStart::created;
    } else if (errno != EEXIST) {
      return give_up("cannot create " + path + ": " + std::strerror(errno), BlockStart::refused);
    } else if (!recover) {
      return give_up(path + " already exists", BlockStart::running);
    } else {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return give_up("cannot look at " + path + ": " + std::strerror(errno), BlockStart::refused);
      if (const std::string why = not_ours(path, st); !why.empty())
        return give_up(why + ": left alone, so the companion does not start", BlockStart::refused);
      // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO,
      // should the name have changed since lstat.
      const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      const Window window = find_window(name);
      release_window(window);
      // Any one sign is enough to back off: the block cannot be opened, a window answers, or the
      // lock cannot be taken.
      if (old < 0 || window != 0 || ::flock(old, LOCK_EX | LOCK_NB) != 0) {
        if (old >= 0) ::close(old);
        return give_up("another companion is running: it holds " + path, BlockStart::running);
      }
      // Holding the old block's lock, so no other starting companion takes it too.
      const bool renamed = ::rename(temp.c_str(), path.c_str()) == 0;
      // Saved because close may overwrite errno before the message is built.
      const int rename_errno = errno;
      ::close(old);
      if (!renamed) return give_up("cannot replace " + path + ": " + std::strerror(rename_errno), BlockStart::refused);
      m.start = BlockStart::replaced;
      m.note = "removed " + path + ", left by a companion that stopped without cleaning up (no window answered)";
    }
    ::unlink(temp.c_str());
    // Set only once the name is ours, since the destructor unlinks whatever path holds.
    m.path = path;
    m.valid = true;
    // mmap rejects a length of zero, so ok() is true here while base() stays null.
    if (bytes == 0) return; // a block nobody can map
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      // fd and path are kept, so the destructor still removes the published name. start keeps
      // saying created or replaced, so it does not stand in for ok().
      m.valid = false;
      m.note = "cannot map " + path + ": " + std::strerror(errno);
      return;
    }
    m.base = base;
    m.bytes = bytes;
  }();
}

CompanionBlock::~CompanionBlock() {
  if (impl_->base != nullptr) ::munmap(impl_->base, impl_->bytes);
  // The name goes before the descriptor: closing drops the lock, and a name still present then
  // would look to a starting companion like a block left by a dead one.
  if (impl_->fd >= 0) {
    if (!impl_->path.empty()) ::unlink(impl_->path.c_str());
    ::close(impl_->fd);
  }
}

bool CompanionBlock::ok() const { return impl_->valid; }
void* CompanionBlock::base() const { return impl_->base; }
std::size_t CompanionBlock::bytes() const { return impl_->bytes; }
std::size_t CompanionBlock::view_bytes() const { return impl_->bytes; } // a host maps the file's length
BlockStart CompanionBlock::start() const { return impl_->start; }
const std::string& CompanionBlock::note() const { return impl_->note; }

std::string named_objects_place() { return posix::runtime_dir_path(); }
// Text for messages; the code that opens or creates the objects gets its paths from object_path.
std::string block_location(const wchar_t* name) {
  return posix::runtime_dir_path() + "/" + name_for_messages(name) + posix::kBlockSuffix;
}
std::string window_location(const wchar_t* name) {
  return posix::runtime_dir_path() + "/" + name_for_messages(name) + posix::kWindowSuffix;
}

// True when no window answers but the block can still be opened. The lock is not tried, so a
// running companion that has no window also counts.
bool block_left_over(const wchar_t* name) {
  const Window window = find_window(name);
  release_window(window);
  if (window != 0) return false;
  const Handle h = open_file_mapping(name);
  if (h == 0) return false;
  close_handle(h);
  return true;
}

std::string left_over_advice(const wchar_t* name) {
  return "start quillarn-companion again: it removes what was left over and starts (or delete " + block_location(name) +
         " and " + window_location(name) + ")";
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

// True means the window was found and the request posted, not that it has closed; the owner
// notices when receive() reads the message and closed() turns true.
bool close_window(const wchar_t* title) {
  const Window window = find_window(title);
  if (window == 0) return false;
  post_message(window, posix::kCloseMessage, 0, 0);
  release_window(window);
  return true;
}

// Goes from the directory to the file to a real open, because open_file_mapping reports any
// failure as 0. Ownership is tested before permissions so that another user's block is reported as
// wrong_owner.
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

namespace {
std::atomic<bool> stop_flag{false};
// The flag is set inside a signal handler, where an atomic built on a lock could deadlock with the
// code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void on_stop_signal(int) { stop_flag.store(true); }
} // namespace

// The handler just sets the flag, and receive() resumes its poll after a signal, so a loop must
// check stop_requested() between calls.
void catch_stop_requests() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr); // its terminal closed, as closing the console is on Windows
}

bool stop_requested() { return stop_flag.load(); }

// This and the two functions below ignore their title and give fixed answers: no windows,
// not_tried with error 0, and an empty text.
std::vector<TitledWindow> windows_titled(const wchar_t*) { return {}; }

PostProbe probe_post(const wchar_t*, unsigned long& error) {
  error = 0;
  return PostProbe::not_tried;
}

std::string compare_elevation(const wchar_t*) { return {}; }

} // namespace quillarn::platform
