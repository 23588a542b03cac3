#include "quandrivel/xmlrpc_codec.hpp"

#include <xmlrpc-c/base.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/xml.hpp>

#include "core/pytext.hpp"
#include "core/scan_detail.hpp"

namespace orvellan::quandrivel::xmlrpc {
namespace {

// xmlrpc-c handles the document's structure; the texts of decimal numbers
// and of texts are ours, in both directions (all measured):
// - it reads and writes decimal numbers inexactly (0.95 came back as
//   0.9500000000000001 both ways) and refuses the exponent Python writes;
// - it refuses characters beyond U+FFFD, reading and writing;
// - it writes a carriage return as it is, which the reader's XML parser
//   turns into a line feed.
// Writing, the library gets empty texts and zeros, and the finished
// document gets our texts in their places, in order (every "<string>" of a
// document the library wrote is one of them: a text's "<" is escaped).
// Reading, each <string> and <double> element's text is taken out before
// the library sees the document and replaced by its index, which the value
// the library returns leads back to.

constexpr std::size_t kSizeLimit = 64u << 20;

// Nested arrays deeper than this are refused (the parser recurses on them).
constexpr int kMaxDepth = 64;

constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string>";
constexpr std::string_view kEmptyString = "<string></string>";
constexpr std::string_view kDoubleOpen = "<double>";
constexpr std::string_view kDoubleClose = "</double>";
// Leads a taken-out text's index (a private-use character, U+E000).
constexpr std::string_view kTextMark = "\xEE\x80\x80";

// Before any parsing: a DTD (the parser expands its entities without
// bound) and CDATA (a "<string>" inside it is no element).
void refuse_unsafe_markup(std::string_view xml) {
  if (xml.find("<!DOCTYPE") != std::string_view::npos ||
      xml.find("<!ENTITY") != std::string_view::npos)
    throw core::ValueError("XML-RPC documents with a DTD are refused");
  if (xml.find("<![CDATA[") != std::string_view::npos)
    throw core::ValueError("XML-RPC documents with CDATA are refused");
}

void require_xml_text(std::string_view text) {
  if (const std::string problem = text_problem(text); !problem.empty())
    throw core::ValueError("text that XML-RPC cannot carry: " + problem);
}

// Element content: & < > escaped, a carriage return as a reference.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

// Element content as an XML parser reads it: references resolved, line
// ends ("\r\n", "\r") read as "\n".
std::string unescaped(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') throw core::ValueError("markup inside an XML-RPC text");
    if (c == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    const auto end = raw.find(';', i);
    if (end == std::string_view::npos) throw core::ValueError("a broken reference in a text");
    const std::string_view name = raw.substr(i + 1, end - i - 1);
    i = end;
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      if (digits.empty() || digits.size() > 8) throw core::ValueError("a broken reference");
      for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9') v = d - '0';
        if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        if (v < 0) throw core::ValueError("a broken reference in a text");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw core::ValueError("a reference to no character");
      core::detail::append_utf8(out, cp);
    } else {
      throw core::ValueError("an unknown entity in a text");
    }
  }
  return out;
}

// A document as the library is given it, with the texts taken out.
struct Prepared {
  std::string xml;
  std::vector<std::string> texts;    // decoded <string> contents
  std::vector<std::string> numbers;  // raw <double> contents
};

Prepared take_texts_out(std::string_view xml) {
  Prepared out;
  out.xml.reserve(xml.size());
  std::size_t from = 0;
  for (;;) {
    const auto s = xml.find(kStringOpen, from);
    const auto d = xml.find(kDoubleOpen, from);
    if (s == std::string_view::npos && d == std::string_view::npos) break;
    const bool is_text = s < d;
    const auto open = is_text ? s : d;
    const auto content = open + (is_text ? kStringOpen : kDoubleOpen).size();
    const auto end = xml.find(is_text ? kStringClose : kDoubleClose, content);
    if (end == std::string_view::npos) break;  // the library reports it
    out.xml.append(xml.substr(from, content - from));
    const std::string_view raw = xml.substr(content, end - content);
    if (is_text) {
      std::string text = unescaped(raw);
      require_xml_text(text);
      out.xml += kTextMark;
      out.xml += std::to_string(out.texts.size());
      out.texts.push_back(std::move(text));
    } else {
      out.xml += std::to_string(out.numbers.size());
      out.numbers.emplace_back(raw);
    }
    from = end;
  }
  out.xml.append(xml.substr(from));
  return out;
}

// What we write in place of the library's texts, in document order.
struct Written {
  std::vector<std::string> texts;    // escaped
  std::vector<std::string> numbers;  // repr
};

// Puts `items` into the successive elements that begin with `open` and
// end with `close` (their library-written content replaced).
std::string fill_in(std::string xml, std::string_view open, std::string_view close,
                    const std::vector<std::string>& items) {
  std::size_t at = 0;
  for (const auto& item : items) {
    at = xml.find(open, at);
    const auto end = at == std::string::npos ? at : xml.find(close, at + open.size());
    if (end == std::string::npos) throw core::ValueError("a value was lost from the document");
    at += open.size();
    xml.replace(at, end - at, item);
    at += item.size() + close.size();
  }
  return xml;
}

std::string finish(std::string xml, const Written& written) {
  xml = fill_in(std::move(xml), kDoubleOpen, kDoubleClose, written.numbers);
  // Only our (empty) texts are in the library's document.
  std::size_t at = 0;
  for (const auto& text : written.texts) {
    at = xml.find(kEmptyString, at);
    if (at == std::string::npos) throw core::ValueError("a text was lost from the document");
    at += kStringOpen.size();
    xml.insert(at, text);
    at += text.size() + kStringClose.size();
  }
  return xml;
}

xmlrpc_c::value to_xmlrpc(const core::Value& v, int depth, Written& written) {
  if (depth > kMaxDepth) throw core::ValueError("XML-RPC value nested too deeply");
  if (v.is_bool()) return xmlrpc_c::value_boolean(v.as_bool());
  if (v.is_int()) {
    const std::int64_t i = v.as_int();
    if (i < std::numeric_limits<std::int32_t>::min() ||
        i > std::numeric_limits<std::int32_t>::max())
      throw core::OverflowError("int exceeds XML-RPC limits");
    return xmlrpc_c::value_int(static_cast<int>(i));
  }
  if (v.is_float()) {
    if (!std::isfinite(v.as_double()))
      throw core::OverflowError("cannot marshal a non-finite number into XML-RPC");
    written.numbers.push_back(core::py_repr(v.as_double()));
    return xmlrpc_c::value_double(0.0);
  }
  if (v.is_str()) {
    require_xml_text(v.as_str());
    std::string escaped;
    append_escaped(escaped, v.as_str());
    written.texts.push_back(std::move(escaped));
    return xmlrpc_c::value_string("");
  }
  if (v.is_sequence()) {
    std::vector<xmlrpc_c::value> items;
    items.reserve(v.items().size());
    for (const auto& item : v.items()) items.push_back(to_xmlrpc(item, depth + 1, written));
    return xmlrpc_c::value_array(items);
  }
  throw core::TypeError("cannot marshal " + std::string(v.is_none() ? "None" : "this value") +
                        " into XML-RPC");
}

// The index after `mark` at the start of `s`, when that is all `s` holds.
std::optional<std::size_t> index_after(std::string_view s, std::string_view mark) {
  if (s.substr(0, mark.size()) != mark) return std::nullopt;
  s.remove_prefix(mark.size());
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::size_t k = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    k = k * 10 + static_cast<std::size_t>(c - '0');
  }
  return k;
}

core::Value from_xmlrpc(const xmlrpc_c::value& v, int depth, const Prepared& doc) {
  if (depth > kMaxDepth) throw core::ValueError("XML-RPC value nested too deeply");
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_INT:
      return core::Value(static_cast<std::int64_t>(xmlrpc_c::value_int(v).cvalue()));
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return core::Value(xmlrpc_c::value_boolean(v).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE: {
      // Every <double> was replaced by its index.
      const double index = xmlrpc_c::value_double(v).cvalue();
      std::optional<double> exact;
      if (index >= 0 && index < static_cast<double>(doc.numbers.size()))
        exact = core::parse_py_float(doc.numbers[static_cast<std::size_t>(index)]);
      if (!exact || !std::isfinite(*exact))
        throw core::ValueError("a decimal number of the document is not a finite number");
      return core::Value(*exact);
    }
    case xmlrpc_c::value::TYPE_STRING: {
      const std::string s = xmlrpc_c::value_string(v).crlfValue();
      if (const auto k = index_after(s, kTextMark); k && *k < doc.texts.size())
        return core::Value(doc.texts[*k]);
      return core::Value(s);  // a value without a type element
    }
    case xmlrpc_c::value::TYPE_ARRAY: {
      core::List items;
      for (const auto& item : xmlrpc_c::value_array(v).vectorValueValue())
        items.push_back(from_xmlrpc(item, depth + 1, doc));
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
  refuse_unsafe_markup(xml);
  raise_size_limit();
  const Prepared doc = take_texts_out(xml);
  std::string method;
  xmlrpc_c::paramList params;
  library_call("not an XML-RPC call", [&] {
    xmlrpc_c::xml::parseCall(doc.xml, &method, &params);
    return 0;
  });
  MethodCall call{std::move(method), {}};
  for (unsigned i = 0; i < params.size(); ++i)
    call.params.push_back(from_xmlrpc(params[i], 0, doc));
  return call;
}

std::string response_xml(const core::Value& result) {
  Written written;
  const xmlrpc_c::value value = to_xmlrpc(result, 0, written);
  return library_call("cannot write the answer", [&] {
    std::string xml;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(value), &xml);
    return finish(std::move(xml), written);
  });
}

std::string fault_xml(int code, std::string_view text) {
  // Written here: the library passes a fault text through its own filter,
  // which turns every byte of a non-ASCII character into DEL (measured).
  std::string safe = core::escape_invalid_utf8(text);
  std::string usable;
  usable.reserve(safe.size());
  for (std::size_t i = 0; i < safe.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = core::detail::decode_utf8(safe, i, cp, false);
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
      usable += ' ';  // no XML character
    } else {
      usable.append(safe, i, n);
    }
    i += n;
  }
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<fault>\r\n"
      "<value><struct>\r\n<member><name>faultCode</name>\r\n<value><i4>" +
      std::to_string(code) +
      "</i4></value></member>\r\n<member><name>faultString</name>\r\n<value><string>";
  append_escaped(xml, usable);
  xml += "</string></value></member>\r\n</struct></value>\r\n</fault>\r\n</methodResponse>\r\n";
  return xml;
}

std::string call_xml(const std::string& method, const core::List& params) {
  if (const std::string problem = text_problem(method); !problem.empty() || method.empty())
    throw core::ValueError("unusable XML-RPC method name");
  xmlrpc_c::paramList list;
  Written written;
  for (const auto& p : params) list.add(to_xmlrpc(p, 0, written));
  return library_call("cannot write the call", [&] {
    std::string xml;
    xmlrpc_c::xml::generateCall(method, list, &xml);
    return finish(std::move(xml), written);
  });
}

core::Value parse_response(const std::string& xml) {
  refuse_unsafe_markup(xml);
  raise_size_limit();
  const Prepared doc = take_texts_out(xml);
  xmlrpc_c::rpcOutcome outcome;
  library_call("not an XML-RPC answer", [&] {
    xmlrpc_c::xml::parseResponse(doc.xml, &outcome);
    return 0;
  });
  if (!outcome.succeeded()) {
    const xmlrpc_c::fault f = outcome.getFault();
    // The fault text was taken out like any other.
    std::string text = f.getDescription();
    if (const auto k = index_after(text, kTextMark); k && *k < doc.texts.size())
      text = doc.texts[*k];
    throw Fault(static_cast<int>(f.getCode()), text);
  }
  return from_xmlrpc(outcome.getResult(), 0, doc);
}

}  // namespace orvellan::quandrivel::xmlrpc
