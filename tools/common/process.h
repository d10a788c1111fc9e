// What a tool asks of its own process: whether a stream is a terminal, and a
// stop request (Ctrl-C, a signal, the console closing) turned into a flag.
// One backend per platform (process_posix.cpp, process_win32.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quillarn::tools {

// Whether a tool's stream is a terminal (not a pipe or a file).
bool is_terminal(std::FILE* stream);

// Ctrl-C, SIGTERM and SIGHUP (natively), closing the console (Windows) set a flag instead
// of ending the process, so a tool can remove what it created before it exits.
// Under Wine a SIGTERM ends the process at once, unseen: wine-run turns it into
// a Ctrl-C.
void catch_stop_requests();
bool stop_requested();

// A write to a pipe whose reader left (SIGPIPE) or past the file size limit
// (SIGXFSZ) fails with its error (EPIPE, EFBIG) instead of ending the process
// unseen. Nothing to do on Windows.
void write_failures_as_errors();

// The login name of a user id, for messages; empty where it is unknown (and on
// Windows, whose users are not numbered so).
std::string user_name(std::uint32_t uid);

} // namespace quillarn::tools
