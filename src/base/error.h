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
  kProlog,          // the Prolog bridge's own error (janus.PrologError): Prolog's message text
  kHost,            // an exception is already pending in the host interpreter
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Thrown by host callbacks (the text fallback, the ConstantList test) after the host has set
// its own exception; the binding leaves that exception in place.
inline Error HostError() { return Error(ErrorKind::kHost, "host error"); }

}  // namespace marvok
