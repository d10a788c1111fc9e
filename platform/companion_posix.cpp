#include "platform/companion.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix_names.h"

namespace quillarn::platform {

struct CompanionWindow::Impl {
  int fd = -1;
  std::string path;
  bool closed = false;
};

CompanionWindow::CompanionWindow(const wchar_t* title) : impl_(new Impl) {
  const std::string path = posix::object_path(title, posix::kWindowSuffix, true);
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return;
  const int fd = posix::lift_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return;
  // A stale endpoint of ours is replaced; anything else at that name, or a
  // socket someone else left there, is left alone and we do not start.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || ::unlink(path.c_str()) != 0) {
      ::close(fd);
      return;
    }
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The directory is private, so nobody can reach the socket before it is narrowed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    ::close(fd);
    return;
  }
  impl_->fd = fd;
  impl_->path = path;
}

CompanionWindow::~CompanionWindow() {
  if (impl_->fd >= 0) {
    ::unlink(impl_->path.c_str());
    ::close(impl_->fd);
  }
}

bool CompanionWindow::ok() const { return impl_->fd >= 0; }

bool CompanionWindow::closed() const { return impl_->closed; }

bool CompanionWindow::receive(Message& out, std::uint32_t timeout_ms) {
  if (impl_->fd < 0) return false;
  pollfd p{impl_->fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  unsigned char datagram[posix::kMessageBytes + 1];
  const ssize_t n = ::recv(impl_->fd, datagram, sizeof datagram, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(posix::kMessageBytes)) return false;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  posix::decode_message(datagram, &out.id, &wparam, &lparam);
  if (out.id == posix::kCloseMessage) {
    impl_->closed = true;
    return false;
  }
  out.wparam = static_cast<std::uintptr_t>(wparam);
  out.lparam = static_cast<std::intptr_t>(lparam);
  return true;
}

struct CompanionBlock::Impl {
  int fd = -1;
  void* base = nullptr;
  std::size_t bytes = 0;
  std::string path;
  bool valid = false;
};

CompanionBlock::CompanionBlock(const wchar_t* name, std::size_t bytes) : impl_(new Impl) {
  const std::string path = posix::object_path(name, posix::kBlockSuffix, true);
  if (path.empty()) return;
  const int fd = posix::lift_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd < 0) return;
  impl_->fd = fd;
  impl_->path = path;
  if (bytes == 0) { // a block nobody can map
    impl_->valid = true;
    return;
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return;
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return;
  impl_->base = base;
  impl_->bytes = bytes;
  impl_->valid = true;
}

CompanionBlock::~CompanionBlock() {
  if (impl_->base != nullptr) ::munmap(impl_->base, impl_->bytes);
  if (impl_->fd >= 0) {
    ::unlink(impl_->path.c_str());
    ::close(impl_->fd);
  }
}

bool CompanionBlock::ok() const { return impl_->valid; }
void* CompanionBlock::base() const { return impl_->base; }
std::size_t CompanionBlock::bytes() const { return impl_->bytes; }

bool close_window(const wchar_t* title) {
  const Window window = find_window(title);
  if (window == 0) return false;
  post_message(window, posix::kCloseMessage, 0, 0);
  release_window(window);
  return true;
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

namespace {
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void on_stop_signal(int) { stop_flag.store(true); }
} // namespace

void catch_stop_requests() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return stop_flag.load(); }

} // namespace quillarn::platform
