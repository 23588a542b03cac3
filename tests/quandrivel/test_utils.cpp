// CSV utilities: reservoir sampling (checked against Python's random),
// merging of inputs, and the header-preserving preprocessor.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "quandrivel/utils.hpp"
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

// Builds one record per line with no header, e.g. `records(3)` gives "r0\nr1\nr2\n" and
// `records(2, 5)` gives "r5\nr6\n".
std::string records(int n, int from = 0) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += "r" + std::to_string(i) + "\n";
  return out;
}

// Holds the bytes written to `out.csv` together with the bool that `subsample` returned.
struct Sampled {
  std::string text;
  bool subsampled;
};

// Each call overwrites `in.csv` and `out.csv` in the same directory, so successive calls in one
// test never see each other's files.
Sampled sample(const TempDir& dir, const std::string& input, std::int64_t n, bool headerless) {
  write_file(dir / "in.csv", input);
  const bool result = q::subsample(dir / "in.csv", dir / "out.csv", n, headerless);
  return {read_file(dir / "out.csv"), result};
}

// Runs `f` and returns the message of a `PyError` it throws, also storing the error's kind when
// `kind` is given. It returns "no error" if `f` ends normally. Other exception types pass through
// to the test.
template <typename F>
std::string error_of(F&& f, std::string* kind = nullptr) {
  try {
    f();
  } catch (const core::PyError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "no error";
}

}  // namespace

// Output rows end in CRLF. In these cases `subsample` returns true exactly when there are more
// records than `n`: 5 records with n 2 gives true, 3 with n 3 gives false, and 4 with n 0 gives
// true with nothing written.
TEST(Subsample, ReservoirDrawsAsPythonRandomSeededWithZero) {
  TempDir dir;
  struct Case {
    int records;
    std::int64_t n;
    std::string expected;
    bool subsampled;
  };
  const std::vector<Case> cases = {
      {5, 2, "r4\r\nr2\r\n", true},
      {10, 3, "r5\r\nr1\r\nr6\r\n", true},
      {3, 3, "r0\r\nr1\r\nr2\r\n", false},
      {4, 3, "r0\r\nr1\r\nr2\r\n", true},
      {4, 0, "", true},
      {0, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, n " + std::to_string(c.n));
    const Sampled s = sample(dir, records(c.records), c.n, true);
    EXPECT_EQ(s.text, c.expected);
    EXPECT_EQ(s.subsampled, c.subsampled);
  }
}

TEST(Subsample, HeaderBlankLinesAndQuoting) {
  TempDir dir;
  // A header with no rows writes back just the header and reports no sampling.
  Sampled s = sample(dir, "h1,h2\n", 5, false);
  EXPECT_EQ(s.text, "h1,h2\r\n");
  EXPECT_FALSE(s.subsampled);
  // With n 0 and two rows, only the header is written, and the call reports that sampling took
  // place.
  s = sample(dir, "h\n1\n2\n", 0, false);
  EXPECT_EQ(s.text, "h\r\n");
  EXPECT_TRUE(s.subsampled);
  // Blank lines do not count; a blank header stays an empty first line.
  s = sample(dir, "\n\nr0\n\nr1\n\n", 5, false);
  EXPECT_EQ(s.text, "\r\nr0\r\nr1\r\n");
  EXPECT_FALSE(s.subsampled);
  // Quoting is rewritten the standard way.
  s = sample(dir, "\"a\",b\r\n\"x\ny\",\"q\"\"\"\n\"\"\n \n", 10, true);
  EXPECT_EQ(s.text, "a,b\r\n\"x\ny\",\"q\"\"\"\r\n\"\"\r\n \r\n");
  // The same input and n give the same bytes every time.
  const std::string big = records(500);
  // Two runs over the same 500 records and n 17 must give identical bytes.
  EXPECT_EQ(sample(dir, big, 17, true).text, sample(dir, big, 17, true).text);
}

// The script is a reference reservoir sampler. It keeps the first n rows, then for row t draws m
// in [0, t] and replaces slot m when m < n. It skips empty rows and writes the header first.
TEST(Subsample, MatchesPythonOnALargerTable) {
  TempDir dir;
  std::string input = "id,v\n";
  for (int i = 0; i < 5000; ++i) {
    // The second column is i*7 mod 13, e.g. i 2 gives 14 mod 13 = 1. An empty line follows every
    // row whose index is a multiple of 97, which tests the skipping.
    input += std::to_string(i) + "," + std::to_string(i * 7 % 13) + "\n";
    if (i % 97 == 0) input += "\n";
  }
  write_file(dir / "in.csv", input);
  write_file(dir / "ref.py",
             "import csv, random, sys\n"
             "random.seed(0)\n"
             "with open(sys.argv[1], encoding='utf-8') as f:\n"
             "    r = csv.reader(f)\n"
             "    header = next(r)\n"
             "    res, t, n = [], 0, int(sys.argv[3])\n"
             "    for row in r:\n"
             "        if not row: continue\n"
             "        if t < n: res.append(row)\n"
             "        else:\n"
             "            m = random.randint(0, t)\n"
             "            if m < n: res[m] = row\n"
             "        t += 1\n"
             "with open(sys.argv[2], 'w', encoding='utf-8', newline='') as f:\n"
             "    w = csv.writer(f)\n"
             "    w.writerow(header)\n"
             "    w.writerows(res)\n");
  // Every n here is below the 5000 rows, so each run must report that it sampled.
  for (const std::string n : {"1", "250", "4999"}) {
    // The reference output comes from the system `python3` at `/usr/bin`. Any non-zero exit stops
    // the test.
    ASSERT_EQ(run_process({"/usr/bin/python3", dir / "ref.py", dir / "in.csv", dir / "py.csv", n}),
              0);
    EXPECT_TRUE(q::subsample(dir / "in.csv", dir / "out.csv", std::stoll(n), false));
    EXPECT_EQ(read_file(dir / "out.csv"), read_file(dir / "py.csv")) << "n " << n;
  }
}

TEST(Subsample, Errors) {
  TempDir dir;
  write_file(dir / "empty.csv", "");
  std::string kind;
  // With a header expected, an empty input throws `ValueError` "Empty file.". Headerless, the same
  // file returns false and writes an empty output.
  EXPECT_EQ(error_of([&] { q::subsample(dir / "empty.csv", dir / "out.csv", 3, false); }, &kind),
            "Empty file.");
  EXPECT_EQ(kind, "ValueError");
  EXPECT_FALSE(q::subsample(dir / "empty.csv", dir / "out.csv", 3, true));
  EXPECT_EQ(read_file(dir / "out.csv"), "");

  // A failure while reading leaves an earlier output untouched.
  write_file(dir / "out.csv", "earlier");
  // A byte that is not valid UTF-8 throws `UnicodeDecodeError`, and a NUL byte throws `CsvError`.
  // After both, `out.csv` still holds "earlier".
  write_file(dir / "bad.csv", "h\nok\n\xFF\n");
  EXPECT_THROW(q::subsample(dir / "bad.csv", dir / "out.csv", 3, false), core::UnicodeDecodeError);
  write_file(dir / "nul.csv", "h\nok\x00\n"s);
  EXPECT_THROW(q::subsample(dir / "nul.csv", dir / "out.csv", 3, false), core::CsvError);
  EXPECT_EQ(read_file(dir / "out.csv"), "earlier");

  // Sampling a table onto itself is refused and the table kept.
  write_file(dir / "in.csv", "h\n1\n2\n");
  // Using the same path for input and output throws `ValueError` before the input is touched.
  EXPECT_THROW(q::subsample(dir / "in.csv", dir / "in.csv", 1, false), core::ValueError);
  EXPECT_EQ(read_file(dir / "in.csv"), "h\n1\n2\n");
  EXPECT_THROW(q::subsample(dir / "missing.csv", dir / "out.csv", 1, false),
               core::FileNotFoundError);
}

// From `a.csv`, the empty and all-blank lines are dropped. `b.csv` has CRLF ends and a tab-only
// line, `c.csv` is empty and `d.csv` is a header only. The merged file uses `\n` throughout.
TEST(Concatcsv, MergesInputsDroppingLaterHeadersAndBlankLines) {
  TempDir dir;
  write_file(dir / "a.csv", "x,y\n1,2\n\n   \n3,4\n");
  write_file(dir / "b.csv", "x,y\r\n5,6\r\n\t\r\n7,8\r\n");
  write_file(dir / "c.csv", "");
  write_file(dir / "d.csv", "x,y\n");
  q::concatcsv(dir / "m.csv", {dir / "a.csv", dir / "b.csv", dir / "c.csv", dir / "d.csv"});
  EXPECT_EQ(read_file(dir / "m.csv"), "x,y\n1,2\n3,4\n5,6\n7,8\n");

  // Passing true keeps each later input's header line as data.
  q::concatcsv(dir / "m.csv", {dir / "a.csv", dir / "b.csv"}, true);
  EXPECT_EQ(read_file(dir / "m.csv"), "x,y\n1,2\n3,4\nx,y\n5,6\n7,8\n");

  // A later input's first line is dropped whatever it holds; a blank first
  // line lets its header through as data.
  write_file(dir / "e.csv", "\nx,y\n9,9\n");
  q::concatcsv(dir / "m.csv", {dir / "a.csv", dir / "e.csv"});
  EXPECT_EQ(read_file(dir / "m.csv"), "x,y\n1,2\n3,4\nx,y\n9,9\n");

  // One input: a copy of its non-blank lines, a lone CR read as a line end.
  write_file(dir / "f.csv", "a\rb\r\r c \r");
  q::concatcsv(dir / "m.csv", {dir / "f.csv"});
  EXPECT_EQ(read_file(dir / "m.csv"), "a\nb\n c \n");
}

// The line end missing after `a.csv`'s last row is supplied before `b.csv`'s rows. The merged
// file's final line keeps no end, just as `b.csv` has none.
TEST(Concatcsv, ALastLineWithoutLineEndIsNotGluedToTheNextInput) {
  TempDir dir;
  write_file(dir / "a.csv", "x,y\n1,2");
  write_file(dir / "b.csv", "x,y\n3,4");
  q::concatcsv(dir / "m.csv", {dir / "a.csv", dir / "b.csv"});
  EXPECT_EQ(read_file(dir / "m.csv"), "x,y\n1,2\n3,4");
}

TEST(Concatcsv, WhiteSpaceLinesInsideQuotedFieldsAreDroppedToo) {
  // The merge works on lines, not CSV fields.
  TempDir dir;
  // The blank line inside the quoted field is removed, which joins "multi" directly to "line".
  write_file(dir / "a.csv", "x,y\n\"multi\n \nline\",2\n");
  q::concatcsv(dir / "m.csv", {dir / "a.csv"});
  EXPECT_EQ(read_file(dir / "m.csv"), "x,y\n\"multi\nline\",2\n");
  // Unicode white space counts as blank, as str.strip() has it.
  write_file(dir / "u.csv", "x\n\xC2\xA0\xE3\x80\x80\n\x1C\n1\n");
  q::concatcsv(dir / "m.csv", {dir / "u.csv"});
  EXPECT_EQ(read_file(dir / "m.csv"), "x\n1\n");
}

TEST(Concatcsv, Errors) {
  TempDir dir;
  write_file(dir / "a.csv", "x\n1\n");
  std::string kind;
  // An empty input list throws `IndexError`, and no output file is created.
  EXPECT_EQ(error_of([&] { q::concatcsv(dir / "m.csv", {}); }, &kind), "list index out of range");
  EXPECT_EQ(kind, "IndexError");
  EXPECT_FALSE(file_exists(dir / "m.csv"));

  // A missing later input also leaves no `m.csv` behind.
  EXPECT_THROW(q::concatcsv(dir / "m.csv", {dir / "a.csv", dir / "none.csv"}),
               core::FileNotFoundError);
  EXPECT_FALSE(file_exists(dir / "m.csv"));
  write_file(dir / "bad.csv", "x\n\xC3\n");
  // An input ending in an incomplete UTF-8 sequence throws `ValueError`.
  EXPECT_THROW(q::concatcsv(dir / "m.csv", {dir / "a.csv", dir / "bad.csv"}), core::ValueError);

  // Merging into one of the inputs would destroy it.
  EXPECT_THROW(q::concatcsv(dir / "a.csv", {dir / "a.csv"}), core::ValueError);
  EXPECT_EQ(read_file(dir / "a.csv"), "x\n1\n");
  // Only the two inputs remain, so neither a merged file nor any other file is left behind.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.csv", "bad.csv"}));
}

namespace {

// Writes the input, runs `preprocess` and reads `out.csv` into `output`. By default the table has
// a header, the target is empty (so the last column is the class), and nothing is ignored.
q::PreprocessResult run_preprocess(const TempDir& dir, const std::string& input,
                                   std::string& output, const std::string& target = "",
                                   bool headerless = false,
                                   const std::vector<std::string>& ignorecolumns = {},
                                   const std::vector<std::string>& ignorelabels = {}) {
  write_file(dir / "in.csv", input);
  auto result = q::preprocess(dir / "in.csv", dir / "out.csv", target, headerless, ignorecolumns,
                              ignorelabels);
  output = read_file(dir / "out.csv");
  return result;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(Preprocess, HeaderTables) {
  TempDir dir;
  std::string out;
  // The header comes back as read, and the classes are listed in first-seen order.
  auto r = run_preprocess(dir, "a,b,c\n1,2,x\n3,4,y\n", out);
  EXPECT_EQ(out, "a,b,c\n1,2,x\n3,4,y\n");
  EXPECT_EQ(r.header, (Texts{"a", "b", "c"}));
  EXPECT_EQ(r.unique_classes, (Texts{"x", "y"}));

  // Naming target `a` moves that column to the end of the header and of every row.
  r = run_preprocess(dir, "a,b,c\n1,2,x\n3,4,y\n", out, "a");
  EXPECT_EQ(out, "b,c,a\n2,x,1\n4,y,3\n");
  EXPECT_EQ(r.unique_classes, (Texts{"1", "3"}));

  // Attribute cells lose the four characters; class cells stay as read.
  run_preprocess(dir, "a,l\n\"1,(5)\",\"p,q\"\n", out);
  EXPECT_EQ(out, "a,l\n15,p,q\n");

  // Class texts: finite floats give their integer part.
  r = run_preprocess(
      dir, "a,l\n0,1.0\n0,1\n0,1.7\n0,nan\n0,inf\n0,1e400\n0,-0.5\n0,1e3\n0,-1.5e2\n0,yes\n", out);
  EXPECT_EQ(r.unique_classes, (Texts{"1", "nan", "inf", "1e400", "0", "1000", "-150", "yes"}));
  EXPECT_EQ(out, "a,l\n0,1.0\n0,1\n0,1.7\n0,nan\n0,inf\n0,1e400\n0,-0.5\n0,1e3\n0,-1.5e2\n0,yes\n");

  // ignorelabels compares the cell text; dropped rows still count as classes.
  r = run_preprocess(dir, "a,l\n1,1\n2,1.0\n\n3,2\n", out, "", false, {}, {"1", "2"});
  EXPECT_EQ(out, "a,l\n2,1.0\n");
  EXPECT_EQ(r.unique_classes, (Texts{"1", "2"}));

  // A row that ends before its class cell: the class text is None.
  r = run_preprocess(dir, "a,b,l\n1,2\n", out, "", false, {}, {"None"});
  EXPECT_EQ(out, "a,b,l\n1,2,None\n");
  EXPECT_EQ(r.unique_classes, (Texts{"None"}));

  // Dropping every attribute leaves the class column alone.
  run_preprocess(dir, "a,b,l\n1,2,x\n", out, "", false, {"a", "b"});
  EXPECT_EQ(out, "l\nx\n");

  // A large whole number comes out as the nearest double's digits.
  r = run_preprocess(dir, "a,l\n0,1e20\n0,12345678901234567890\n", out);
  EXPECT_EQ(r.unique_classes, (Texts{"100000000000000000000", "12345678901234567168"}));
}

TEST(Preprocess, HeaderlessTables) {
  TempDir dir;
  std::string out;
  // Without a header, the column names are the positions "0", "1" and "2".
  auto r = run_preprocess(dir, "1,2,x\n3,4,y\n", out, "", true);
  EXPECT_EQ(out, "1,2,x\n3,4,y\n");
  EXPECT_EQ(r.header, (Texts{"0", "1", "2"}));
  EXPECT_EQ(r.unique_classes, (Texts{"x", "y"}));

  // Target 0 goes last and position 1 is dropped, so row 1,2,x becomes x,1.
  run_preprocess(dir, "1,2,x\n3,4,y\n", out, "0", true, {"1"});
  EXPECT_EQ(out, "x,1\ny,3\n");
  // Ignoring the last position with no target changes nothing.
  run_preprocess(dir, "1,2,x\n3,4,y\n", out, "", true, {"2"});
  EXPECT_EQ(out, "1,2,x\n3,4,y\n");
  // 02 passes the check but names no position.
  run_preprocess(dir, "1,2,x\n", out, "", true, {"02"});
  EXPECT_EQ(out, "1,2,x\n");
  // -2 takes the class from the cell before the last, which stays an attribute.
  r = run_preprocess(dir, "1,2,x\n3,4,y\n", out, "-2", true);
  EXPECT_EQ(out, "1,2,x,2\n3,4,y,4\n");
  EXPECT_EQ(r.unique_classes, (Texts{"2", "4"}));
  // The first row fixes the columns; extra cells later are ignored.
  run_preprocess(dir, "1,2,x\n3,4,y,z\n", out, "", true);
  EXPECT_EQ(out, "1,2,x\n3,4,y\n");
}

// Before each case `out.csv` is reset to "earlier". An empty expected message checks only the
// error kind. A missing header reports None for an empty file and [] for a file whose first line
// is empty.
TEST(Preprocess, Errors) {
  TempDir dir;
  write_file(dir / "h.csv", "a,b,c\n1,2,x\n");
  write_file(dir / "e.csv", "");
  write_file(dir / "blank.csv", "\n1,2\n");
  struct Case {
    std::string input;
    std::string target;
    bool headerless;
    std::vector<std::string> ignore;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"h.csv", "z", false, {}, "NameError", "Target 'z' not found! Header is: ['a', 'b', 'c']"},
      {"e.csv", "", false, {}, "NameError", "Target '' not found! Header is: None"},
      {"blank.csv", "", false, {}, "NameError", "Target '' not found! Header is: []"},
      {"h.csv", "b", false, {"b"}, "ValueError", "Attribute 'b' is the target. Cannot ignore."},
      {"h.csv", "", false, {"c"}, "ValueError", "Attribute 'c' is the target. Cannot ignore."},
      {"h.csv",
       "",
       false,
       {"z"},
       "NameError",
       "Attribute 'z' not found in header. Header is: ['a', 'b', 'c']"},
      {"h.csv",
       "b",
       true,
       {},
       "NameError",
       "No header found but attribute name given as target. Specify index instead."},
      {"h.csv", "2", true, {"2"}, "ValueError", "Attribute 2 is the target. Cannot ignore."},
      {"h.csv", "2", true, {"+2"}, "ValueError", "Attribute 2 is the target. Cannot ignore."},
      {"h.csv",
       "",
       true,
       {"b2"},
       "ValueError",
       "No header found but attribute name given in ignore column list. Specify index instead."},
      {"e.csv", "", true, {}, "ValueError", "Empty file."},
      {"blank.csv", "", true, {}, "IndexError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " target '" + c.target + "'");
    write_file(dir / "out.csv", "earlier");
    std::string kind;
    const std::string message = error_of(
        [&] { q::preprocess(dir / c.input, dir / "out.csv", c.target, c.headerless, c.ignore); },
        &kind);
    EXPECT_EQ(kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(read_file(dir / "out.csv"), "earlier");  // nothing written on failure
  }
  // A row missing a kept attribute cell fails; the same path is refused.
  write_file(dir / "short.csv", "a,b,c\n1,2,x\n1\n");
  // The third row has only its first cell, so reading attribute `b` throws `IndexError`.
  EXPECT_THROW(q::preprocess(dir / "short.csv", dir / "out.csv"), core::IndexError);
  // Preprocessing a table onto itself throws `ValueError`, and the following check shows the file
  // unchanged.
  EXPECT_THROW(q::preprocess(dir / "h.csv", dir / "h.csv"), core::ValueError);
  EXPECT_EQ(read_file(dir / "h.csv"), "a,b,c\n1,2,x\n");
}
