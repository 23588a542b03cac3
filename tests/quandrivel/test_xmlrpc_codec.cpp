// The XML-RPC codec: what crosses and comes back unchanged (exact decimal
// numbers, carriage returns), what is refused before a message is made or
// read (values of other kinds, text XML cannot carry, DTDs), faults, and the
// raised size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/pytext.hpp"
#include "core/value.hpp"
#include "quandrivel/xmlrpc_codec.hpp"

namespace orvellan::quandrivel::xmlrpc {
namespace {

using core::List;
using core::Value;

TEST(XmlRpcCodec, ValuesComeBackAsTheyLeft) {
  const List values = {
      Value(0),
      Value(-2147483648LL),
      Value(2147483647LL),
      Value(true),
      Value(false),
      Value(0.95),
      Value(0.1 + 0.2),
      Value(1e300),
      Value(5e-324),
      Value(-0.0),
      Value(""),
      Value("a\r\nb\rc\n"),
      Value("<&> ü €\t \U0001F600 \xEF\xBF\xBD"),
      Value(List{Value(1), Value(List{Value(2.5), Value("x")}), Value(List{})}),
  };
  for (const auto& v : values) {
    // Both directions: a call's parameter and an answer.
    const MethodCall call = parse_call(call_xml("m", {v}));
    EXPECT_EQ(call.method, "m");
    ASSERT_EQ(call.params.size(), 1u);
    EXPECT_EQ(call.params[0], v) << core::py_repr(v);
    const Value back = parse_response(response_xml(v));
    EXPECT_EQ(back, v) << core::py_repr(v);
    if (v.is_float()) EXPECT_EQ(std::signbit(back.as_double()), std::signbit(v.as_double()));
  }
  // Python's client writes repr: an exponent, or digits without a point.
  const MethodCall py = parse_call(
      "<methodCall><methodName>m</methodName><params><param><value><double>1e+16</double>"
      "</value></param><param><value><array><data><value><double> -2.5E-3 </double></value>"
      "</data></array></value></param></params></methodCall>");
  EXPECT_EQ(py.params, (List{Value(1e16), Value(List{Value(-2.5e-3)})}));
  // As an XML parser reads text: references, raw line ends, an untyped value.
  const MethodCall texts = parse_call(
      "<methodCall><methodName>m</methodName><params><param><value><string>a&#13;b\r\nc\rd"
      "&#x1F600;&quot;&apos;</string></value></param><param><value>plain</value></param>"
      "<param><value><string/></value></param></params></methodCall>");
  // A number's text in a comment leads nowhere.
  EXPECT_EQ(parse_call("<methodCall><methodName>m</methodName><!-- <double>9</double> -->"
                       "<params><param><value><double>1.5</double></value></param></params>"
                       "</methodCall>")
                .params,
            List{Value(1.5)});
  EXPECT_EQ(texts.params, (List{Value("a\rb\nc\nd\U0001F600\"'"), Value("plain"), Value("")}));
  // A tuple travels as an array and comes back a list.
  EXPECT_EQ(parse_response(response_xml(Value::tuple({Value(1)}))), Value(List{Value(1)}));
}

TEST(XmlRpcCodec, WhatCannotCrossIsRefusedBeforeAMessageIsMade) {
  const List refused = {
      Value(2147483648LL),  // beyond i4
      Value(-2147483649LL),
      Value(),  // no nil
      Value(core::Dict{{Value("k"), Value(1)}}),
      Value(std::nan("")),
      Value(HUGE_VAL),
      Value("a\x1b"
            "b"),  // ESC
      Value(std::string("a\0b", 3)),
      Value("\xff"),          // not UTF-8
      Value("\xEF\xBF\xBE"),  // U+FFFE
      Value(List{Value(1), Value("\x01")}),
  };
  for (const auto& v : refused) {
    EXPECT_ANY_THROW(response_xml(v)) << core::py_repr(v);
    EXPECT_ANY_THROW(call_xml("m", {v})) << core::py_repr(v);
  }
}

TEST(XmlRpcCodec, DocumentsThatAreRefusedUnread) {
  const std::string call_head = "<?xml version=\"1.0\"?>";
  const std::vector<std::string> bad = {
      call_head +
          "<!DOCTYPE m [<!ENTITY a \"aaaa\">]><methodCall><methodName>m</methodName>"
          "<params><param><value>&a;</value></param></params></methodCall>",
      "<!ENTITY a \"b\">",
      "<methodCall><methodName>m</methodName><params><param><value><string><![CDATA[<double>1"
      "</double>]]></string></value></param></params></methodCall>",
      "not xml",
      "<methodCall><methodName>m</methodName><params><param><value><struct></struct></value>"
      "</param></params></methodCall>",
      "<methodCall><methodName>m</methodName><params><param><value><nil/></value></param>"
      "</params></methodCall>",
      "<methodCall><methodName>m</methodName><params><param><value><i8>5</i8></value></param>"
      "</params></methodCall>",
      "<methodCall><methodName>m</methodName><params><param><value><double>nan</double>"
      "</value></param></params></methodCall>",
      "<methodCall><methodName>m</methodName><params><param><value><string>&#0;</string>"
      "</value></param></params></methodCall>",
      "<methodCall><methodName>m</methodName><params><param><value><string>&bogus;</string>"
      "</value></param></params></methodCall>",
  };
  for (const auto& doc : bad) EXPECT_ANY_THROW(parse_call(doc)) << doc;
  EXPECT_THROW(parse_response(call_head + "<!DOCTYPE x []><methodResponse/>"), core::ValueError);
  EXPECT_THROW(parse_response("<methodResponse>"), core::ValueError);
}

TEST(XmlRpcCodec, FaultsTravelWithTheirCodeAndSafeText) {
  try {
    parse_response(fault_xml(kFaultCode, "InvalidFileNameException:a\x1b\xff <&> \xc3\xbc\nb\r\n"));
    FAIL() << "a fault answer raises";
  } catch (const Fault& f) {
    EXPECT_EQ(f.code(), 1);
    EXPECT_EQ(f.text(), "InvalidFileNameException:a \\xff <&> \xc3\xbc\nb\r\n");
  }
}

TEST(XmlRpcCodec, AnswersLargerThanTheLibraryDefaultAreRead) {
  const std::string big(700 * 1024, 'x');
  EXPECT_EQ(parse_response(response_xml(Value(big))), Value(big));
}

}  // namespace
}  // namespace orvellan::quandrivel::xmlrpc
