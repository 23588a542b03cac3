// The streaming cleaner: header, target and kept columns, the cleaned table
// byte for byte, the clean result, and every bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "quandrivel/cleaning.hpp"
#include "test_clean_util.hpp"

namespace q = orvellan::quandrivel;
namespace core = orvellan::core;
using namespace std::string_literals;
using orvellan::testing::file_exists;
using orvellan::testing::read_file;
using orvellan::testing::run_process;
using orvellan::testing::TempDir;
using orvellan::testing::write_file;

namespace {

// ORV_FIXTURES is a macro supplied at build time; the boundary table, its expected output and the
// Python reference cleaner all live under its clean folder.
const std::string kFixtures = std::string(ORV_FIXTURES) + "/clean";

// One run's output bytes next to the result that q::clean returned.
struct Cleaned {
  std::string table;
  q::CleanResult result;
};

// Writes the input to in.csv and cleans it into out.csv in the same folder, so several calls in
// one test overwrite both files.
Cleaned clean_text(const TempDir& dir, const std::string& input,
                   const q::CleanOptions& options = {}) {
  write_file(dir / "in.csv", input);
  Cleaned c;
  c.result = q::clean(dir / "in.csv", dir / "out.csv", options);
  c.table = read_file(dir / "out.csv");
  return c;
}

std::vector<std::string> texts(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// A dict of str -> int, in order, for comparisons that include the order.
std::vector<std::pair<std::string, std::int64_t>> pairs(const core::Dict& d) {
  // Keys are read with as_str and values with as_int, so a key or value of another type is
  // reported by those calls.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [k, v] : d) out.emplace_back(k.as_str(), v.as_int());
  return out;
}
using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

}  // namespace

TEST(Clean, WritesTheCleanedTableAndResult) {
  TempDir dir;
  // The target defaults to the last column; numbers are printed as Python floats (1 becomes 1.0),
  // and labels get ids by first appearance, so yes is 0 and no is 1.
  const Cleaned c = clean_text(dir, "a,b,label\n1,2.5,yes\n3,4,no\n");
  EXPECT_EQ(c.table, "1.0,2.5,0\n3.0,4.0,1\n");
  EXPECT_EQ(c.result.n_classes, 2);
  EXPECT_EQ(c.result.n_instances, 2);
  EXPECT_EQ(c.result.n_attrs, 2);
  EXPECT_EQ(pairs(c.result.mapping), (Pairs{{"yes", 0}, {"no", 1}}));
  EXPECT_EQ(c.result.processed_header, texts({"a", "b", "label"}));
  EXPECT_EQ(c.result.map_processed_indices_to_originals, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(c.result.all_classes, texts({"yes", "no"}));
  EXPECT_EQ(pairs(c.result.class_counts), (Pairs{{"yes", 1}, {"no", 1}}));
  // The tuple order is n_classes, n_instances, n_attrs, mapping, processed header, index map, all
  // classes and class counts, the same order the Python oracle below reads from its JSON array.
  EXPECT_EQ(core::py_repr(q::to_value(c.result)),
            "(2, 2, 2, {'yes': 0, 'no': 1}, ['a', 'b', 'label'], [0, 1, 2], ['yes', 'no'], "
            "{'yes': 1, 'no': 1})");
}

TEST(Clean, HeaderOnlyGivesAnEmptyTableThatStillDescribesTheColumns) {
  TempDir dir;
  // With no data rows no output line is written, yet the header is still read and the columns are
  // still mapped.
  const Cleaned c = clean_text(dir, "a,b,label\n");
  EXPECT_EQ(c.table, "");
  EXPECT_EQ(c.result.n_classes, 0);
  EXPECT_EQ(c.result.n_instances, 0);
  EXPECT_TRUE(c.result.mapping.empty());
  EXPECT_TRUE(c.result.all_classes.empty());
  EXPECT_EQ(c.result.processed_header, texts({"a", "b", "label"}));
  EXPECT_EQ(c.result.map_processed_indices_to_originals, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(Clean, BlankLinesAndLineEndsDoNotMatter) {
  TempDir dir;
  // Blank lines are skipped, and LF, CRLF and a lone CR each end a row; the last row needs no line
  // end.
  const std::string lf = clean_text(dir, "x,y\n\n1,a\n\n2,b\n\n\n").table;
  const std::string crlf = clean_text(dir, "x,y\r\n\r\n1,a\r\n2,b\r\n").table;
  const std::string cr = clean_text(dir, "x,y\r1,a\r\r2,b").table;
  EXPECT_EQ(lf, "1.0,0\n2.0,1\n");
  EXPECT_EQ(crlf, lf);
  EXPECT_EQ(cr, lf);
}

TEST(Clean, LabelsAreIdsInOrderOfFirstAppearance) {
  TempDir dir;
  // The column l holds b, a, b, c, so b is 0, a is 1 and c is 2, and the counts keep that same
  // order.
  const Cleaned c = clean_text(dir, "v,l\n1,b\n2,a\n3,b\n4,c\n");
  EXPECT_EQ(c.table, "1.0,0\n2.0,1\n3.0,0\n4.0,2\n");
  EXPECT_EQ(pairs(c.result.mapping), (Pairs{{"b", 0}, {"a", 1}, {"c", 2}}));
  EXPECT_EQ(pairs(c.result.class_counts), (Pairs{{"b", 2}, {"a", 1}, {"c", 1}}));
  // Raw labels are exact texts: "1", "1.0" and " 1" are three classes.
  EXPECT_EQ(clean_text(dir, "v,l\n0,1\n0,1.0\n0, 1\n").result.n_classes, 3);
}

TEST(Clean, IgnoredLabelsAreLeftOutButListedInAllClasses) {
  TempDir dir;
  q::CleanOptions options;
  options.ignorelabels = {"skip", "never"};
  // The first skip row comes before a, yet a still gets id 0 because ignored rows take no id;
  // never does not occur in the input, so it is not in all_classes.
  const Cleaned c = clean_text(dir, "v,l\n1,skip\n2,a\n3,skip\n4,b\n", options);
  EXPECT_EQ(c.table, "2.0,0\n4.0,1\n");
  EXPECT_EQ(pairs(c.result.mapping), (Pairs{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(c.result.all_classes, texts({"skip", "a", "b"}));
  EXPECT_EQ(pairs(c.result.class_counts), (Pairs{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(c.result.n_instances, 2);
}

TEST(Clean, TargetInTheMiddleAndExtraFields) {
  TempDir dir;
  q::CleanOptions options;
  options.target = "t";
  // The kept columns come first in their original order and the target goes last; the second row's
  // 99 and extra fall outside the header and are dropped without an error.
  const Cleaned c = clean_text(dir, "a,t,b\n1,x,2\n3,y,4,99,extra\n", options);
  EXPECT_EQ(c.table, "1.0,2.0,0\n3.0,4.0,1\n");
  EXPECT_EQ(c.result.processed_header, texts({"a", "b", "t"}));
  EXPECT_EQ(c.result.map_processed_indices_to_originals, (std::vector<std::int64_t>{0, 2, 1}));
}

TEST(Clean, HeaderlessWithIgnoredColumnsRenumbersTheHeader) {
  TempDir dir;
  q::CleanOptions options;
  options.headerless = true;
  options.ignorecolumns = {"1"};
  // The header is made of positions 0 to 4; position 1 is dropped and the target defaults to
  // position 4, so the kept names are renumbered 0, 1, 2 and the target is named target.
  const Cleaned c = clean_text(dir, "1,skipme,2,3,yes\n4,x,5,6,no\n", options);
  EXPECT_EQ(c.table, "1.0,2.0,3.0,0\n4.0,5.0,6.0,1\n");
  EXPECT_EQ(c.result.processed_header, texts({"0", "1", "2", "target"}));
  EXPECT_EQ(c.result.map_processed_indices_to_originals, (std::vector<std::int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(c.result.n_attrs, 3);
}

TEST(Clean, TextCellsAreHashed) {
  TempDir dir;
  // "(3)", the quoted "1,000" and infx are not read as numbers and are written as integer hashes,
  // an empty cell becomes 0, and 1e308 stays a number printed as 1e+308.
  const Cleaned c = clean_text(dir, "a,b,c,l\n(3),\"1,000\",infx,x\n,abc,1e308,x\n");
  EXPECT_EQ(c.table, "1842515611,3022496535,1213904016,0\n0,891568578,1e+308,0\n");
}

TEST(Clean, ByteOrderMarkStaysInTheFirstName) {
  TempDir dir;
  // The three byte-order-mark bytes are not stripped: they stay part of the first column's name.
  const Cleaned c = clean_text(dir,
                               "\xEF\xBB\xBF"
                               "a,l\n1,x\n");
  EXPECT_EQ(c.result.processed_header, texts({"\xEF\xBB\xBF"
                                              "a",
                                              "l"}));
  EXPECT_EQ(c.table, "1.0,0\n");
}

// The cleaned table does not depend on where the output is written out or
// where the input is read in: the fixture's rows cross every boundary.
TEST(Clean, BufferBoundariesDoNotChangeTheBytes) {
  // Six output buffer sizes times five input chunk sizes give thirty runs over the same file, down
  // to one byte each, and every run must produce the same bytes and 52 rows.
  TempDir dir;
  const std::string expected = read_file(kFixtures + "/boundary.expected");
  q::CleanOptions options;
  options.ignorelabels = {"skip"};
  options.ignorecolumns = {"id"};
  for (std::size_t out_bytes : {1, 2, 7, 40, 1000, 4 << 20}) {
    for (std::size_t in_bytes : {1, 3, 13, 256, 1 << 20}) {
      options.output_buffer_bytes = out_bytes;
      options.input_chunk_bytes = in_bytes;
      const auto result = q::clean(kFixtures + "/boundary.csv", dir / "out.csv", options);
      // ASSERT stops at the first mismatch and names the buffer size and chunk size that caused
      // it.
      ASSERT_EQ(read_file(dir / "out.csv"), expected) << out_bytes << "/" << in_bytes;
      ASSERT_EQ(result.n_instances, 52);
    }
  }
}

namespace {

// Runs the plain Python cleaner on the same input and compares everything.
void expect_same_as_python(const TempDir& dir, const std::string& input,
                           const nlohmann::json& options_json, const q::CleanOptions& options) {
  write_file(dir / "in.csv", input);
  write_file(dir / "opts.json", options_json.dump());
  // The wrapper receives reference_clean.py, in.csv, py.csv, opts.json and py.json in that order;
  // it passes the options file's text as one argument and saves the reference cleaner's standard
  // output to py.json.
  const std::string script =
      "import json, subprocess, sys\n"
      "out = subprocess.run([sys.executable, sys.argv[1], sys.argv[2], sys.argv[3], "
      "open(sys.argv[4]).read()], capture_output=True, text=True, check=True).stdout\n"
      "open(sys.argv[5], 'w').write(out)\n";
  write_file(dir / "run.py", script);
  // check=True makes the wrapper fail when the reference cleaner fails, so a nonzero exit stops
  // this helper before anything is compared.
  ASSERT_EQ(run_process({"/usr/bin/python3", dir / "run.py", kFixtures + "/reference_clean.py",
                         dir / "in.csv", dir / "py.csv", dir / "opts.json", dir / "py.json"}),
            0);
  const auto result = q::clean(dir / "in.csv", dir / "cpp.csv", options);
  // Requiring at least one row keeps two empty outputs from passing as a match.
  ASSERT_GT(result.n_instances, 0);
  EXPECT_EQ(read_file(dir / "cpp.csv"), read_file(dir / "py.csv"));
  // py.json holds one array in the eight-field order of to_value's tuple, so py[0] to py[7] line
  // up with the fields compared below.
  const auto py = nlohmann::json::parse(read_file(dir / "py.json"));
  EXPECT_EQ(result.n_classes, py[0].get<std::int64_t>());
  EXPECT_EQ(result.n_instances, py[1].get<std::int64_t>());
  EXPECT_EQ(result.n_attrs, py[2].get<std::int64_t>());
  EXPECT_EQ(pairs(result.mapping), py[3].get<Pairs>());
  EXPECT_EQ(result.processed_header, py[4].get<std::vector<std::string>>());
  EXPECT_EQ(result.map_processed_indices_to_originals, py[5].get<std::vector<std::int64_t>>());
  EXPECT_EQ(result.all_classes, py[6].get<std::vector<std::string>>());
  EXPECT_EQ(pairs(result.class_counts), py[7].get<Pairs>());
}

}  // namespace

TEST(CleanOracle, FixtureMatchesPythonCleaner) {
  TempDir dir;
  q::CleanOptions options;
  options.ignorelabels = {"skip"};
  options.ignorecolumns = {"id"};
  // The JSON options and the CleanOptions must say the same thing, because the two cleaners each
  // read only their own copy.
  expect_same_as_python(dir, read_file(kFixtures + "/boundary.csv"),
                        {{"ignorelabels", {"skip"}}, {"ignorecolumns", {"id"}}}, options);
}

TEST(CleanOracle, RandomTablesMatchPythonCleaner) {
  // A fixed seed makes every run build the same four tables.
  std::mt19937_64 rng(2024);
  const std::vector<std::string> cells = {"1",
                                          "-2.5",
                                          "1e5",
                                          "abc",
                                          "",
                                          " 7 ",
                                          "(3)",
                                          "a,b",
                                          "NaNx",
                                          "1_0",
                                          "007",
                                          "\"q\"",
                                          "-0",
                                          "1e-7",
                                          "-1e308",
                                          "x\ny",
                                          "0x1F",
                                          "\xC3\xA9",
                                          "12345678901234567890"};
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    // Between 2 and 7 columns, so c0 and c1 always exist for the target and ignorecolumns options
    // below.
    const int cols = 2 + static_cast<int>(rng() % 6);
    std::string text;
    for (int c = 0; c < cols; ++c) text += (c ? ",c" : "c") + std::to_string(c);
    text += "\n";
    for (int r = 0; r < 3000; ++r) {
      for (int c = 0; c < cols; ++c) {
        // The last column holds L0 to L4; the other cells come from the list above, which mixes
        // numbers, texts, edge-case numerals and multi-byte text.
        std::string cell =
            c + 1 == cols ? "L" + std::to_string(rng() % 5) : cells[rng() % cells.size()];
        // Cells holding a comma, a quote or a newline are written in CSV quoting, with each inner
        // quote doubled.
        if (cell.find_first_of(",\"\n") != std::string::npos) {
          std::string quoted = "\"";
          for (char ch : cell) quoted += ch == '"' ? "\"\"" : std::string(1, ch);
          cell = quoted + "\"";
        }
        text += (c ? "," : "") + cell;
      }
      // About one row in ten ends with CRLF and one in fifty is followed by a blank line, so both
      // cleaners also see mixed line ends.
      text += rng() % 10 == 0 ? "\r\n" : "\n";
      if (rng() % 50 == 0) text += "\n";
    }
    q::CleanOptions options;
    options.ignorelabels = {"L3"};
    options.target = "c0";
    options.ignorecolumns = {"c1"};
    expect_same_as_python(dir, text,
                          {{"ignorelabels", {"L3"}}, {"target", "c0"}, {"ignorecolumns", {"c1"}}},
                          options);
  }
}

TEST(HeaderAndTarget, TargetsAndIgnoredColumns) {
  TempDir dir;
  // The header has six names: a appears twice and the last name is empty.
  write_file(dir / "t.csv", "a,b,c,3,a,\n1,2,3,4,5,6\n");
  // A header table takes names only: there is no column named 2, and "3" is a name.
  EXPECT_EQ(q::get_header_and_target_column(dir / "t.csv", "3").target_column, 3);
  EXPECT_THROW(q::get_header_and_target_column(dir / "t.csv", "z"), core::ValueError);
  // A repeated name is found at its first occurrence.
  const auto ht = q::get_header_and_target_column(dir / "t.csv", "a");
  EXPECT_EQ(ht.target_column, 0);
  // Only the first a (index 0) is dropped, the second a at index 4 stays, and the target at 3
  // never appears in the keep list.
  EXPECT_EQ(q::get_idxs_to_keep(ht.header, {"a"}, false, 3),
            (std::vector<std::int64_t>{1, 2, 4, 5}));
  // An empty entry names the column whose name is empty.
  EXPECT_EQ(q::get_idxs_to_keep(ht.header, {""}, false, 0),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  // With no target given, the last column (5) is the target.
  EXPECT_EQ(q::get_header_and_target_column(dir / "t.csv").target_column, 5);

  // Headerless: the target is the position's exact decimal text.
  EXPECT_EQ(q::get_header_and_target_column(dir / "t.csv", "2", true).target_column, 2);
  // A headerless target must be the exact decimal text of a position, so a leading zero, a sign, a
  // point, a space or a letter is refused.
  for (const char* bad : {"02", "+2", "2.0", " 2", "a"}) {
    EXPECT_THROW(q::get_header_and_target_column(dir / "t.csv", bad, true), core::ValueError)
        << bad;
  }
  const auto hl = q::get_header_and_target_column(dir / "t.csv", "", true);
  EXPECT_EQ(hl.header, texts({"0", "1", "2", "3", "4", "5"}));
  for (const char* entry : {"+2", "02", " 2 ", "2_0_0_0"}) {
    // Ignored entries are instead read as Python int() reads them, so +2, 02 and " 2 " drop column
    // 2, while 2_0_0_0 reads as 2000 and drops nothing.
    const auto keep = q::get_idxs_to_keep(hl.header, {entry}, true, 5);
    const bool drops_two = std::find(keep.begin(), keep.end(), 2) == keep.end();
    EXPECT_EQ(drops_two, std::string(entry) != "2_0_0_0") << entry;
  }
  // Entries outside 0 to 5, including negative and very large ones, are passed over without an
  // error.
  EXPECT_EQ(q::get_idxs_to_keep(hl.header, {"99", "-1", "99999999999999999999999"}, true, 5),
            (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // Ignoring every column except the target leaves an empty keep list.
  EXPECT_TRUE(q::get_idxs_to_keep(hl.header, {"0", "1", "2", "3", "4"}, true, 5).empty());
}

TEST(HeaderAndTarget, Messages) {
  TempDir dir;
  write_file(dir / "t.csv", "a,b,c,d\n1,2,3,4\n");
  // Returns the ValueError's message, or "no error" when the call does not throw.
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const core::ValueError& e) {
      return e.what();
    }
    return "no error";
  };
  const std::vector<std::string> header = texts({"a", "b", "c", "d"});
  EXPECT_EQ(message([&] { q::get_idxs_to_keep(header, {"d"}, false, 3); }),
            "The target column 3 is among those columns being ignored.");
  EXPECT_EQ(message([&] { q::get_idxs_to_keep(header, {"zz"}, false, 3); }),
            "'zz' is not in list of column names");
  EXPECT_EQ(message([&] {
              // In headerless mode x is read as an integer before any range check, so the message
              // is Python's int() message.
              q::get_idxs_to_keep(header, {"x", "3"}, true, 3);
            }),
            "invalid literal for int() with base 10: 'x'");
  // The entries are read first: a bad entry is reported before an ignored target.
  EXPECT_EQ(message([&] {
              // d is the target (3) and is ignored, but zz fails first because every entry is
              // resolved before the target is checked.
              q::get_idxs_to_keep(header, {"d", "zz"}, false, 3);
            }),
            "'zz' is not in list of column names");
  EXPECT_EQ(message([&] { q::get_header_and_target_column(dir / "t.csv", "z"); }),
            "'z' is not in list of column names");
  // A headerless target outside the positions names the valid range 0 to 3 in its message.
  EXPECT_EQ(message([&] { q::get_header_and_target_column(dir / "t.csv", "9", true); }),
            "'9' is not in list of column positions 0 to 3");
  write_file(dir / "bom.csv",
             "\xEF\xBB\xBF"
             "a,b\n1,2\n");
  // When a name is not found and the first name starts with a byte-order mark, the message also
  // points out the mark.
  EXPECT_EQ(message([&] { q::get_header_and_target_column(dir / "bom.csv", "a"); }),
            "'a' is not in list of column names (the first name starts with a byte-order mark, "
            "which is part of it)");
}

namespace {

// kind is compared with PyError::kind(); an empty message skips the text check.
struct BadInput {
  const char* name;
  std::string input;
  q::CleanOptions options;
  std::string kind;
  std::string message;  // empty: not compared
};

// Options with only target and ignorecolumns set; an empty target keeps the default of the last
// column.
q::CleanOptions with_target(std::string target, std::vector<std::string> ignore = {}) {
  q::CleanOptions o;
  o.target = std::move(target);
  o.ignorecolumns = std::move(ignore);
  return o;
}

}  // namespace

// Every bad input fails with its kind and message, and leaves no output
// behind: neither a cleaned table nor a temporary file.
TEST(CleanBadInput, EachFailsClearlyAndLeavesNoOutput) {
  // One byte more than the 131072-byte field limit quoted in the expected message.
  const std::string long_field(131073, 'x');
  const std::vector<BadInput> cases = {
      {"empty file", "", {}, "StopIteration", "Empty file."},
      {"ragged row", "a,b,l\n1,2,x\n3,y\n", {}, "IndexError", "list index out of range"},
      {"row without the target cell", "a,b,l\n1\n", {}, "IndexError", "list index out of range"},
      {"blank-only line is a one-field row",
       "a,l\n1,x\n   \n",
       {},
       "IndexError",
       "list index out of range"},
      {"unclosed quote",
       "a,l\n1,\"x\n2,y\n",
       {},
       "Error",
       "unexpected end of data: the quoted field that starts on line 2 is not closed"},
      {"NUL", "a,l\n1\x00,x\n"s, {}, "Error", "line contains NUL"},
      {"invalid UTF-8",
       "a,l\n\xFF,x\n",
       {},
       "UnicodeDecodeError",
       "'utf-8' codec can't decode byte 0xff in position 4: invalid start byte"},
      {"field over the limit",
       "a,l\n" + long_field + ",x\n",
       {},
       "Error",
       "field larger than field limit (131072)"},
      {"target not in header", "a,l\n1,x\n", with_target("label"), "ValueError",
       "'label' is not in list of column names"},
      {"target also ignored", "a,b,l\n1,2,x\n", with_target("", {"l"}), "ValueError",
       "The target column 2 is among those columns being ignored."},
      {"ignored column not in header", "a,b,l\n1,2,x\n", with_target("", {"c"}), "ValueError",
       "'c' is not in list of column names"},
      {"blank header line", "\n1,x\n", {}, "IndexError", "list index out of range"},
      {"NaN attribute",
       "a,b,l\n1,2,x\n3,NaN,y\n",
       {},
       "ValueError",
       "The attribute column 'b' holds a value that is not a number ('NaN') on line 3 of the "
       "input. NaN cannot be measured: replace it with a number or a text code, or leave the "
       "column out with -ignorecolumns."},
      {"infinite attribute",
       "a,b\n1,x\n2,y\ninf,x\n3,y\n",
       {},
       "ValueError",
       "The attribute column 'a' holds a value that is not finite ('inf') on line 4 of the "
       "input. An infinity cannot be measured: replace it with a number or a text code, or "
       "leave the column out with -ignorecolumns."},
      {"number beyond the double range",
       "a,b,l\n1,2,x\n3,-1e400,y\n",
       {},
       "ValueError",
       "The attribute column 'b' holds a value that is not finite ('-1e400') on line 3 of the "
       "input. An infinity cannot be measured: replace it with a number or a text code, or "
       "leave the column out with -ignorecolumns."},
  };
  // Each case gets its own folder, so a file left over from one case cannot hide in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "in.csv", c.input);
    // Catching the PyError base lets one handler check every kind by its name.
    try {
      q::clean(dir / "in.csv", dir / "out.csv", c.options);
      ADD_FAILURE() << "no error";
    } catch (const core::PyError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // Only in.csv may remain: the failure must have left no cleaned table and no temporary file.
    EXPECT_EQ(dir.entries(), texts({"in.csv"}));
  }
}

TEST(CleanBadInput, ValueErrorsAreValueErrors) {
  // The driver maps kinds to exit codes: a decoding error must count as a
  // value error (54), a reader error as another error (50).
  TempDir dir;
  // The two bytes start a three-byte UTF-8 sequence that is never finished; EXPECT_THROW passes
  // only if the thrown type is ValueError or derives from it.
  write_file(dir / "in.csv", "a,l\n\xE2\x82,x\n");
  EXPECT_THROW(q::clean(dir / "in.csv", dir / "out.csv"), core::ValueError);
}

TEST(CleanBadInput, FailureKeepsAnEarlierOutputUntouched) {
  TempDir dir;
  write_file(dir / "out.csv", "earlier\n");
  // The third row lacks the target cell, so the run fails only after a row has been written.
  write_file(dir / "in.csv", "a,l\n1,x\n2\n");
  EXPECT_THROW(q::clean(dir / "in.csv", dir / "out.csv"), core::IndexError);
  // The earlier out.csv keeps its bytes and nothing else is added next to it.
  EXPECT_EQ(read_file(dir / "out.csv"), "earlier\n");
  EXPECT_EQ(dir.entries(), texts({"in.csv", "out.csv"}));
}

TEST(CleanBadInput, OutputOverTheInputIsRefused) {
  TempDir dir;
  const std::string input = "a,l\n1,x\n";
  write_file(dir / "in.csv", input);
  std::filesystem::create_symlink(dir / "in.csv", dir / "link.csv");
  // The same file named three ways: directly, through a symlink, and through a path containing
  // "/./".
  for (const std::string& out :
       {dir / "in.csv", dir / "link.csv", dir.path().string() + "/./in.csv"}) {
    try {
      q::clean(dir / "in.csv", out);
      ADD_FAILURE() << "no error for " << out;
    } catch (const core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("is the input file"), std::string::npos) << e.what();
    }
    // The input must be unchanged after each refusal.
    EXPECT_EQ(read_file(dir / "in.csv"), input);
  }
}

TEST(CleanBadInput, MissingFilesAreOpenErrors) {
  TempDir dir;
  // A missing input and a missing output folder both raise FileNotFoundError.
  EXPECT_THROW(q::clean(dir / "none.csv", dir / "out.csv"), core::FileNotFoundError);
  write_file(dir / "in.csv", "a,l\n1,x\n");
  EXPECT_THROW(q::clean(dir / "in.csv", dir / "no/such/dir/out.csv"), core::FileNotFoundError);
}
