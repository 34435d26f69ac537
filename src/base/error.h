// Errors raised by the engine. The binding turns each kind into the Python
// exception of the same name, in one place.
#pragma once
#include <stdexcept>
#include <string>

namespace marvok {

enum class ErrorKind {
  kValue,           // ValueError
  kType,            // TypeError
  kIndex,           // IndexError
  kKey,             // KeyError
  kAttribute,       // AttributeError
  kFileNotFound,    // FileNotFoundError
  kOS,              // OSError
  kRuntime,         // RuntimeError
  kNotImplemented,  // NotImplementedError
  kUnboundLocal,    // UnboundLocalError
  kImport,          // ImportError: a part of Marvok's installation cannot be used
  kProlog,          // the Prolog bridge's own error (janus.PrologError): Prolog's message text
  kHost,            // an exception is already pending in the host interpreter
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  // The operating system's error number of a kOS error on a file (0 for none) and the file.
  int os_errno() const { return os_errno_; }
  const std::string& filename() const { return filename_; }

 private:
  friend Error OsError(int err, const std::string& filename);
  ErrorKind kind_;
  int os_errno_ = 0;
  std::string filename_;
};

// A failed operation on the file `filename` with the error number `err`; the binding raises
// the interpreter's OSError subclass for that number (FileNotFoundError, PermissionError, ...).
inline Error OsError(int err, const std::string& filename) {
  Error e(ErrorKind::kOS, filename);
  e.os_errno_ = err;
  e.filename_ = filename;
  return e;
}

// Thrown by host callbacks (the text fallback, the ConstantList test) after the host has set
// its own exception; the binding leaves that exception in place.
inline Error HostError() { return Error(ErrorKind::kHost, "host error"); }

}  // namespace marvok
