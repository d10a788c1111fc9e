#include "common/process.h"

#include <atomic>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>

namespace quillarn::tools {

bool is_terminal(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

namespace {
std::atomic<bool> stop_flag{false};
BOOL WINAPI on_console_event(DWORD event) {
  stop_flag.store(true);
  // After a close, log-off or shut-down event returns, the system ends the
  // process: hold it here while the tool winds down (the system allows some
  // five seconds); the tool's own exit ends this thread.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
  return TRUE; // handled: the tool winds down by itself
}
} // namespace

void catch_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return stop_flag.load(); }

void write_failures_as_errors() {}

std::string user_name(std::uint32_t) { return {}; }

} // namespace quillarn::tools
