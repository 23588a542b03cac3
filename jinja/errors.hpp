// Errors raised by the template engine, named by the kinds callers and the
// differential tests compare (TemplateNotFound, TemplateSyntaxError, ...).
#pragma once

#include <string>
#include <utility>

#include "core/errors.hpp"

namespace orvellan::jinja {

// Base of every engine error.
class TemplateError : public core::PyError {
 public:
  using core::PyError::PyError;
};

// A template the loader cannot find; the message is the template name, or
// the loader's own text.
class TemplateNotFound : public TemplateError {
 public:
  explicit TemplateNotFound(const std::string& name, const std::string& message = {})
      : TemplateError("TemplateNotFound", message.empty() ? name : message), name_(name) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A template that does not parse; carries the line and the template name.
class TemplateSyntaxError : public TemplateError {
 public:
  TemplateSyntaxError(const std::string& message, int lineno, std::string name = {})
      : TemplateSyntaxError("TemplateSyntaxError", message, lineno, std::move(name)) {}
  int lineno() const { return lineno_; }
  const std::string& template_name() const { return name_; }
  void set_template_name(std::string name) { name_ = std::move(name); }

 protected:
  TemplateSyntaxError(std::string kind, const std::string& message, int lineno, std::string name)
      : TemplateError(std::move(kind), message), lineno_(lineno), name_(std::move(name)) {}

 private:
  int lineno_ = 0;
  std::string name_;
};

// A template that parses but refers to an unknown filter or test.
class TemplateAssertionError : public TemplateSyntaxError {
 public:
  TemplateAssertionError(const std::string& message, int lineno, std::string name = {})
      : TemplateSyntaxError("TemplateAssertionError", message, lineno, std::move(name)) {}
};

// Use of an undefined value beyond printing, testing and iterating.
class UndefinedError : public TemplateError {
 public:
  explicit UndefinedError(const std::string& message) : TemplateError("UndefinedError", message) {}
};

class TemplateRuntimeError : public TemplateError {
 public:
  explicit TemplateRuntimeError(const std::string& message)
      : TemplateError("TemplateRuntimeError", message) {}

 protected:
  TemplateRuntimeError(std::string kind, const std::string& message)
      : TemplateError(std::move(kind), message) {}
};

// A filter called with an argument it cannot use.
class FilterArgumentError : public TemplateRuntimeError {
 public:
  explicit FilterArgumentError(const std::string& message)
      : TemplateRuntimeError("FilterArgumentError", message) {}
};

// Python's AssertionError (raised by filters that assert their arguments).
class AssertionError : public core::PyError {
 public:
  explicit AssertionError(const std::string& message) : core::PyError("AssertionError", message) {}
};

}  // namespace orvellan::jinja
