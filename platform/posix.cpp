// The POSIX stand-in for the Windows services the library uses.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix_datagram.h"
#include "platform/posix_names.h"

namespace quillarn::platform {

namespace {

// The kernel remembers each view's length; munmap needs it from us.
struct Views {
  std::mutex lock;
  std::map<std::uintptr_t, std::size_t> lengths;
};

Views& views() {
  static Views* v = new Views; // never destroyed: CVO may run during exit
  return *v;
}

// Each window found, by its descriptor: where its spool is.
struct Spools {
  std::mutex lock;
  std::map<int, std::string> paths;
};

Spools& spools() {
  static Spools* s = new Spools; // never destroyed, like views()
  return *s;
}

// Leaves the message in the window's spool, whole or not at all: written under
// a name of its own, then renamed to the name the companion reads.
bool spool_message(const std::string& spool, const unsigned char* datagram) {
  struct stat st {};
  if (::lstat(spool.c_str(), &st) != 0 || !posix::is_private(st, S_IFDIR)) return false;
  static std::atomic<std::uint64_t> made{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char when[32];
  std::snprintf(when, sizeof when, "%020llu", static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                                                  static_cast<unsigned long long>(now.tv_nsec));
  const std::string own = std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
  const std::string temp = spool + "/.w-" + own, final_name = spool + "/m-" + when + "-" + own;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, datagram, posix::kMessageBytes) == static_cast<ssize_t>(posix::kMessageBytes);
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), final_name.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

} // namespace

MessageId register_window_message(const wchar_t* name) {
  // FNV-1a folded into 0xC000..0xFFFF, the range Windows uses for registered messages.
  std::uint32_t h = 2166136261u;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    h ^= static_cast<std::uint32_t>(*c);
    h *= 16777619u;
  }
  return 0xC000u + (h % 0x4000u);
}

Window find_window(const wchar_t* title) {
  const std::string path = posix::object_path(title, posix::kWindowSuffix, false);
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !posix::is_private(st, S_IFSOCK)) return 0;
  const int fd = posix::lift_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return 0;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd); // nobody bound there any more: a stale endpoint is no window
    return 0;
  }
  {
    Spools& s = spools();
    std::lock_guard<std::mutex> hold(s.lock);
    s.paths[fd] = posix::object_path(title, posix::kSpoolSuffix, false);
  }
  return static_cast<Window>(fd);
}

// A message goes as a datagram while the socket's queue has room. When it is
// full (the companion is busy or stopped), the message waits in the spool and a
// wake-up is sent: it is either queued, or the queue is still full and the
// companion, reading that far, looks into the spool anyway. Nothing waits for
// the companion.
bool post_message(Window window, MessageId message, std::uintptr_t wparam, std::intptr_t lparam) {
  const int fd = static_cast<int>(window);
  unsigned char datagram[posix::kMessageBytes];
  posix::encode_message(message, wparam, lparam, datagram);
  if (::send(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof datagram))
    return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  std::string spool;
  {
    Spools& s = spools();
    std::lock_guard<std::mutex> hold(s.lock);
    const auto it = s.paths.find(fd);
    if (it != s.paths.end()) spool = it->second;
  }
  if (spool.empty() || !spool_message(spool, datagram)) return false;
  unsigned char wake[posix::kMessageBytes];
  posix::encode_message(posix::kWakeMessage, 0, 0, wake);
  (void)::send(fd, wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL);
  return true;
}

void release_window(Window window) {
  if (window == 0) return;
  {
    Spools& s = spools();
    std::lock_guard<std::mutex> hold(s.lock);
    s.paths.erase(static_cast<int>(window));
  }
  ::close(static_cast<int>(window));
}

Handle open_file_mapping(const wchar_t* name) {
  const std::string path = posix::object_path(name, posix::kBlockSuffix, false);
  if (path.empty()) return 0;
  const int fd = posix::lift_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !posix::is_private(st, S_IFREG)) {
    ::close(fd);
    return 0;
  }
  return static_cast<Handle>(fd);
}

void* map_view_of_file(Handle mapping, std::size_t* view_bytes) {
  const int fd = static_cast<int>(mapping);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  const auto length = static_cast<std::size_t>(st.st_size);
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  {
    Views& v = views();
    std::lock_guard<std::mutex> hold(v.lock);
    v.lengths[reinterpret_cast<std::uintptr_t>(base)] = length;
  }
  *view_bytes = length;
  return base;
}

void unmap_view_of_file(void* base) {
  std::size_t length = 0;
  {
    Views& v = views();
    std::lock_guard<std::mutex> hold(v.lock);
    const auto it = v.lengths.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == v.lengths.end()) return; // not a view's base: fails silently
    length = it->second;
    v.lengths.erase(it);
  }
  ::munmap(base, length);
}

void close_handle(Handle handle) {
  // Handles are descriptors the library opened; anything at or below stderr is not one.
  if (handle > 2 && handle <= static_cast<Handle>(INT32_MAX)) ::close(static_cast<int>(handle));
}

void message_box(const wchar_t* text, const wchar_t* caption) {
  std::string line;
  for (const wchar_t* c = caption; *c != L'\0'; ++c) line.push_back(static_cast<char>(*c));
  line += ": ";
  for (const wchar_t* c = text; *c != L'\0'; ++c) line.push_back(static_cast<char>(*c));
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size()); // one write, so lines from threads do not interleave
}

void sleep_ms(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace quillarn::platform
