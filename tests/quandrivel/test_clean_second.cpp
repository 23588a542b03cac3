// The second cleaner: shape checks, whole numbers kept whole, truncation,
// class ids, contiguity, and the operation's state.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "quandrivel/clean_second.hpp"
#include "test_clean_util.hpp"

namespace q = orvellan::quandrivel;
namespace core = orvellan::core;
using orvellan::testing::read_file;
using orvellan::testing::TempDir;
using orvellan::testing::write_file;
using Texts = std::vector<std::string>;

namespace {

// Drives q::SecondCleaner::clean on small tables written into a temporary folder and checks the
// output table, the returned SecondCleanResult, and the static state left by the last pass. run
// writes in.csv, cleans it into out.csv and reads the output back; failure does the same and
// returns the core::ValueError message, or "no error". convert is tested alone on feature cells,
// then whole tables for class ids, caller mappings, headerless names and shape errors.
// SecondCleaner::state() reflects the most recent clean, so each state check must follow the run
// it describes.
struct Pass {
  std::string table;
  q::SecondCleanResult result;
};

// -1 is the rounding the tests pass when no rounding is wanted; 2 keeps two decimals. The same
// folder is reused, so each run overwrites the previous in.csv and out.csv.
Pass run(const TempDir& dir, const std::string& input, int rounding = -1, bool headerless = false,
         const core::Dict& mapping = {}) {
  write_file(dir / "in.csv", input);
  Pass r;
  r.result =
      q::SecondCleaner::clean(dir / "in.csv", dir / "out.csv", rounding, headerless, mapping);
  r.table = read_file(dir / "out.csv");
  return r;
}

// Only core::ValueError is caught; any other exception escapes and fails the test.
std::string failure(const TempDir& dir, const std::string& input, int rounding = -1,
                    bool headerless = false, const core::Dict& mapping = {}) {
  try {
    run(dir, input, rounding, headerless, mapping);
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "no error";
}

// Labels of the class column only, one per row, with a constant feature.
std::string labelled(const Texts& labels) {
  // Header f,l gives one feature column f and the label column l, with every feature 1.
  std::string out = "f,l\n";
  for (const auto& l : labels) out += "1," + l + "\n";
  return out;
}

// Returns the last comma-separated field of each line joined by spaces, e.g. "7,1.5,0\n1,2,1\n"
// gives "0 1". Each line must end with a line end, as the cleaner's output does.
std::string ids(const std::string& table) {
  std::string out;
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t end = table.find('\n', start);
    const std::string line = table.substr(start, end - start);
    out += (out.empty() ? "" : " ") + line.substr(line.rfind(',') + 1);
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(SecondCleaner, FeatureCells) {
  struct Case {
    const char* cell;
    int rounding;
    const char* expected;
  };
  // Integers keep their own digits, so 007 gives 7 and a 24-digit number is kept exactly; floats
  // print in Python's float repr, e.g. 1e3 as 1000.0 and 1e16 as 1e+16. Rounding cuts toward zero,
  // so -2.999 with 2 gives -2.99 and 3.7 with 0 gives 3.0. Cells that are not numbers, and nan,
  // become the large integers pinned here.
  const std::vector<Case> cases = {
      {"007", -1, "7"},
      {"+5", -1, "5"},
      {"1.50", -1, "1.5"},
      {"12", -1, "12"},
      {"1000", -1, "1000"},
      {"", -1, "0"},
      {"1e3", -1, "1000.0"},
      {"1e16", -1, "1e+16"},
      {"0.00001", -1, "1e-05"},
      {"inf", -1, "inf"},
      {"-inf", -1, "-inf"},
      {"nan", -1, "1810114945"},
      {"inf", 2, "3890785273"},
      {"3.14159", 2, "3.14"},
      {"-2.999", 2, "-2.99"},
      {"3.7", 0, "3.0"},
      {"12", 2, "12"},
      {"1_000", -1, "1000"},
      {" 42 ", -1, "42"},
      {"-0", -1, "0"},
      {"123456789012345678901234", -1, "123456789012345678901234"},
      {"abc", -1, "891568578"},
      {"1e400", 2, "2355505673"},
  };
  for (const auto& c : cases) {
    // convert is static and takes only the cell text and the rounding, with no table involved.
    EXPECT_EQ(q::SecondCleaner::convert(c.cell, c.rounding), c.expected)
        << c.cell << " rounding " << c.rounding;
  }
}

TEST(SecondCleaner, TableAndResult) {
  TempDir dir;
  // Characters are removed before conversion: a quoted 1,000 is 1000.
  const Pass r = run(dir, "a,b,c,label\n007,1.50,\"1,000\",yes\n(12),,nan,no\n\n1,2,3,yes\n");
  // (12) becomes 12 and the empty cell 0; the blank line is dropped, leaving three rows; yes and
  // no are not numbers and get ids 0 and 1 in first-seen order.
  EXPECT_EQ(r.table, "7,1.5,1000,0\n12,0,1810114945,1\n1,2,3,0\n");
  EXPECT_EQ(r.result.n_classes, 2);
  EXPECT_EQ(r.result.rowcount, 3);
  EXPECT_EQ(r.result.n_attrs, 3);
  // Text labels needed a mapping, so the result is not contiguous.
  EXPECT_FALSE(r.result.contiguous);
  EXPECT_EQ(core::py_repr(core::Value(r.result.mapping)), "{'yes': 0, 'no': 1}");
  EXPECT_EQ(r.result.header, (Texts{"a", "b", "c", "label"}));
  EXPECT_EQ(r.result.ogheader, r.result.header);
  EXPECT_EQ(r.result.raw_classlist, (Texts{"yes", "no"}));
  // to_value packs the result into an eight-element tuple whose repr is pinned here.
  EXPECT_EQ(core::py_repr(q::to_value(r.result)),
            "(2, 3, 3, False, {'yes': 0, 'no': 1}, ['a', 'b', 'c', 'label'], ['a', 'b', 'c', "
            "'label'], ['yes', 'no'])");
  // A header whose width differs from the data is accepted unchanged.
  EXPECT_EQ(run(dir, "only\n1,a\n2,b\n3,a\n").result.header, (Texts{"only"}));
}

TEST(SecondCleaner, ClassIdsAndContiguity) {
  TempDir dir;
  // Labels 1 and 0 already form ids from 0, so they are written as they are and no mapping is
  // made.
  Pass r = run(dir, labelled({"1", "0", "1"}));
  EXPECT_EQ(ids(r.table), "1 0 1");
  EXPECT_TRUE(r.result.contiguous);
  EXPECT_TRUE(r.result.mapping.empty());

  // 1 and 2 do not start at 0, so a mapping 1 to 0 and 2 to 1 is reported while the table keeps
  // the labels 1 2 2.
  r = run(dir, labelled({"1", "2", "2"}));
  EXPECT_EQ(ids(r.table), "1 2 2");
  EXPECT_FALSE(r.result.contiguous);
  EXPECT_EQ(core::py_repr(core::Value(r.result.mapping)), "{'1': 0, '2': 1}");

  r = run(dir, labelled({"yes", "no", "yes"}));
  EXPECT_EQ(ids(r.table), "0 1 0");
  EXPECT_FALSE(r.result.contiguous);

  // A text label takes its position in the class list, numeric ids included.
  r = run(dir, labelled({"2", "b", "1", "b"}));
  // classlist is 2, b, 1 in first-seen order and b's id is its index 1, so the rows read 2 1 1 1
  // while the numeric labels keep their own values.
  EXPECT_EQ(ids(r.table), "2 1 1 1");
  const q::SecondCleanState state = q::SecondCleaner::state();
  // In the state's classlist the text label b is held as the integer shown, while raw_classlist
  // keeps its text.
  EXPECT_EQ(core::py_repr(core::Value(state.classlist)),
            "['2', " + std::to_string(1908338681u) + ", '1']");
  EXPECT_EQ(state.raw_classlist, (Texts{"2", "b", "1"}));

  // 2 and 2.0 are one class; 1.7 and -1.7 truncate toward zero.
  r = run(dir, labelled({"2", "2.0", "1.7", "-1.7", "0"}));
  // 2.0 truncates to 2 and joins class 2, -1.7 truncates to -1, and raw_classlist keeps only the
  // first text of each class, so 2.0 is absent.
  EXPECT_EQ(ids(r.table), "2 2 1 -1 0");
  EXPECT_EQ(r.result.raw_classlist, (Texts{"2", "1.7", "-1.7", "0"}));

  // rounding applies to labels before the whole part is taken.
  r = run(dir, "f,l\n3.14159,1.75\n12,1.75\n1,0\n", 2);
  EXPECT_EQ(r.table, "3.14,1\n12,1\n1,0\n");
  EXPECT_TRUE(r.result.contiguous);
}

TEST(SecondCleaner, CallerMapping) {
  TempDir dir;
  // The mapped values 0 and 1 are already contiguous, so neither a new mapping nor a reverse
  // mapping is built.
  core::Dict mapping{{"cat", 0}, {"dog", 1}};
  Pass r = run(dir, labelled({"cat", "dog", "cat"}), -1, false, mapping);
  EXPECT_EQ(ids(r.table), "0 1 0");
  EXPECT_TRUE(r.result.contiguous);
  EXPECT_TRUE(r.result.mapping.empty());
  EXPECT_TRUE(q::SecondCleaner::state().revmapping.empty());

  // dog maps to the float 2.0, which is accepted as whole and written as 2.0; since 1 and 2.0 do
  // not start at 0, a mapping of their texts is reported.
  mapping = core::Dict{{"cat", 1}, {"dog", 2.0}};
  r = run(dir, labelled({"cat", "dog", "cat"}), -1, false, mapping);
  EXPECT_EQ(ids(r.table), "1 2.0 1");
  EXPECT_FALSE(r.result.contiguous);
  EXPECT_EQ(core::py_repr(core::Value(r.result.mapping)), "{'1': 0, '2.0': 1}");

  // 1.5 is not a whole number, so the whole mapping is refused.
  EXPECT_EQ(failure(dir, labelled({"cat", "dog", "cat"}), -1, false,
                    core::Dict{{"cat", 1.5}, {"dog", 1}}),
            "Class labels must be mapped to integer values.");
  // Every label in the input must be a key of the caller's mapping.
  EXPECT_EQ(
      failure(dir, labelled({"cat", "emu", "cat"}), -1, false, core::Dict{{"cat", 0}, {"dog", 1}}),
      "Class label 'emu' encountered in input not defined in user-provided mapping.");
}

TEST(SecondCleaner, HeaderlessNames) {
  TempDir dir;
  // Headerless columns are named by their index; the last, the label column, is renamed target in
  // header while ogheader keeps 2.
  const Pass r = run(dir, "1,2,a\n3,4,b\n5,6,a\n", -1, true);
  EXPECT_EQ(r.result.header, (Texts{"0", "1", "target"}));
  EXPECT_EQ(r.result.ogheader, (Texts{"0", "1", "2"}));
  EXPECT_EQ(r.table, "1,2,0\n3,4,1\n5,6,0\n");
}

TEST(SecondCleaner, ShapeAndClassChecks) {
  TempDir dir;
  // Each repeated name is listed once, followed by the whole header.
  EXPECT_EQ(failure(dir, "a,b,a\n1,2,x\n"),
            "RFC 4180 CSV format violation in header: Each column must have unique name. "
            "Duplicates: ['a']\nHeader:['a', 'b', 'a']");
  // A single column is too few, whatever the rows hold.
  EXPECT_EQ(failure(dir, "a\n1\n"),
            "Table must contain at least 1 input attribute column and 1 label column.");
  // The width comes from the data, not the header: the row of blanks is one field, so this fails
  // like a one-column table.
  EXPECT_EQ(failure(dir, "a,l\n   \n"),
            "Table must contain at least 1 input attribute column and 1 label column.");
  // Row numbers count data rows with blank lines skipped, so 3,x,9 is row 3.
  EXPECT_EQ(failure(dir, "a,l\n1,x\n2,y\n\n3,x,9\n"),
            "RFC 4180 CSV format violation in row 3: Each line must contain the same number of "
            "fields throughout the file.");
  // Blanks are a field rather than a blank line, so this one-field row breaks the width of 2 set
  // by the first row.
  EXPECT_EQ(failure(dir, "a,l\n1,x\n   \n"),
            "RFC 4180 CSV format violation in row 2: Each line must contain the same number of "
            "fields throughout the file.");
  // An empty label cell is refused even though the row has the right width.
  EXPECT_EQ(failure(dir, "a,l\n1,x\n2,\n"),
            "All cells in the target column must contain a class label.");
  // Here every row has its own label; the table with a repeated label just below passes.
  EXPECT_EQ(
      failure(dir, "a,l\n1,x\n2,y\n"),
      "This looks like a regression problem. This version can only deal with classification.");
  EXPECT_EQ(failure(dir, "a,l\n1,a\n2,b\n3,a\n"), "no error");
  // Empty or header only: the output is written (empty), then the class check fails.
  for (const std::string input : {"", "a,l\n"}) {
    // Seeded with text so the test can see the output was emptied before the class check failed.
    write_file(dir / "out.csv", "earlier");
    EXPECT_EQ(failure(dir, input), "Minimum amount classes must be 2.");
    EXPECT_EQ(read_file(dir / "out.csv"), "");
  }
  // A failure inside the pass leaves no partial table; the state stays readable.
  write_file(dir / "out.csv", "earlier");
  // The last row has one field, so the width check fails in the middle of the pass.
  EXPECT_NE(failure(dir, "a,l\n1,x\n2,y\n3\n"), "no error");
  EXPECT_EQ(read_file(dir / "out.csv"), "earlier");
  // The state keeps the classes seen before the failing row, x and y.
  EXPECT_EQ(q::SecondCleaner::state().raw_classlist, (Texts{"x", "y"}));
  // The table itself is never the output.
  write_file(dir / "in.csv", "a,l\n1,a\n2,b\n3,a\n");
  // Naming the input as the output is refused, and the input is left as it was, as checked next.
  EXPECT_THROW(q::SecondCleaner::clean(dir / "in.csv", dir / "in.csv"), core::ValueError);
  EXPECT_EQ(read_file(dir / "in.csv"), "a,l\n1,a\n2,b\n3,a\n");
}

TEST(SecondCleaner, ContiguityHelpers) {
  using core::List;
  using core::Value;
  // The label texts 1, 0 and 2 cover 0 to 2 in any order.
  EXPECT_TRUE(q::SecondCleaner::iscontiguous(List{Value("1"), Value("0"), Value("2")}));
  // The text 1.0 does not count as the id 1.
  EXPECT_FALSE(q::SecondCleaner::iscontiguous(List{Value("0"), Value("1.0")}));
  // An integer value mixed with label texts is not contiguous either.
  EXPECT_FALSE(q::SecondCleaner::iscontiguous(List{Value("0"), Value(std::int64_t{1})}));
  // A label that is not a number raises instead of returning false.
  EXPECT_THROW(q::SecondCleaner::iscontiguous(List{Value("x")}), core::ValueError);
  const core::Dict rev{{Value("1"), Value("one")}, {Value("5"), Value("five")}};
  // Ids follow the order of the list, 5 then 1, and each is keyed by the name rev gives that
  // label.
  EXPECT_EQ(
      core::py_repr(Value(q::SecondCleaner::makecontiguous(List{Value("5"), Value("1")}, rev))),
      "{'five': 0, 'one': 1}");
}
