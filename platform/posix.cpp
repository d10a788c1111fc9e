// The POSIX stand-in for the Windows services the library uses.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_message.h"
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

// The mapping handles open_file_mapping gave out and close_handle has not yet
// closed: a handle closed twice, or never ours, must not close whatever
// descriptor now has that number.
struct Handles {
  std::mutex lock;
  std::set<int> open;
};

Handles& handles() {
  static Handles* h = new Handles; // never destroyed, like views()
  return *h;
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

// A window is a FIFO its companion holds open for reading: with no reader the
// open fails (ENXIO), so a companion that is gone is no window.
Window find_window(const wchar_t* title) {
  const std::string path = posix::object_path(title, posix::kWindowSuffix, false);
  if (path.empty()) return 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !posix::is_private(st, S_IFIFO)) return 0;
  const int fd = posix::lift_fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) return 0;
  if (::fstat(fd, &st) != 0 || !posix::is_private(st, S_IFIFO)) {
    ::close(fd);
    return 0;
  }
  return static_cast<Window>(fd);
}

// The message goes into the FIFO this window was found by, whole, or not at
// all when its queue is full or its companion is gone: it can only ever reach
// the companion that was found, never one that took the name since. Nothing
// waits for the companion.
bool post_message(Window window, MessageId message, std::uintptr_t wparam, std::intptr_t lparam) {
  unsigned char record[posix::kMessageBytes];
  posix::encode_message(message, wparam, lparam, record);
  return posix::write_message(static_cast<int>(window), record);
}

void release_window(Window window) {
  if (window != 0) ::close(static_cast<int>(window));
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
  Handles& h = handles();
  std::lock_guard<std::mutex> hold(h.lock);
  h.open.insert(fd);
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
  if (handle > static_cast<Handle>(INT32_MAX)) return;
  Handles& h = handles();
  std::lock_guard<std::mutex> hold(h.lock);
  if (h.open.erase(static_cast<int>(handle)) == 1) ::close(static_cast<int>(handle));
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
