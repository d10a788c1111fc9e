#include "record/output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process.h"
#include "common/text.h"

namespace quillarn::tools {

namespace {
constexpr std::size_t kPathLimit = 4096; // a path is shown whole, only made safe
std::string shown(const std::string& path) { return quote(path, kPathLimit); }
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string group_name(gid_t gid) {
  if (const struct group* g = ::getgrgid(gid)) return quote(g->gr_name, 64);
  return std::to_string(gid);
}

// Gives the file just made, still empty and readable by its owner only, what
// the file it replaces has: its owner where we may (root), its group, its
// ACL where the file system keeps them, and last its mode. Nobody the old file
// kept out can have opened the new one meanwhile. "" when done, else why not.
std::string take_on_access(int fd, const std::string& path, const struct stat& old) {
  const uid_t owner = ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
  if (::fchown(fd, owner, old.st_gid) != 0)
    return "cannot give it the group " + group_name(old.st_gid) + " of the file it replaces: " + std::strerror(errno);
  // The old file's ACL (one equal to its mode where it has no other entries)
  // replaces whatever the new one took from the directory's default ACL.
  if (acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS)) {
    const int set = ::acl_set_fd(fd, acl);
    const int e = errno;
    ::acl_free(acl);
    if (set != 0 && e != ENOTSUP) return std::string("cannot give it the ACL of the file it replaces: ") + std::strerror(e);
  } else if (errno != ENOTSUP) {
    return std::string("cannot read the ACL of the file it replaces: ") + std::strerror(errno);
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0)
    return std::string("cannot give it the mode of the file it replaces: ") + std::strerror(errno);
  return "";
}

// A pipe or terminal written in place is waited for while its reader is slow,
// a tick at a time; once a stop is asked for, for a second at most, so that a
// reader that takes nothing cannot hold the recorder.
constexpr int kStopTickMs = 100;
constexpr int kStopGraceMs = 1000;
// At most what a pipe takes at once when it says it has room: the write then
// never blocks past the next look at the stop flag.
constexpr std::size_t kPipeChunk = PIPE_BUF;
} // namespace


struct OutputFile::Impl {
  int fd = -1;
  struct stat made {};   // the temporary file as created
  bool existed = false;  // a file stood at the name when we began
  struct stat target {}; // that file
};

OutputFile::OutputFile(std::string path, std::string temp_suffix)
    : path_(std::move(path)), temp_(temporary_name(path_, temp_suffix)), impl_(new Impl) {}

OutputFile::~OutputFile() {
  if (made_) {
    // Only while the name still names the file made: never someone else's.
    struct stat now {};
    if (::lstat(temp_.c_str(), &now) == 0 && same_file(now, impl_->made)) ::unlink(temp_.c_str());
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
  delete impl_;
}

bool OutputFile::open(std::string& why) {
  struct stat st {};
  const bool exists = ::lstat(path_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    why = "cannot write " + shown(path_) + ": " + std::strerror(errno);
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    why = "--out " + shown(path_) + " is a directory";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A link, a terminal, a pipe or a character device: written in place,
    // never replaced. A block device holds a file system: never written,
    // not even opened.
    struct stat target {}, out {};
    if (::stat(path_.c_str(), &target) == 0 && S_ISBLK(target.st_mode)) {
      why = "--out " + shown(path_) + " is a block device" + (S_ISLNK(st.st_mode) ? " behind a link" : "") + ": left alone";
      return false;
    }
    // Not blocking: a FIFO nobody reads (ENXIO) is refused within a second,
    // the time a reader started just before (`cat FIFO &`) takes to open it.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    for (int wait = 0; fd < 0 && errno == ENXIO && S_ISFIFO(target.st_mode) && wait < 100; ++wait) {
      ::usleep(10000);
      fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0 || ::fstat(fd, &target) != 0) {
      const int e = errno;
      why = "cannot write " + shown(path_) + ": " +
            (e == ENXIO && S_ISFIFO(target.st_mode) ? std::string("nobody reads that FIFO") : std::strerror(e));
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (S_ISREG(target.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, target)) {
      ::close(fd); // a name of standard output (/dev/stdout): write there, where it stands
      impl_->fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    } else if (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode)) {
      impl_->fd = fd;
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); // a slow reader is waited for
    } else {
      ::close(fd);
      why = "--out " + shown(path_) + " is a link to a " +
            (S_ISDIR(target.st_mode) ? "directory" : S_ISREG(target.st_mode) ? "file" : S_ISBLK(target.st_mode) ? "block device" : "special file") +
            ": left alone; give the name of the file itself";
      return false;
    }
    in_place_ = true;
    return impl_->fd >= 0 || (why = "cannot write " + shown(path_) + ": " + std::strerror(errno), false);
  }
  impl_->existed = exists;
  impl_->target = st;
  // A new name gets what the umask gives; a replacement starts readable by
  // its owner only, and takes the old file's group, ACL and mode before its
  // first byte (no umask can widen 0600).
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
  if (fd < 0) {
    const int e = errno;
    why = "cannot write " + shown(path_) + ": " +
          (e == EEXIST ? "its temporary name " + shown(temp_) + " is taken by something not ours: left alone"
                       : std::string(std::strerror(e)));
    return false;
  }
  impl_->fd = fd;
  made_ = ::fstat(fd, &impl_->made) == 0;
  // The file it replaces keeps who may read it (a private recording stays private).
  if (const std::string refused = exists ? take_on_access(fd, path_, st) : ""; !refused.empty()) {
    why = "cannot write " + shown(path_) + ": " + refused;
    return false;
  }
  return true;
}

bool OutputFile::open_standard_output(std::string& why) {
  impl_->fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (impl_->fd < 0) {
    why = std::string("cannot write the scenario to standard output: ") + std::strerror(errno);
    return false;
  }
  in_place_ = true;
  return true;
}

namespace {
std::string write_error(int e) {
  switch (e) {
    case EPIPE: return "its reader went away (" + std::string(std::strerror(e)) + ")";
    case EFBIG: return std::string(std::strerror(e)) + " (the file size limit, ulimit -f)";
    default: return std::strerror(e);
  }
}
} // namespace

bool OutputFile::write(const std::string& bytes, std::string& why) {
  const std::string where = path_.empty() ? std::string("standard output") : shown(path_);
  int waited_stopped = 0; // ticks without room since a stop was asked for
  for (std::size_t done = 0; done < bytes.size();) {
    std::size_t chunk = bytes.size() - done;
    if (in_place_) {
      pollfd p{impl_->fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kStopTickMs);
      if (ready < 0 && errno != EINTR) {
        why = "cannot write " + where + ": " + write_error(errno);
        return false;
      }
      if (ready <= 0) {
        if (stop_requested() && ++waited_stopped * kStopTickMs >= kStopGraceMs) {
          why = "cannot write " + where + ": stopped while its reader took nothing";
          return false;
        }
        continue;
      }
      chunk = std::min(chunk, kPipeChunk);
    }
    const ssize_t n = ::write(impl_->fd, bytes.data() + done, chunk);
    // A stop request, or no room after all: the next look decides.
    if (n < 0 && (errno == EINTR || (in_place_ && errno == EAGAIN))) continue;
    if (n <= 0) {
      why = "cannot write " + where + ": " + write_error(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
    waited_stopped = 0;
  }
  return true;
}

bool OutputFile::commit(std::string& why) {
  const int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) {
    why = "cannot write " + shown(path_) + ": " + std::strerror(errno);
    return false;
  }
  if (in_place_) return true;
  // The temporary name must still be ours, and the target still a file or missing.
  struct stat now {}, target {};
  if (::lstat(temp_.c_str(), &now) != 0 || !same_file(now, impl_->made)) {
    why = "cannot write " + shown(path_) + ": its temporary file " + shown(temp_) + " was replaced while recording";
    made_ = false;
    return false;
  }
  // Never over something someone else put at the name meanwhile: the name
  // missing at the start must still be missing (the rename refuses to replace),
  // a file there at the start must be the same file. The recording then stays
  // in its temporary file, and the message says where.
  const std::string kept = "; the recording is kept in " + shown(temp_);
  const bool now_there = ::lstat(path_.c_str(), &target) == 0;
  if (now_there && !S_ISREG(target.st_mode)) {
    why = "cannot write " + shown(path_) + ": it is no longer a file: left alone" + kept;
    made_ = false;
    return false;
  }
  if (impl_->existed && now_there && !same_file(target, impl_->target)) {
    why = "cannot write " + shown(path_) + ": another file was put there while recording: left alone" + kept;
    made_ = false;
    return false;
  }
  int renamed = impl_->existed ? ::rename(temp_.c_str(), path_.c_str())
                               : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && !impl_->existed && errno == EINVAL) {
    // A file system without the no-replace rename: a hard link refuses to replace too.
    renamed = ::link(temp_.c_str(), path_.c_str());
    if (renamed == 0) ::unlink(temp_.c_str());
  }
  if (renamed != 0) {
    const int e = errno;
    why = "cannot write " + shown(path_) + ": " +
          (e == EEXIST ? std::string("a file was made there while recording: left alone") : std::strerror(e)) + kept;
    made_ = false;
    return false;
  }
  made_ = false;
  return true;
}

} // namespace quillarn::tools
