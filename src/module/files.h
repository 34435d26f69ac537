// Files opened with the interpreter's own `open` (so names, path objects,
// encodings and errors are the interpreter's), closed on every path, and
// written whole or not at all.
#pragma once
#include "module/helpers.h"

namespace marvok::py {

// The interpreter's `open` takes an integer as a file descriptor; a file
// name never is one: TypeError.
void refuse_descriptor(PyObject* name);

// open(name) or open(name, mode).
Ref open_file(PyObject* name, const char* mode);

// Closes a file on scope exit, keeping a pending exception; `close()`
// closes it on the success path and reports a failure to close.
class FileGuard {
 public:
  explicit FileGuard(Ref f) : f_(std::move(f)) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard();
  PyObject* get() const { return f_.get(); }
  void close();

 private:
  Ref f_;
};

// A file written whole or not at all: the content goes into a new file
// beside the target, opened with `mode` ("b" for bytes, "" for text in the
// interpreter's default encoding), which replaces the target once
// complete; nothing is left behind on an error. The target is opened for
// appending first, so a name that cannot be written fails at once; where
// no file can be made beside it, the target is written directly.
class AtomicFile {
 public:
  AtomicFile(PyObject* name, bool binary);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Calls write(open file), then puts the file in the target's place.
  template <class Write>
  void commit(Write&& write) {
    if (tmp_file_) {
      write(tmp_file_.get());
      Ref f = std::move(tmp_file_);
      call_method(f.get(), "close");
      call_method(os_.get(), "replace", tmp_name_.get(), real_.get());
      tmp_name_ = Ref();
    } else {
      FileGuard f(open_file(path_.get(), binary_ ? "wb" : "w"));
      write(f.get());
      f.close();
    }
    committed_ = true;
  }

 private:
  Ref os_, path_, real_, tmp_name_, tmp_file_;
  bool binary_;
  bool existed_ = true;
  bool committed_ = false;
};

}  // namespace marvok::py
