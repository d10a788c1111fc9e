// The POSIX stand-in's model of the Windows session namespace: named objects are
// files in a private per-user runtime directory. Shared by the library's backend
// and the companion side.
#pragma once

#include <string>

#include <sys/stat.h>

namespace quillarn::platform::posix {

inline constexpr char kBlockSuffix[] = ".block";
inline constexpr char kWindowSuffix[] = ".window";

// $XDG_RUNTIME_DIR/quillarn, else <runtime_parent()>/quillarn, unchecked. Never
// in a folder other users can write to (a shared /tmp): there another user
// could make the directory first and keep the user's companion from starting.
std::string runtime_dir_path();

// Without XDG_RUNTIME_DIR, the folder the runtime directory is made in: the
// user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache); empty without a home.
std::string runtime_parent();

// A folder on the way to the runtime directory that nobody else can change:
// a directory of ours that only we can write to.
bool is_safe_parent(const struct stat& st);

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
