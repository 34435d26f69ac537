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

// The path that the chain of symbolic links at `p` ends in (`p` itself
// when it is no link); a relative link text is taken from the link's
// directory.
std::string link_end(std::string p) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string text(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
    if (n <= 0) return p;
    text.resize(static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    p = text[0] == '/' || slash == std::string::npos ? text : p.substr(0, slash + 1) + text;
  }
  return p;
}

// A fresh file made beside the resolved path `real` under a hidden name,
// and the errno of the last attempt when none could be made (EEXIST when
// every name was taken).
struct Beside {
  int fd = -1;
  std::string name;
  int err = 0;
};

// Makes the fresh file of Beside, with the mode a new file gets; its name
// is cut at a character boundary to stay within NAME_MAX.
Beside make_beside(const std::string& real) {
  size_t slash = real.rfind('/');
  std::string dir = slash == std::string::npos ? "." : real.substr(0, slash);
  std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
  if (dir.empty()) dir = "/";
  Beside out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
    size_t room = NAME_MAX - 1 - tail.size();
    size_t keep = base.size();
    if (keep > room) {
      keep = room;
      while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string name = dir + "/." + base.substr(0, keep) + tail;
    out.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd >= 0) {
      out.name = std::move(name);
      out.err = 0;
      return out;
    }
    out.err = errno;
    if (out.err != EEXIST) break;
  }
  return out;
}

}  // namespace

AtomicFile::AtomicFile(std::string target, bool keep) : target_(std::move(target)) {
  struct stat st;
  if (::stat(target_.c_str(), &st) != 0) {
    // A new name: nothing is made under it before commit(); the new file
    // beside it shows whether it can be made.
    if (errno != ENOENT) throw OsError(errno, target_);
    existed_ = false;
    if (target_.empty()) throw OsError(ENOENT, target_);
    if (target_.back() == '/') throw OsError(EISDIR, target_);  // as open() would
    real_ = resolved(link_end(target_));
    Beside fresh = make_beside(real_);
    if (fresh.err != 0 && fresh.err != EEXIST) throw OsError(fresh.err, target_);
    fd_ = fresh.fd;
    temp_ = std::move(fresh.name);
    return;
  }
  int probe = ::open(target_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (probe < 0) throw OsError(errno, target_);
  ::close(probe);
  real_ = resolved(target_);
  if (!S_ISREG(st.st_mode)) return;
  Beside fresh = make_beside(real_);
  if (fresh.fd >= 0) {  // else no new file here: the target is written in place
    fd_ = fresh.fd;
    temp_ = std::move(fresh.name);
    (void)::fchmod(fd_, st.st_mode & 07777);  // as the target; best effort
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
    int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (existed_ ? 0 : O_CREAT);
    int fd = ::open(real_.c_str(), flags, 0666);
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
