#include "quandrivel/xmlrpc_codec.hpp"

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include "core/pytext.hpp"
#include "core/scan_detail.hpp"

namespace orvellan::quandrivel::xmlrpc {
namespace {

constexpr std::size_t kSizeLimit = 64u << 20;

// Nested arrays deeper than this are refused (the parser recurses on them).
constexpr int kMaxDepth = 64;

void refuse_dtd(std::string_view xml) {
  if (xml.find("<!DOCTYPE") != std::string_view::npos ||
      xml.find("<!ENTITY") != std::string_view::npos)
    throw core::ValueError("XML-RPC documents with a DTD are refused");
}

// xmlrpc-c writes a carriage return in a text as it is, and the reading
// side's XML parser turns "\r\n" into "\n"; as a character reference it
// arrives. The library's own line ends are "\r\n" too, so a text's carriage
// returns travel through the library as U+FFFE, a character no accepted text
// holds, and become references in the finished document.
constexpr std::string_view kCrStandIn = "\xEF\xBF\xBE";

std::string with_cr_stand_ins(const std::string& text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\r') {
      out += kCrStandIn;
    } else {
      out += c;
    }
  }
  return out;
}

std::string with_cr_references(std::string xml) {
  for (auto at = xml.find(kCrStandIn); at != std::string::npos; at = xml.find(kCrStandIn, at))
    xml.replace(at, kCrStandIn.size(), "&#13;");
  return xml;
}

xmlrpc_c::value to_xmlrpc(const core::Value& v, int depth) {
  if (depth > kMaxDepth) throw core::ValueError("XML-RPC value nested too deeply");
  if (v.is_bool()) return xmlrpc_c::value_boolean(v.as_bool());
  if (v.is_int()) {
    const std::int64_t i = v.as_int();
    if (i < std::numeric_limits<std::int32_t>::min() ||
        i > std::numeric_limits<std::int32_t>::max())
      throw core::OverflowError("int exceeds XML-RPC limits");
    return xmlrpc_c::value_int(static_cast<int>(i));
  }
  if (v.is_float()) return xmlrpc_c::value_double(v.as_double());
  if (v.is_str()) {
    if (const std::string problem = text_problem(v.as_str()); !problem.empty())
      throw core::ValueError("text that XML-RPC cannot carry: " + problem);
    return xmlrpc_c::value_string(with_cr_stand_ins(v.as_str()));
  }
  if (v.is_sequence()) {
    std::vector<xmlrpc_c::value> items;
    items.reserve(v.items().size());
    for (const auto& item : v.items()) items.push_back(to_xmlrpc(item, depth + 1));
    return xmlrpc_c::value_array(items);
  }
  throw core::TypeError("cannot marshal " + std::string(v.is_none() ? "None" : "this value") +
                        " into XML-RPC");
}

core::Value from_xmlrpc(const xmlrpc_c::value& v, int depth) {
  if (depth > kMaxDepth) throw core::ValueError("XML-RPC value nested too deeply");
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_INT:
      return core::Value(static_cast<std::int64_t>(xmlrpc_c::value_int(v).cvalue()));
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return core::Value(xmlrpc_c::value_boolean(v).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE:
      return core::Value(xmlrpc_c::value_double(v).cvalue());
    case xmlrpc_c::value::TYPE_STRING:
      // crlfValue keeps a carriage return sent as a character reference.
      return core::Value(xmlrpc_c::value_string(v).crlfValue());
    case xmlrpc_c::value::TYPE_ARRAY: {
      core::List items;
      for (const auto& item : xmlrpc_c::value_array(v).vectorValueValue())
        items.push_back(from_xmlrpc(item, depth + 1));
      return core::Value(std::move(items));
    }
    default:
      throw core::TypeError("XML-RPC values of this kind are not accepted");
  }
}

// The library's own errors (girerr::error, a std::exception) become ours.
template <typename F>
auto library_call(const char* what, F&& f) {
  try {
    return f();
  } catch (const core::PyError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::ValueError(std::string(what) + ": " + e.what());
  }
}

}  // namespace

void raise_size_limit() {
  static std::once_flag once;
  std::call_once(once, [] { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, kSizeLimit); });
}

std::string text_problem(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = core::detail::decode_utf8(text, i, cp, false);
    if (n == 0) return "byte " + std::to_string(i) + " is not UTF-8";
    // XML 1.0 characters: tab, line feed, carriage return, U+0020 and up,
    // without U+FFFE and U+FFFF.
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      return "character " + std::string(name) + " at byte " + std::to_string(i);
    }
    i += n;
  }
  return "";
}

MethodCall parse_call(const std::string& xml) {
  refuse_dtd(xml);
  raise_size_limit();
  std::string method;
  xmlrpc_c::paramList params;
  library_call("not an XML-RPC call", [&] {
    xmlrpc_c::xml::parseCall(xml, &method, &params);
    return 0;
  });
  MethodCall call{std::move(method), {}};
  for (unsigned i = 0; i < params.size(); ++i) call.params.push_back(from_xmlrpc(params[i], 0));
  return call;
}

std::string response_xml(const core::Value& result) {
  const xmlrpc_c::value value = to_xmlrpc(result, 0);
  return library_call("cannot write the answer", [&] {
    std::string xml;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(value), &xml);
    return with_cr_references(std::move(xml));
  });
}

std::string fault_xml(int code, std::string_view text) {
  std::string safe = core::escape_invalid_utf8(text);
  for (char& c : safe) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
  }
  // U+FFFE / U+FFFF have no business in a fault text either.
  for (const char* bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"})
    for (auto at = safe.find(bad); at != std::string::npos; at = safe.find(bad))
      safe.replace(at, 3, "?");
  std::string xml;
  xmlrpc_c::xml::generateResponse(
      xmlrpc_c::rpcOutcome(
          xmlrpc_c::fault(with_cr_stand_ins(safe), static_cast<xmlrpc_c::fault::code_t>(code))),
      &xml);
  return with_cr_references(std::move(xml));
}

std::string call_xml(const std::string& method, const core::List& params) {
  if (const std::string problem = text_problem(method); !problem.empty() || method.empty())
    throw core::ValueError("unusable XML-RPC method name");
  xmlrpc_c::paramList list;
  for (const auto& p : params) list.add(to_xmlrpc(p, 0));
  return library_call("cannot write the call", [&] {
    std::string xml;
    xmlrpc_c::xml::generateCall(method, list, &xml);
    return with_cr_references(std::move(xml));
  });
}

core::Value parse_response(const std::string& xml) {
  refuse_dtd(xml);
  raise_size_limit();
  xmlrpc_c::rpcOutcome outcome;
  library_call("not an XML-RPC answer", [&] {
    xmlrpc_c::xml::parseResponse(xml, &outcome);
    return 0;
  });
  if (!outcome.succeeded()) {
    const xmlrpc_c::fault f = outcome.getFault();
    throw Fault(static_cast<int>(f.getCode()), f.getDescription());
  }
  return from_xmlrpc(outcome.getResult(), 0);
}

}  // namespace orvellan::quandrivel::xmlrpc
