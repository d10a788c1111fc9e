#include "common/log_limit.h"

namespace quillarn::tools {

namespace {
const char* const kWhat[] = {"ignored attach messages", "repeated attach messages", "malformed records",
                             "clients retired"};
} // namespace

LogLimit::Window& LogLimit::window(LogKind kind, Clock::time_point now) {
  Window& w = windows_[static_cast<unsigned>(kind)];
  if (w.written == 0 || now - w.start >= kWindow) {
    say_held(kind, w);
    w = Window{now, 0, 0};
  }
  return w;
}

void LogLimit::say_held(LogKind kind, Window& w) {
  if (w.held == 0) return;
  log_("and " + std::to_string(w.held) + " more " + kWhat[static_cast<unsigned>(kind)] + " in the last second");
  w.held = 0;
}

void LogLimit::flush(Clock::time_point now) {
  for (unsigned k = 0; k < windows_.size(); ++k)
    if (windows_[k].held != 0 && now - windows_[k].start >= kWindow) say_held(static_cast<LogKind>(k), windows_[k]);
}

void LogLimit::flush_all() {
  for (unsigned k = 0; k < windows_.size(); ++k) say_held(static_cast<LogKind>(k), windows_[k]);
}

} // namespace quillarn::tools
