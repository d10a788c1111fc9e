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

} // namespace quillarn::platform
