// Conversions between Python values and engine values.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/number.h"
#include "logic/literal.h"
#include "logic/terms.h"
#include "module/helpers.h"

namespace marvok::py {

// Installs the interpreter as the engine's fallback for non-ASCII text; it
// takes the GIL itself, so engine code may ask it without holding the GIL.
void install_text_fallback();

// An argument as the interpreter holds it: a str, or a list of str.
Ref to_py(const logic::Arg& a);
Ref to_py(const logic::ArgList& args);
Ref to_py_list(const std::vector<std::string>& texts);

// An argument from a Python value: a str, or a list of str (a sub-list).
// Returns false for any other value.
bool from_py(PyObject* obj, logic::Arg* out);

// The texts of a list, tuple, set or frozenset (of exactly these types)
// whose items are all exact str, in iteration order; none for any other
// container. The views stay valid while `keep` (the container's items) lives.
std::optional<std::vector<std::string_view>> exact_texts(PyObject* container, Ref* keep);

// The ConstantList as the engine's membership test: a hash set when the
// container holds only texts, else the interpreter's own `in`.
std::unique_ptr<logic::Constants> constants_from(PyObject* container);

// Whether the membership test runs without the interpreter (a hash set of
// texts), so engine work that uses it may release the GIL.
bool native(const logic::Constants& constants);

// The texts of an iterable, each checked to be a str (else the
// interpreter's AttributeError for `method`, as the parser would raise it).
std::vector<std::string_view> texts_of(PyObject* iterable, std::vector<Ref>* keep,
                                       const char* method);

// The items of an object that exposes a contiguous buffer of at most one
// dimension of native int64 items (format "q" or "l") or float64 items
// ("d"); false, with `out` untouched, for any other object.
bool read_buffer(PyObject* obj, std::vector<int64_t>* out);
bool read_buffer(PyObject* obj, std::vector<double>* out);

// A caller's number: an exact int or bool read natively (or the side on
// which it overflows), an exact float, else a value that the interpreter
// compares (`obj` must outlive the Number).
Number number_of(PyObject* obj);

// The interpreter's `open` takes an integer as a file descriptor; a file
// name never is one: TypeError for it.
void refuse_descriptor(PyObject* name);

// The file `name` opened with the interpreter's io.open (text mode when
// `mode` is null), so names, path objects and errors are the interpreter's.
Ref open_file(PyObject* name, const char* mode = nullptr);

// Closes a file on scope exit, keeping a pending exception; `close()`
// closes it on the success path and reports a failure to close. A thread
// that the interpreter ends meanwhile leaves the file as it is.
class FileGuard {
 public:
  explicit FileGuard(Ref f) : f_(std::move(f)), held_(attached_state()) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard();
  PyObject* get() const { return f_.get(); }
  void close();

 private:
  Ref f_;
  PyThreadState* held_;  // the thread state the GIL was held with
};

// The whole text of a file, read as the interpreter's open() reads it
// (default encoding, universal line ends), without a byte-order mark at
// its start; TypeError when it reads as anything but text.
Ref read_text(PyObject* name);

// When the pending exception is a UnicodeDecodeError from reading the text
// file `name`, raises it again (same type) naming the file and, for a
// regular file, the line of the file's first byte that does not decode,
// its position then counted in the whole file; returns, leaving the
// exception as it is, otherwise.
void place_decode_error(PyObject* name);

// The result of `read`, which reads the text file `name`: a
// UnicodeDecodeError it raises names the file and the line
// (place_decode_error).
template <class Read>
decltype(auto) reading_text(PyObject* name, Read&& read) {
  try {
    return read();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kHost) place_decode_error(name);
    throw;
  }
}

// A str without the byte-order mark (U+FEFF) at its start, if it has one.
Ref without_mark(PyObject* text);

// A file name (text or path object) as the bytes the operating system takes.
std::string path_of(PyObject* name);

// Bytes in the interpreter's default encoding for text files, or none when
// that encoding is UTF-8 (the engine's own).
std::function<std::string(std::string_view)> file_encoder();

}  // namespace marvok::py
