// What the tests need from the machine beyond the library itself. One file per
// platform implements it (harness_posix.cpp, harness_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quillarn.h"
#include "loader/loader.h"
#include "platform/platform.h"

namespace quillarn::test {

// The built library, loaded by name at run time as hosts load it.
using Library = loader::Library;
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
  // Whether a box holds the call that shows it until it is closed (Windows);
  // the stand-in's boxes are lines on standard error, closed by nobody.
  static bool modal();
  // When the watcher last pressed OK; only where boxes are modal.
  std::chrono::steady_clock::time_point last_closed() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The bytes a writable view of the named block spans, as the library would map
// it; 0 if it cannot be mapped for writing.
inline std::size_t writable_view_bytes(const wchar_t* name) {
  const platform::Handle h = platform::open_file_mapping(name);
  std::size_t bytes = 0;
  void* view = h != 0 ? platform::map_view_of_file(h, &bytes) : nullptr;
  if (view != nullptr) platform::unmap_view_of_file(view);
  if (h != 0) platform::close_handle(h);
  return view != nullptr ? bytes : 0;
}

// A companion window that is found but refuses every message posted to it, as
// Windows refuses a post from a host to an elevated companion. Natively an
// endpoint whose queue is full; on Windows a real window, with the library's
// import of PostMessageW failing with access denied while the object lives.
class RefusingWindow {
 public:
  RefusingWindow();
  ~RefusingWindow();
  RefusingWindow(const RefusingWindow&) = delete;
  RefusingWindow& operator=(const RefusingWindow&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// Whether the address lies in mapped memory of this process.
bool is_mapped(const void* address);
// Whether the handle value (as H passes it) names an open handle of this process.
bool handle_open(std::uint64_t handle);

// The value the next handle (descriptor) opened by this process will get: freed
// values are handed out again, lowest first. A call that leaves a handle open
// leaves this value taken.
std::uint64_t next_handle();
// How many handles (descriptors) this process holds open right now.
std::size_t open_handles();
// The number of views of a block mapped into this process.
std::size_t mapped_views();

// Ten writable int32 that end exactly where inaccessible memory begins, so
// reading an eleventh element faults.
std::int32_t* ten_before_guard_page();

// A page of this process's own memory holding a copy of `n` words at its start,
// then made read-only: a write, or any read-modify-write, there faults.
std::int32_t* read_only_copy(const std::int32_t* words, std::size_t n);

// The CPUs this process may run on (its affinity), at least 1.
unsigned usable_cores();

// This test executable run again with other arguments, as a separate process.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for the exit; returns its status, with its standard output in out.
  int wait(std::string& out);
  // Ends it at once, as a crash would.
  void kill();

 private:
  struct Impl;
  Impl* impl_;
};
inline int run_self(const std::vector<std::string>& args, std::string& out) { return Child(args).wait(out); }
std::string& self_path();

// Per-process set-up before any test runs.
void init_process();

// A test file can add a role of its own for run_self: when the executable's
// first argument is `flag`, main runs the role instead of the tests.
using Role = int (*)(int argc, char** argv);
bool add_role(const char* flag, Role role);
Role find_role(const char* flag);

} // namespace quillarn::test
