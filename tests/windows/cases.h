// What every Windows proof program shares: one line per case (pass, fail, or
// "not enforced under Wine: why" where Wine cannot produce what Windows does),
// Wine detected through ntdll rather than guessed, children started with a
// token of their choosing, and files kept for the CI's artifacts.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loader/loader.h"

namespace quillarn::winproof {

// Wine's ntdll exports wine_get_version; Windows' does not. Empty on Windows.
std::string wine_version();
inline bool under_wine() { return !wine_version().empty(); }

// "Windows 10.0.20348" (RtlGetVersion: not shimmed by the manifest), and under Wine its version too.
std::string os_description();

std::string narrow(const std::wstring& w);
std::wstring widen(const std::string& s);
std::wstring self_path();
std::wstring self_dir(); // with a trailing backslash

// The command line of a program that takes no arguments of its own (its child
// roles are handled before): --help prints summary and exits 0; anything else
// is a usage error, one line, exit 2. Returns only when there are no arguments.
void no_arguments(int argc, char** argv, const char* program, const char* summary);

class Report {
 public:
  explicit Report(const char* program);
  void info(const std::string& line); // "# line", context only
  void pass(const std::string& name, const std::string& seen = "");
  void fail(const std::string& name, const std::string& seen);
  // The Windows assertion: holds, a pass; does not hold under Wine and Wine
  // cannot produce it (wine_cannot given), not enforced; otherwise a fail.
  void expect(const std::string& name, bool holds, const std::string& seen, const char* wine_cannot = nullptr);
  int finish(); // the summary line; 1 when any case failed

 private:
  std::string program_;
  int passed_ = 0, failed_ = 0, not_enforced_ = 0;
};

// Loads the library by name (beside this program first), or fails the case "library loads".
bool load_library(quillarn::loader::Library& lib, Report& report);

// Writes text to FILE in $QUILLARN_ARTIFACTS (else the working directory); the path written.
std::string keep_artifact(const std::string& file, const std::string& text);

struct ChildRun {
  bool started = false;
  DWORD error = 0; // why it did not start
  DWORD exit_code = 0;
  bool timed_out = false; // killed after the timeout
  std::string out;        // its standard output, \r removed
};

// Runs exe with args (quoted as the C run-time splits them), its standard output
// captured, under token when one is given (CreateProcessAsUserW), killed after
// timeout_ms. while_running is called every 20 ms with the child's process id.
ChildRun run_child(const std::wstring& exe, const std::vector<std::wstring>& args, HANDLE token, DWORD timeout_ms,
                   const std::function<void(DWORD)>& while_running = {});

// The top-level box captioned "Quillarn" that process pid shows, or null.
HWND find_box(DWORD pid);
std::wstring box_text(HWND box);
void press_ok(HWND box);

} // namespace quillarn::winproof
