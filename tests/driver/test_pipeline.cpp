// The driver's own helpers: the input header reader, the class-label order,
// the clean-only state file and the decision-tree time estimate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "driver/options.hpp"
#include "driver/qmx.hpp"
#include "log/report.hpp"
#include "tests/driver/driver_support.hpp"

namespace fs = std::filesystem;
using namespace orvellan;
using core::Value;

namespace {

// Writes text to dir/name, replacing any earlier file of that name, and returns the full path.
// Binary mode keeps "\r\n" endings exactly as given, so the CRLF case reaches the reader
// untranslated.
fs::path write_file(const fs::path& dir, const std::string& name, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is returned and read.
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

TEST(Header, FieldsQuotingAndHeaderless) {
  driver_test::TempDir d;
  struct Case {
    std::string text;
    Value headered;
  };
  // A quoted field may hold commas, and a doubled quote inside it becomes one quote. A quote that
  // does not open a field is kept literally: in "a, \"b,c\"" the space comes first, so the comma
  // still splits. The trailing "\r" of a CRLF line is not left on the last field.
  const std::vector<Case> cases = {
      {"a,\"b, c\",d\n1,2,3\n", Value::list({"a", "b, c", "d"})},
      {"\"say \"\"hi\"\"\",x\n", Value::list({"say \"hi\"", "x"})},
      {"a, \"b,c\"\n", Value::list({"a", " \"b", "c\""})},
      {"p,q\r\n1,2\r\n", Value::list({"p", "q"})},
  };
  for (const auto& c : cases) {
    auto f = write_file(d.path, "h.csv", c.text);
    EXPECT_EQ(driver::get_csv_file_header(f.string(), false), c.headered) << c.text;
  }
  // Headerless mode numbers the columns of the first line only: the rows have 4, 2 and 5 fields,
  // and the result is 0..3.
  auto f = write_file(d.path, "n.csv", "1,2,3,4\n5,6\n7,8,9,10,11\n");
  EXPECT_EQ(driver::get_csv_file_header(f.string(), true), Value::list({0, 1, 2, 3}));
  // A blank first line gives an empty list in both modes, even though a later line has fields.
  auto blank = write_file(d.path, "b.csv", "\n1,2\n");
  EXPECT_EQ(driver::get_csv_file_header(blank.string(), false), Value(core::List{}));
  EXPECT_EQ(driver::get_csv_file_header(blank.string(), true), Value(core::List{}));
  // An empty file gives none when a header is read, but throws in headerless mode. A missing file
  // throws in either mode.
  auto empty = write_file(d.path, "e.csv", "");
  EXPECT_TRUE(driver::get_csv_file_header(empty.string(), false).is_none());
  EXPECT_THROW(driver::get_csv_file_header(empty.string(), true), core::PyError);
  EXPECT_THROW(driver::get_csv_file_header((d.path / "missing").string(), false), core::PyError);
}

TEST(ClassLabels, OrderedByIdStably) {
  // Labels come out sorted by their id, so 'F' (0) comes before 'T' (1).
  EXPECT_EQ(driver::class_labels_in_id_order("{'T': 1, 'F': 0}", 2),
            (std::vector<std::string>{"F", "T"}));
  // An empty mapping falls back to the ids 0..n-1 written as text.
  EXPECT_EQ(driver::class_labels_in_id_order("{}", 3), (std::vector<std::string>{"0", "1", "2"}));
  // Equal ids keep the order of the mapping text: 'a' and "b" are both 0. Quote style does not
  // matter.
  EXPECT_EQ(driver::class_labels_in_id_order("{'a': 0, \"b\": 0, 'c': 1}", 2),
            (std::vector<std::string>{"a", "b", "c"}));
  // Non-string keys are written as text and still ordered by id.
  EXPECT_EQ(driver::class_labels_in_id_order("{7: 1, 3: 0}", 2),
            (std::vector<std::string>{"3", "7"}));
  // Text that is not a plain literal is rejected with PyError instead of being evaluated.
  EXPECT_THROW(driver::class_labels_in_id_order("__import__('os')", 2), core::PyError);
}

TEST(MappingText, LiteralForm) {
  core::Dict m;
  m.set("yes", 0);
  m.set("it's", 1);
  // Keys use single quotes unless they contain one, as "it's" does, and then use double quotes.
  // Insertion order is kept.
  EXPECT_EQ(driver::mapping_text(m), "{'yes': 0, \"it's\": 1}");
  EXPECT_EQ(driver::mapping_text(core::Dict{}), "{}");
}

TEST(EstimateMETime, BoundsAreStrict) {
  // Each bound belongs to the upper band: 9999 is the last "a few seconds", 10000 the first "less
  // than a minute", and 10000000 the first "hours".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {9999, "a few seconds"},    {10000, "less than a minute"}, {999999, "less than a minute"},
      {1000000, "a few minutes"}, {9999999, "a few minutes"},    {10000000, "hours"},
  };
  for (const auto& [n, text] : cases) {
    // Clears the session so each case reads only its own estimate.
    log::reset_report_output();
    driver::estimateMETime(n);
    EXPECT_EQ(log::get_session_value("estimate_decision_tree")[Value("prime_time_estimate")],
              Value(text))
        << n;
  }
  // Another verb adds its key beside the first.
  driver::estimateMETime(5, "train");
  const Value est = log::get_session_value("estimate_decision_tree");
  EXPECT_EQ(est[Value("train_time_estimate")], Value("a few seconds"));
  EXPECT_EQ(est[Value("prime_time_estimate")], Value("hours"));
}

TEST(CleanReport, StateFileLinesAndReport) {
  driver_test::TempDir d;
  const fs::path start = fs::current_path();
  // The state file is written to the current directory, so the test moves into the temporary
  // folder and restores the start folder at the end.
  fs::current_path(d.path);
  core::Namespace args = driver::gauzix_argparse(
      {"x.csv", "-target", "kind", "-ignoreclasses", "a,b", "-ignorecolumns", "c1"});
  core::Dict remap;
  remap.set("yes", 0);
  remap.set("no", 1);
  // The last two arguments are 2 classes and 5 attributes, as the num_attr=5 and n_classes=2 lines
  // confirm.
  Value rep =
      driver::get_clean_report(args, driver::mapping_text(remap), remap, {"a", "b"}, {"c1"}, 2, 5);
  EXPECT_EQ(driver_test::slurp("clean.state"),
            "# State from cleaning and preprocessing\nnum_attr=5\nn_classes=2\n"
            "mapping={'yes': 0, 'no': 1}\ntarget=\"kind\"\nignorelabels=[\"a\",\"b\",]\n"
            "ignorecolumns=[\"c1\",]\n");
  EXPECT_EQ(rep[Value("class_mapping")], Value(remap));
  EXPECT_EQ(rep[Value("ignore_labels")], Value::list({"a", "b"}));
  EXPECT_EQ(rep[Value("num_attributes")], Value(5));
  // Only the state file is left: no temporary name beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1);
  fs::current_path(start);
}

}  // namespace
