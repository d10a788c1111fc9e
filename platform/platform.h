// What a platform backend provides to the library: the handful of window,
// mapping and timing services it uses, shaped after their Windows calls. The
// build links exactly one backend (win32.cpp or posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::platform {

using Handle = std::uintptr_t;    // mapping handle; 0 means none
using Window = std::uintptr_t;    // window; 0 means not found
using MessageId = std::uint32_t;

// Same number for the same name in every process; 0 on failure.
MessageId register_window_message(const wchar_t* name);

// The top-level window with this exact title, or 0.
Window find_window(const wchar_t* title);

// Queues the message without waiting; true once it was queued, false when it
// could not be.
bool post_message(Window window, MessageId message, std::uintptr_t wparam, std::intptr_t lparam);

// Lets go of a window found by find_window (nothing to do on Windows).
void release_window(Window window);

// Opens the named mapping for full access; 0 if it cannot be opened.
Handle open_file_mapping(const wchar_t* name);

// Maps the whole mapping for writing; null if it cannot be mapped. Reports the
// number of bytes that may be touched from the base.
void* map_view_of_file(Handle mapping, std::size_t* view_bytes);

// Failures of these two are silent, as with bad arguments on Windows.
void unmap_view_of_file(void* base);
void close_handle(Handle handle);

// Modal box with an OK button and no owner; returns once it is closed.
void message_box(const wchar_t* text, const wchar_t* caption);

void sleep_ms(std::uint32_t milliseconds);

} // namespace quillarn::platform
