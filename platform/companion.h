// The companion's side of the rendezvous: the window that receives the
// registered message and the named block. Used by the tests and the tools, never
// by the library itself. One backend per platform, like platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace quillarn::platform {

struct Message {
  MessageId id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// A window with this exact title whose registered messages can be received.
class CompanionWindow {
 public:
  explicit CompanionWindow(const wchar_t* title);
  ~CompanionWindow();
  CompanionWindow(const CompanionWindow&) = delete;
  CompanionWindow& operator=(const CompanionWindow&) = delete;

  bool ok() const;
  // Waits up to timeout_ms for the next message; false if none came.
  bool receive(Message& out, std::uint32_t timeout_ms);
  // True once the window was closed from outside (Windows: WM_CLOSE).
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A named block created exclusively, zero-filled, owner-only. Removed (the name
// freed) on destruction.
class CompanionBlock {
 public:
  CompanionBlock(const wchar_t* name, std::size_t bytes);
  ~CompanionBlock();
  CompanionBlock(const CompanionBlock&) = delete;
  CompanionBlock& operator=(const CompanionBlock&) = delete;

  bool ok() const;
  void* base() const;
  std::size_t bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asks the window with this title to close, as its user closing it would (on
// the stand-in: a close message that only the window's owner can send). False
// if there is no such window.
bool close_window(const wchar_t* title);

// Why a named block can or cannot be opened, in the terms a user can act on.
enum class BlockAccess {
  ok,
  missing,            // no block of that name
  namespace_unusable, // the private directory (stand-in) is missing or not private
  wrong_owner,        // it belongs to another user
  wrong_permissions,  // others may read or write it, or it is not a plain block
  denied,             // refused for another reason
};
BlockAccess diagnose_block(const wchar_t* name);

// Ctrl-C (and, natively, SIGTERM) sets a flag instead of ending the process, so
// a tool can remove what it created before it exits.
void catch_stop_requests();
bool stop_requested();

} // namespace quillarn::platform
