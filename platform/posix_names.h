// The POSIX stand-in's model of the Windows session namespace: named objects are
// files in a private per-user runtime directory. Shared by the library's backend
// and the companion side.
#pragma once

#include <string>

#include <sys/stat.h>

namespace quillarn::platform::posix {

inline constexpr char kBlockSuffix[] = ".block";
inline constexpr char kWindowSuffix[] = ".window";

// $XDG_RUNTIME_DIR/quillarn, else /tmp/quillarn-<uid>, unchecked.
std::string runtime_dir_path();

// runtime_dir_path(), or empty if the directory is missing (and create is
// false), cannot be made, or is not private to the user.
std::string runtime_dir(bool create);

// <runtime dir>/<name><suffix>; empty if the name could leave the directory.
std::string object_path(const wchar_t* name, const char* suffix, bool create_dir);

// A regular file, directory or FIFO of ours that nobody else can read or write.
bool is_private(const struct stat& st, mode_t type);

// Keeps descriptors clear of 0..2, so no handle value is 0 and stdio stays put.
int lift_fd(int fd);

} // namespace quillarn::platform::posix
