// Files written whole or not at all, on plain paths (bytes as the operating
// system takes them).
#pragma once
#include <string>
#include <string_view>

namespace marvok {

// A file whose new content goes to a fresh file beside it and replaces it on
// commit(), so a failure before commit() leaves the target as it was, and a
// new name stays absent until its content is complete. A name that cannot
// be written fails at construction, before anything else is done: an
// existing target is opened for appending, and for a new name the fresh
// file is made beside it (through a dangling link, beside the link's end).
// Where no file can be made beside an existing target (a directory without
// write permission) or the target is not a regular file (a device, a pipe),
// the content is kept in memory and written to the target itself on
// commit().
class AtomicFile {
 public:
  // `keep` starts the new content with the target's present bytes (an
  // append that is still whole or nothing).
  explicit AtomicFile(std::string target, bool keep = false);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the new file unless committed.
  ~AtomicFile();

  // Appends bytes to the new content.
  void write(std::string_view bytes);
  // Writes out what is buffered and puts the new content in place.
  void commit();
  // The target as given.
  const std::string& target() const { return target_; }
  // The path of the new file beside the target; empty when writing in place.
  const std::string& temp_path() const { return temp_; }
  // The open descriptor of the new file, for a writer of its own (after what
  // write() buffered is flushed); -1 when the content is kept in memory.
  int fd() {
    if (fd_ >= 0) flush();
    return fd_;
  }

 private:
  void flush();

  std::string target_, real_, temp_;
  std::string buffer_;
  int fd_ = -1;
  bool existed_ = true;
  bool committed_ = false;
};

// True when the two paths name one file: the same resolved path, or the same
// device and inode when both exist.
bool same_file(const std::string& a, const std::string& b);

}  // namespace marvok
