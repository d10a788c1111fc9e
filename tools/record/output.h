// Where quillarn-record writes a scenario named by --out. A missing name or a
// regular file gets a new file made under a temporary name of this process's
// own beside it (created exclusively, never through a link, with the mode of
// the file it replaces) and renamed into place once complete, but never over a
// file someone else made or put there meanwhile; a terminal, pipe or character
// device is written in place; nothing else is ever replaced or written.
// Messages name the path as the user gave it. One file per platform
// (output_posix.cpp, output_win32.cpp).
#pragma once

#include <algorithm>
#include <string>

namespace quillarn::tools {

// path with temp_suffix added, the name shortened first where needed so that
// it stays within the longest name a directory holds.
inline std::string temporary_name(const std::string& path, const std::string& temp_suffix) {
  constexpr std::size_t kNameMax = 255;
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\:");
#else
  const std::size_t slash = path.rfind('/');
#endif
  const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t room = kNameMax > temp_suffix.size() ? kNameMax - temp_suffix.size() : 0;
  return path.substr(0, leaf + std::min(room, path.size() - leaf)) + temp_suffix;
}

class OutputFile {
 public:
  // temp_suffix: what the temporary name adds to the path (".partial-PID").
  OutputFile(std::string path, std::string temp_suffix);
  ~OutputFile(); // removes the temporary file unless committed, if it is still ours
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes ready to write; false with why.
  bool open(std::string& why);
  // Writes in place to standard output instead (path ""); false with why.
  bool open_standard_output(std::string& why);
  // false with why: the system refused (a full disk, a reader gone, the file
  // size limit), or a stop was asked for and what is written in place found no
  // room for a second.
  bool write(const std::string& bytes, std::string& why);
  // Puts the file in place (or finishes writing in place); false with why.
  bool commit(std::string& why);
  // Whether the output is written in place (a terminal, pipe or device).
  bool in_place() const { return in_place_; }
  const std::string& temp_path() const { return temp_; }

 private:
  std::string path_, temp_;
  bool in_place_ = false;
  bool made_ = false; // the temporary file exists and is ours
  struct Impl;
  Impl* impl_;
};

} // namespace quillarn::tools
