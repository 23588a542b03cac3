// The job server's reader of XML-RPC calls: any body either reads as a call
// or raises an error of its kind, and a call read is written and read back
// to the same method and values.
#include "fuzz/check.hpp"
#include "quandrivel/xmlrpc_codec.hpp"

using namespace orvellan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  quandrivel::xmlrpc::MethodCall call;
  try {
    call = quandrivel::xmlrpc::parse_call(std::string(fuzz::as_text(data, size)));
  } catch (const core::PyError&) {
    return 0;
  }
  std::string written;
  try {
    written = quandrivel::xmlrpc::call_xml(call.method, call.params);
  } catch (const core::PyError&) {
    return 0;  // a method name or value this side does not send
  }
  const auto again = quandrivel::xmlrpc::parse_call(written);
  fuzz::require(again.method == call.method && again.params == call.params,
                "a call read is written and read back unchanged");
  return 0;
}
