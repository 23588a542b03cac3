// XML-RPC messages to and from core::Value, for the job server and its
// client. xmlrpc-c does the XML; this module decides what may cross:
// integers (as i4, so within 32 bits), doubles, booleans, texts and arrays,
// no nil, no struct. Every text must be UTF-8 that XML 1.0 can carry (a
// carriage return travels as a character reference, so "\r\n" comes back as
// it left); anything else is refused with an error before a message is made,
// never sent broken. A document with a DTD is refused before it is parsed:
// the parser would expand its entities without bound.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace orvellan::quandrivel::xmlrpc {

// A fault answer as the peer sent it.
class Fault : public core::PyError {
 public:
  Fault(int code, const std::string& text)
      : core::PyError("Fault", "<Fault " + std::to_string(code) + ": '" + text + "'>"),
        code_(code),
        text_(text) {}
  int code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  int code_;
  std::string text_;
};

struct MethodCall {
  std::string method;
  core::List params;
};

// The fault code of every error the job server reports.
inline constexpr int kFaultCode = 1;

// Raises the parser's limit on a document's size (512 KiB by default) to
// 64 MiB, once for the process: a tool's report may be larger.
void raise_size_limit();

// Why text cannot travel in a message, or "" when it can.
std::string text_problem(std::string_view text);

// Server side. parse_call raises ValueError for a DTD, XML that is not a
// call, and TypeError for a value of a kind that does not cross.
MethodCall parse_call(const std::string& xml);
// The answer carrying `result`; TypeError / ValueError when it cannot cross.
std::string response_xml(const core::Value& result);
// A fault answer; text that cannot travel is made safe (\xNN, blanks).
std::string fault_xml(int code, std::string_view text);

// Client side. call_xml raises as response_xml does; parse_response
// returns the result or raises Fault for a fault answer, ValueError for a
// DTD or a document that is not an answer.
std::string call_xml(const std::string& method, const core::List& params);
core::Value parse_response(const std::string& xml);

}  // namespace orvellan::quandrivel::xmlrpc
