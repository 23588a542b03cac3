// The cleaner's own record reader must read exactly what core::CsvReader
// reads, errors included, wherever its buffer boundaries fall.
#include <gtest/gtest.h>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "quandrivel/clean_csv.hpp"
#include "test_clean_util.hpp"

namespace q = orvellan::quandrivel;
namespace core = orvellan::core;
using orvellan::testing::TempDir;
using orvellan::testing::write_file;

namespace {

// Runs each input through core::CsvReader and through q::CleanCsvReader at many chunk sizes and
// compares what the two produce. collect wraps either reader's loop in a lambda and turns a thrown
// core::PyError into the error kind and message of an Outcome, so a failed read still keeps the
// records read before the throw and can be compared with ==. read_core and read_clean differ only
// in the reader and the field type: the cleaner fills string_view fields, which are copied into
// std::string records. The later tests pin records and messages directly, and cover an unclosed
// quote where the two readers differ on purpose, a decode error deep in a file, and a missing
// file.
struct Outcome {
  std::vector<std::vector<std::string>> records;
  std::string error_kind;  // empty: no error
  std::string error_message;
  std::size_t lines = 0;
  bool operator==(const Outcome&) const = default;
};

// Prints an Outcome for failure messages, with each field in angle brackets so empty and blank
// fields show; records {{"a", ""}} print as "1 records [<a><>] lines N".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.records.size() << " records";
  for (const auto& r : o.records) {
    os << " [";
    for (const auto& f : r) os << "<" << f << ">";
    os << "]";
  }
  if (!o.error_kind.empty()) os << " error " << o.error_kind << ": " << o.error_message;
  return os << " lines " << o.lines;
}

// Only core::PyError is caught, so any other exception escapes and fails the test. The Outcome is
// filled in place, so records pushed before a throw stay in the result, and lines stays 0 because
// the throw skips the line_num read.
template <typename Read>
Outcome collect(Read read) {
  Outcome o;
  try {
    read(o);
  } catch (const core::PyError& e) {
    o.error_kind = e.kind();
    o.error_message = e.what();
  }
  return o;
}

Outcome read_core(const std::string& text) {
  return collect([&](Outcome& o) {
    // line_num is read only after the loop reaches end of input, so it is the count of lines
    // consumed by a complete read.
    auto reader = core::CsvReader::from_string(text);
    std::vector<std::string> fields;
    while (reader.read_row(fields)) o.records.push_back(fields);
    o.lines = reader.line_num();
  });
}

Outcome read_clean(const std::string& text, std::size_t chunk) {
  return collect([&](Outcome& o) {
    // chunk sets the cleaner's buffer size, which moves where records, quotes, CRLF pairs and
    // UTF-8 sequences are split across refills.
    auto reader = q::CleanCsvReader::from_string(text, chunk);
    std::vector<std::string_view> fields;
    while (reader.next(fields)) o.records.emplace_back(fields.begin(), fields.end());
    o.lines = reader.line_num();
  });
}

using namespace std::string_literals;

// 131072 bytes, the field limit named in the error message tested below; one more byte must fail.
const std::string kLimitAscii(131072, 'x');
// Concatenates s n times; n of 0 or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Inputs on which the two readers must agree: every rule of the dialect and
// every bad input the cleaner meets.
const std::vector<std::pair<std::string, std::string>> kCases = {
    {"plain", "a,b,c\n1,2,3\n"},
    {"empty file", ""},
    {"only a line end", "\n"},
    {"blank lines", "\n\na,b\n\n\n1,2\n\n"},
    {"no final line end", "a,b\n1,2"},
    {"trailing comma", "a,\n,\n,,\n"},
    {"trailing comma at the end", "a,"},
    {"crlf", "a,b\r\n1,2\r\n\r\n"},
    {"lone cr", "a,b\r1,2\r\r3,4"},
    {"cr at the very end", "a\r"},
    {"quoted comma and line ends", "\"a,b\",\"c\nd\",\"e\r\nf\",\"g\rh\"\n"},
    {"doubled quotes", "\"a\"\"b\",\"\"\"\",\"\"\n"},
    {"text after closing quote", "\"ab\"cd,\"x\"\"y\"z\"w\n"},
    {"quote inside unquoted field", "a\"b,c\"\n"},
    {"blanks are kept", " a , b \n  \n"},
    {"lone empty quoted field", "\"\"\n\"\""},
    {"quoted field at the end without line end", "1,\"2\""},
    {"utf8 and bom", "\xEF\xBB\xBFname,\xC3\xA9t\xC3\xA9\n\xE6\x97\xA5,\xF0\x9F\x98\x80\n"},
    {"field at the limit", kLimitAscii + "\n"},
    {"field over the limit", kLimitAscii + "y\n"},
    {"quoted field over the limit", "\"" + kLimitAscii + "\"\"\"\n"},
    {"multibyte field at the limit", repeat("\xC3\xA9", 131072) + "\n"},
    {"multibyte field over the limit", repeat("\xC3\xA9", 131073) + "\n"},
    {"NUL unquoted",
     "a,b\n1,2\x00"s
     "3\n"},
    {"NUL quoted", "\"a\x00\"\n"s},
    {"NUL after a closing quote", "\"a\"\x00\n"s},
    {"NUL at a field start", "a,\x00\n"s},
    {"invalid start byte", "a,b\n1,\xFF\n"},
    {"invalid continuation", "a,\xE2\x82x\n"},
    {"truncated sequence at the end", "a,\xE2\x82"},
    {"surrogate", "\xED\xA0\x80\n"},
    {"overlong", "\xC0\xAF\n"},
};

}  // namespace

// Every case runs at three large sizes and at each size from 1 to 17, so buffer boundaries fall
// inside quoted fields, line-end pairs and multibyte sequences.
TEST(CleanCsvReader, ReadsWhatCoreReadsAtEveryChunkSize) {
  for (const auto& [name, text] : kCases) {
    // The core result is computed once per case and serves as the expectation for every chunk
    // size.
    const Outcome expected = read_core(text);
    std::vector<std::size_t> chunks = {64, 4096, 1 << 20};
    for (std::size_t c = 1; c <= 17; ++c) chunks.push_back(c);
    for (const std::size_t chunk : chunks) {
      SCOPED_TRACE(name + ", chunk " + std::to_string(chunk));
      Outcome got = read_clean(text, chunk);
      // Records before a decoding error may differ: each reader checks the
      // text in pieces of its own.
      if (expected.error_kind != "UnicodeDecodeError") {
        EXPECT_EQ(got.records, expected.records) << got << " vs " << expected;
      }
      // Error kinds must match in every case, decoding errors included.
      EXPECT_EQ(got.error_kind, expected.error_kind) << got.error_message;
      // Messages are compared only for kind "Error"; decoding messages carry byte positions and
      // are pinned in the tests below.
      if (expected.error_kind == "Error") {
        EXPECT_EQ(got.error_message, expected.error_message);
      }
      // The line count is compared only when core read to the end without error.
      if (expected.error_kind.empty()) {
        EXPECT_EQ(got.lines, expected.lines);
      }
    }
  }
}

TEST(CleanCsvReader, UnclosedQuoteIsAnError) {
  // Python's lenient reader (and core's) take the rest of the input as one
  // field; the cleaner refuses such a table instead of cleaning a row that
  // swallowed the rows after it.
  const std::string text = "a,b\n1,\"2\n3,4\n";
  // Confirms the premise: core reads this as two records, the second holding the rest of the
  // input.
  ASSERT_EQ(read_core(text).records.size(), 2u);
  for (std::size_t chunk : {1, 4, 4096}) {
    const Outcome got = read_clean(text, chunk);
    EXPECT_EQ(got.error_kind, "Error");
    EXPECT_EQ(got.error_message,
              "unexpected end of data: the quoted field that starts on line 2 is not closed");
  }
}

TEST(CleanCsvReader, KnownRecordsAndErrors) {
  // A few cases pinned independently of core, so both cannot drift together.
  EXPECT_EQ(read_clean("\"ab\"c,d\n\n \n\"\"\n", 3).records,
            (std::vector<std::vector<std::string>>{{"abc", "d"}, {}, {" "}, {""}}));
  EXPECT_EQ(read_clean("\"a\r\nb\",c\r\n", 2).records,
            (std::vector<std::vector<std::string>>{{"a\nb", "c"}}));
  EXPECT_EQ(read_clean(kLimitAscii + "y\n", 7).error_message,
            "field larger than field limit (131072)");
  EXPECT_EQ(read_clean("a\x00\n"s, 1).error_message, "line contains NUL");
  EXPECT_EQ(read_clean("a\n\"abc\n", 1).error_message,
            "unexpected end of data: the quoted field that starts on line 2 is not closed");
  // The position counts bytes from the start of the input: a is byte 0, b byte 1, so the bad byte
  // is at 2.
  EXPECT_EQ(read_clean("ab\xFF\n", 1).error_message,
            "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  EXPECT_EQ(read_clean("ab\xFF\n", 1).error_kind, "UnicodeDecodeError");
}

TEST(CleanCsvReader, FileDecodeErrorsAreWordedAsCoreWordsThem) {
  // Beyond the first 8192 bytes positions depend on how the text is decoded
  // in pieces; the message must still be core's, word for word.
  TempDir dir;
  // 1000 rows of 12 bytes make 12000 bytes, so the bad sequence starts past the first 8192; it is
  // a three-byte lead and one continuation byte cut short by the line end.
  const std::string text = repeat("1.5,2.5,yes\n", 1000) + "\xE2\x82\n";
  write_file(dir / "bad.csv", text);
  Outcome expected = collect([&](Outcome& o) {
    // Both readers open the file by path here rather than from a string, which is the case this
    // test checks.
    core::CsvReader reader(dir / "bad.csv");
    std::vector<std::string> fields;
    while (reader.read_row(fields)) o.records.push_back(fields);
  });
  ASSERT_EQ(expected.error_kind, "UnicodeDecodeError");
  Outcome got = collect([&](Outcome& o) {
    // With 4096-byte chunks the cleaner refills twice within the first 8192 bytes and several
    // times before the bad bytes.
    q::CleanCsvReader reader(dir / "bad.csv", 4096);
    std::vector<std::string_view> fields;
    while (reader.next(fields)) o.records.emplace_back(fields.begin(), fields.end());
  });
  EXPECT_EQ(got.error_kind, expected.error_kind);
  EXPECT_EQ(got.error_message, expected.error_message);
}

TEST(CleanCsvReader, MissingFileIsFileNotFound) {
  try {
    // The folder in the path does not exist, so the constructor itself must throw, before any
    // read.
    q::CleanCsvReader reader("/nonexistent/x.csv");
    FAIL() << "no error";
  } catch (const core::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '/nonexistent/x.csv'");
  }
}
