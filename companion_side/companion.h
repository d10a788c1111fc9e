// The companion's side of the rendezvous: the window that receives the
// registered message and the named block, made, served and diagnosed. Used by
// the tools, the tests and the benchmarks, never linked into the library. One
// backend per platform (win32.cpp, posix.cpp), like platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillarn::companion_side {

using platform::MessageId;

struct Message {
  MessageId id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// What kept a window or a block from being made, where a user can do something
// about it; the tools name the remedy (tools/common/advice.h).
enum class Shortfall {
  none,
  no_room,           // stand-in: the file system has no room for the block's storage
  left_over_smaller, // Windows: the mapping left over, kept by hosts, is smaller than asked for
  no_display,        // Wine: no X display to make the window on (DISPLAY is not set)
  pipe_pages,        // stand-in: the user's pipes take all the pages the kernel grants one user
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
  // The runs of bytes in the queue that were no message, dropped since the
  // last call (the stand-in: anyone of the user may write to the FIFO; on
  // Windows the system frames each message, so never any).
  std::vector<std::size_t> dropped();
  // Why it could not be made, naming where (empty when ok).
  const std::string& note() const;
  Shortfall shortfall() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a starting companion found at its block's name.
enum class BlockStart {
  created,    // the name was free
  replaced,   // stand-in: objects left by a companion that died, ours and private: removed, made anew
  adopted,    // Windows: the mapping left by a companion that died (hosts still attached keep it): served
  running,    // a live companion holds the name
  refused,    // something there is not ours to touch (no emulator's mark, another user's), or too small to serve
};

// A named block, zero-filled but for the emulator's mark (mark.h), owner-only,
// removed (the name freed) on destruction. Plain: created exclusively. With
// recover, objects that an emulator which died left behind (its mark, its
// process gone) are taken over as BlockStart says; a block without the mark
// is another program's, and it, anything of another user, or open to others,
// is left alone.
class CompanionBlock {
 public:
  CompanionBlock(const wchar_t* name, std::size_t bytes, bool recover = false);
  ~CompanionBlock();
  CompanionBlock(const CompanionBlock&) = delete;
  CompanionBlock& operator=(const CompanionBlock&) = delete;

  bool ok() const;
  void* base() const;
  std::size_t bytes() const;
  // The bytes a host's view of the block spans: on Windows whole pages, so
  // often more than bytes().
  std::size_t view_bytes() const;
  BlockStart start() const;
  // Why it is not ok, or what was taken over, naming where (empty otherwise).
  const std::string& note() const;
  Shortfall shortfall() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How long a wait for a lock on the named objects may last (the stand-in's
// runtime directory, held by a starting or stopping companion for a moment):
// at most limit_ms, and given up as soon as stop() is true. waiting, if set, is
// told once what is waited for and who holds it, when the lock is not free at
// once. Process-wide: a tool sets it from its own time limit and stop request.
struct LockWait {
  std::uint32_t limit_ms = 5000;
  bool (*stop)() = nullptr;
  void (*waiting)(const std::string& what) = nullptr;
};
void set_lock_wait(const LockWait& wait);

// A name as plain printable ASCII, for messages.
inline std::string name_for_messages(const wchar_t* name) {
  std::string s;
  for (; *name != L'\0'; ++name) s.push_back(*name > L' ' && *name <= L'~' ? static_cast<char>(*name) : '?');
  return s;
}

// For messages: where the named objects live (stand-in: the runtime
// directory's path; Windows: this session's namespace), and where the block
// and the window of this name are.
std::string named_objects_place();
std::string block_location(const wchar_t* name);
std::string window_location(const wchar_t* name);

// What keeps the named objects' place from being used: the stand-in's runtime
// directory, or a folder on the way to it, that is not the user's alone (none
// on Windows, whose session namespace is the system's).
struct PlaceTrouble {
  enum class Kind {
    none,
    no_home,         // neither XDG_RUNTIME_DIR nor HOME is set
    home_missing,    // path, the home the directory would be made in, does not exist
    others,          // path belongs to another user (owner)
    open_to_others,  // path is ours, but others may write to it (the directory itself: or read it)
    not_a_directory, // path is ours, but no directory
  } kind = Kind::none;
  std::string path;
  bool runtime_dir = false; // path is the runtime directory itself, not a folder on the way
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
};
PlaceTrouble place_trouble();

// The block exists (it can be opened) but no window answers: a companion went
// away without removing it.
bool block_left_over(const wchar_t* name);
// What a starting companion does with such a block: the stand-in removes it
// and makes a new one; on Windows hosts still attached keep the mapping alive,
// and the companion serves it.
enum class LeftOverStart { removed, served };
LeftOverStart left_over_start();
// Who left such a block: an emulator (its mark), an older emulator (no mark,
// but ours, owner-only and laid out as an emulator's; the stand-in only), or
// another program, whose block a starting companion leaves alone.
enum class LeftOverOrigin { emulator, older_emulator, another_program };
LeftOverOrigin left_over_origin(const wchar_t* name);

// Temporary blocks beside the named one whose maker died while starting (the
// stand-in; none on Windows, where a section dies with its last handle): their
// paths and the bytes they hold. The next companion to start removes them.
struct LeftOverTemporaries {
  std::vector<std::string> paths;
  unsigned long long bytes = 0;
  std::string unknown; // why they could not be looked for (a lock not had in time)
};
LeftOverTemporaries left_over_temporaries(const wchar_t* name);

// The block's storage: its size, the bytes with storage behind them and the
// bytes free where it lives. On the stand-in a sparse block file on a file
// system with too little room left has pages that end a host touching them
// (SIGBUS); a section backed by the paging file is committed whole when made.
struct BlockStorage {
  bool known = false;
  unsigned long long size = 0, backed = 0, free_bytes = 0;
  bool short_of_room() const { return known && backed < size && size - backed > free_bytes; }
};
BlockStorage block_storage(const wchar_t* name);

// What asking the companion's window to close met. Only an emulator's window
// (its own class, this title) is asked; a window of another class with the
// title is another program's and is left alone.
struct CloseRequest {
  enum class Outcome {
    asked,   // the emulator's window was asked to close
    none,    // no window with the title
    foreign, // only windows of another class have the title
    refused, // the system refused the request (error says why)
  } outcome = Outcome::none;
  std::uint32_t process = 0;  // the window's process (foreign, refused, asked)
  std::string window_class;   // foreign: its class
  unsigned long error = 0;    // refused
};
// Asks the emulator's window with this title to close, as its user closing it
// would (on the stand-in: a close message that only the window's owner can send).
CloseRequest close_window(const wchar_t* title);

// Why a named block can or cannot be opened, in the terms a user can act on.
enum class BlockAccess {
  ok,
  missing,            // no block of that name
  namespace_unusable, // the private directory (stand-in) is missing or not private
  wrong_owner,        // it belongs to another user
  wrong_permissions,  // others may read or write it, or it is not a plain block
  denied,             // refused for another reason
  denied_by_security, // Windows: the mapping's security refuses us (another user, or a higher elevation)
  read_write_only,    // Windows: the mapping admits reading and writing, not the full access hosts ask for
};
BlockAccess diagnose_block(const wchar_t* name);

// Why a host's message to the companion's window would not arrive, for
// --check. Windows refuses a post to a process of higher integrity (an elevated
// companion, a host that is not); the stand-in has no such refusal.
struct TitledWindow {
  std::uint32_t process = 0;
  std::string window_class;
  bool posted_to = false; // the one the library finds and posts to
};
// Every top-level window with this exact title (Windows; the stand-in lists none).
std::vector<TitledWindow> windows_titled(const wchar_t* title);

enum class PostProbe {
  accepted,
  refused_access, // access denied: another integrity level
  refused,        // refused for another reason (error says which)
  not_tried,      // the stand-in: nothing to try without disturbing the companion
};
// Posts a message the window ignores (WM_NULL) to the window the library would post to.
PostProbe probe_post(const wchar_t* title, unsigned long& error);

// The integrity level of the window's process and of this process, as far as
// the system lets them be read (Windows; the stand-in has none). A process may
// not post to a window of a process at a higher level (UIPI) unless that
// window admits the message.
struct Integrity {
  bool known = false;
  std::uint32_t level = 0; // the mandatory label's RID: 0x1000 low, 0x2000 medium, 0x3000 high (elevated), 0x4000 system
  unsigned long error = 0; // why it is not known
};
struct Integrities {
  bool applies = false;       // false where the platform has no integrity levels
  Integrity own;
  bool window_found = false;  // a window of this title, and its process id
  std::uint32_t process = 0;
  bool process_opened = false; // the system let this process look at the window's
  Integrity theirs;            // when process_opened; else error is OpenProcess's
};
Integrities compare_integrity(const wchar_t* title);

} // namespace quillarn::companion_side
