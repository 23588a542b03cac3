// How a run ends and how failures are named.
//
// ExitRequest, KeyboardInterrupt and ToolExit are control flow, not errors:
// they derive from nothing, so `catch (const std::exception&)` guards never
// swallow them. Errors the system names by kind carry Python's kind name, so
// messages such as "An exception of type FileNotFoundError occured." come out
// as users expect.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace orvellan::core {

// Ends the whole run with this status; caught by the run wrapper.
struct ExitRequest {
  int code = 0;
};

// Ctrl-C, raised on the main thread at a check point.
struct KeyboardInterrupt {};

// Ends a tool's run early with this status; caught by the tool runner.
struct ToolExit {
  int code = 0;
};

// An error with a Python-style kind name ("ValueError", "FileNotFoundError").
// It carries the place where it was raised (the default argument is taken
// where the error is constructed), which the diagnostic log names.
class PyError : public std::runtime_error {
 public:
  PyError(std::string kind, const std::string& message,
          std::source_location where = std::source_location::current())
      : std::runtime_error(message), kind_(std::move(kind)), where_(where) {}
  const std::string& kind() const { return kind_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string kind_;
  std::source_location where_;
};

#define ORV_PY_ERROR(Name, Base)                                                \
  class Name : public Base {                                                    \
   public:                                                                      \
    explicit Name(const std::string& message,                                   \
                  std::source_location where = std::source_location::current()) \
        : Base(#Name, message, where) {}                                        \
                                                                                \
   protected:                                                                   \
    Name(std::string kind, const std::string& message,                          \
         std::source_location where = std::source_location::current())          \
        : Base(std::move(kind), message, where) {}                              \
  };

ORV_PY_ERROR(ValueError, PyError)
ORV_PY_ERROR(TypeError, PyError)
ORV_PY_ERROR(KeyError, PyError)
ORV_PY_ERROR(IndexError, PyError)
ORV_PY_ERROR(ZeroDivisionError, PyError)
ORV_PY_ERROR(OverflowError, PyError)
ORV_PY_ERROR(MemoryError, PyError)
ORV_PY_ERROR(RuntimeError, PyError)
ORV_PY_ERROR(NotImplementedError, PyError)
ORV_PY_ERROR(AttributeError, PyError)
ORV_PY_ERROR(OSError, PyError)
ORV_PY_ERROR(FileNotFoundError, OSError)
ORV_PY_ERROR(PermissionError, OSError)
ORV_PY_ERROR(FileExistsError, OSError)
ORV_PY_ERROR(ConnectionError, OSError)
ORV_PY_ERROR(UnicodeDecodeError, ValueError)
ORV_PY_ERROR(SyntaxError, PyError)
ORV_PY_ERROR(AssertionError, PyError)
// json.JSONDecodeError is a ValueError subclass in Python.
ORV_PY_ERROR(JSONDecodeError, ValueError)
#undef ORV_PY_ERROR

// The csv module's error: its class name is plain "Error".
class CsvError : public PyError {
 public:
  explicit CsvError(const std::string& message,
                    std::source_location where = std::source_location::current())
      : PyError("Error", message, where) {}
};

}  // namespace orvellan::core
