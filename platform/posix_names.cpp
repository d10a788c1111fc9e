#include "platform/posix_names.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace quillarn::platform::posix {

namespace {

bool private_dir(const std::string& path) {
  struct stat st {};
  // lstat, so a symlink standing in for the directory fails the type check.
  return ::lstat(path.c_str(), &st) == 0 && is_private(st, S_IFDIR);
}

} // namespace

bool is_private(const struct stat& st, mode_t type) {
  // Mode 0600 or 0700 passes; 0640 fails on its group bit.
  return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool is_safe_parent(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

namespace {

const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

// The home and the cache folder, followed where they are links (a home often
// is one), must be ours and closed to others' writes.
bool safe_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && is_safe_parent(st);
}

} // namespace

std::string runtime_parent() {
  if (const char* cache = absolute_env("XDG_CACHE_HOME")) return cache;
  if (const char* home = absolute_env("HOME")) return std::string(home) + "/.cache";
  return {};
}

std::string runtime_dir_path() {
  if (const char* xdg = absolute_env("XDG_RUNTIME_DIR")) return std::string(xdg) + "/quillarn";
  const std::string parent = runtime_parent();
  return parent.empty() ? std::string() : parent + "/quillarn";
}

std::string runtime_dir(bool create) {
  const std::string dir = runtime_dir_path();
  if (dir.empty()) return {};
  if (absolute_env("XDG_RUNTIME_DIR") == nullptr) {
    const std::string parent = runtime_parent();
    const char* home = absolute_env("XDG_CACHE_HOME") == nullptr ? absolute_env("HOME") : nullptr;
    if (home != nullptr && !safe_folder(home)) return {};
    if (create && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (!safe_folder(parent)) return {};
  }
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return private_dir(dir) ? dir : std::string();
}

std::string object_path(const wchar_t* name, const char* suffix, bool create_dir) {
  std::string leaf;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    // What passes is printable ASCII, so the narrowing cast loses nothing.
    if (*c <= L' ' || *c > L'~' || *c == L'/') return {};
    leaf.push_back(static_cast<char>(*c));
  }
  if (leaf.empty() || leaf[0] == '.') return {};
  std::string dir = runtime_dir(create_dir);
  if (dir.empty()) return {};
  return dir + "/" + leaf + suffix;
}

int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up; on failure returns -1, with the original closed
  // all the same.
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

} // namespace quillarn::platform::posix
