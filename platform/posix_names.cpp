/*
 * Turns an object's name into a path: object_path checks the characters, then runtime_dir has
 * private_dir vet the directory. A refusal at either step comes back as an empty string, which
 * callers test before opening.
 */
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

std::string runtime_dir_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quillarn";
  return "/tmp/quillarn-" + std::to_string(::geteuid());
}

std::string runtime_dir(bool create) {
  const std::string dir = runtime_dir_path();
  // EEXIST goes on to the privacy check below.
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
