#include "record/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace quillarn::tools {

namespace {
constexpr std::size_t kPathLimit = 4096; // a path is shown whole, only made safe
std::string shown(const std::string& path) { return quote(path, kPathLimit); }
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
} // namespace

struct OutputFile::Impl {
  int fd = -1;
  struct stat made {}; // the temporary file as created
};

OutputFile::OutputFile(std::string path, std::string temp_suffix)
    : path_(std::move(path)), temp_(path_ + temp_suffix), impl_(new Impl) {}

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
    // A link, a terminal, a pipe or a device: written in place, never replaced.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat target {}, out {};
    if (fd < 0 || ::fstat(fd, &target) != 0) {
      why = "cannot write " + shown(path_) + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (S_ISREG(target.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, target)) {
      ::close(fd); // a name of standard output (/dev/stdout): write there, where it stands
      impl_->fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    } else if (S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)) {
      ::close(fd);
      why = "--out " + shown(path_) + " is a link to a " + (S_ISDIR(target.st_mode) ? "directory" : "file") +
            ": left alone; give the name of the file itself";
      return false;
    } else {
      impl_->fd = fd;
    }
    in_place_ = true;
    return impl_->fd >= 0 || (why = "cannot write " + shown(path_) + ": " + std::strerror(errno), false);
  }
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    why = "cannot write " + shown(path_) + ": " +
          (e == EEXIST ? "its temporary name " + shown(temp_) + " is taken by something not ours: left alone"
                       : std::string(std::strerror(e)));
    return false;
  }
  impl_->fd = fd;
  made_ = ::fstat(fd, &impl_->made) == 0;
  return true;
}

bool OutputFile::write(const std::string& bytes, std::string& why) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(impl_->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot write " + shown(path_) + ": " + std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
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
  if (::lstat(path_.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    why = "cannot write " + shown(path_) + ": it is no longer a file: left alone";
    return false;
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    why = "cannot write " + shown(path_) + ": " + std::strerror(errno);
    return false;
  }
  made_ = false;
  return true;
}

} // namespace quillarn::tools
