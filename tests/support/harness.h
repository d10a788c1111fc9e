// What the tests need from the machine beyond the library itself. One file per
// platform implements it (harness_posix.cpp, harness_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quillarn.h"

namespace quillarn::test {

// The built library, loaded by name at run time as hosts load it.
struct Library {
  QuillarnFZPO FZPO;
  QuillarnProcessing Processing;
  QuillarnCVO CVO;
  QuillarnFW FW;
};
const Library& library();

// A private namespace for named objects, so tests never meet another run's
// companion. Natively a fresh runtime directory; on Windows the build's own
// wineserver already isolates, so nothing to do.
class IsolatedNamespace {
 public:
  IsolatedNamespace();
  ~IsolatedNamespace();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Every message box raised while it lives, as "CAPTION: TEXT", in order. On
// Windows it presses OK on each box after hold_ms, and records when it did.
class BoxWatcher {
 public:
  explicit BoxWatcher(unsigned hold_ms = 0);
  ~BoxWatcher();
  // Waits up to timeout_ms for at least n boxes.
  std::vector<std::string> wait_for(std::size_t n, unsigned timeout_ms = 5000);
  std::chrono::steady_clock::time_point last_closed() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Whether the address lies in mapped memory of this process.
bool is_mapped(const void* address);
// Whether the handle value (as H passes it) names an open handle of this process.
bool handle_open(std::uint64_t handle);

// Open handles (descriptors) of this process, and views of a block mapped into it.
std::size_t open_handles();
std::size_t mapped_views();

// Ten writable int32 that end exactly where inaccessible memory begins, so
// reading an eleventh element faults.
std::int32_t* ten_before_guard_page();

// Runs this test executable again with the given arguments; returns its exit
// status and puts its standard output in out.
int run_self(const std::vector<std::string>& args, std::string& out);
std::string& self_path();

} // namespace quillarn::test
