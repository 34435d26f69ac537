#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/error.h"

namespace marvok {
namespace {

constexpr size_t kFlushAt = size_t{1} << 20;

// The resolved path of `p`: of the file when it exists, else of its
// directory followed by its last part; `p` itself when neither resolves.
std::string resolved(const std::string& p) {
  if (char* r = ::realpath(p.c_str(), nullptr)) {
    std::string out(r);
    std::free(r);
    return out;
  }
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  if (char* r = ::realpath(dir.c_str(), nullptr)) {
    std::string out(r);
    std::free(r);
    return out == "/" ? out + leaf : out + "/" + leaf;
  }
  return p;
}

// Writes all of `bytes` to `fd`, retrying after signals.
void write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, name);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Appends the whole content of the file `name` to `out`.
void read_all(const std::string& name, std::string& out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, name);
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw OsError(err, name);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

AtomicFile::AtomicFile(std::string target, bool keep) : target_(std::move(target)) {
  struct stat st;
  existed_ = ::lstat(target_.c_str(), &st) == 0;
  int probe = ::open(target_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (probe < 0) throw OsError(errno, target_);
  ::close(probe);
  real_ = resolved(target_);
  if (::stat(real_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  size_t slash = real_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : real_.substr(0, slash);
  std::string base = slash == std::string::npos ? real_ : real_.substr(slash + 1);
  if (dir.empty()) dir = "/";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "/." + base + "." + std::to_string(::getpid()) + "." +
                       std::to_string(attempt) + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(name);
      (void)::fchmod(fd_, st.st_mode & 07777);  // as the target; best effort
      break;
    }
    if (errno != EEXIST) break;  // no new file here: the target is written in place
  }
  if (keep) {
    std::string old;
    read_all(real_, old);
    write(old);
  }
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (!existed_ && !real_.empty()) ::unlink(real_.c_str());  // the empty file made by the probe
}

void AtomicFile::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (fd_ >= 0 && buffer_.size() >= kFlushAt) flush();
}

void AtomicFile::flush() {
  write_all(fd_, buffer_, temp_);
  buffer_.clear();
}

void AtomicFile::commit() {
  if (fd_ >= 0) {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw OsError(errno, temp_);
    if (::rename(temp_.c_str(), real_.c_str()) != 0) throw OsError(errno, target_);
  } else {
    int fd = ::open(real_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw OsError(errno, target_);
    try {
      write_all(fd, buffer_, target_);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw OsError(errno, target_);
  }
  buffer_.clear();
  committed_ = true;
}

bool same_file(const std::string& a, const std::string& b) {
  if (resolved(a) == resolved(b)) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace marvok
