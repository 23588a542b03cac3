// The CSV inspector's self-check: the nine reference cases over the two
// sample tables, run as the developer check runs them (from a working folder
// two levels below the tables' "test/data"), compared with the reference
// records computed by Python from the same files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "quandrivel/csv_inspect.hpp"
#include "test_clean_util.hpp"

namespace q = orvellan::quandrivel;
namespace core = orvellan::core;
namespace fs = std::filesystem;
using orvellan::testing::read_file;
using orvellan::testing::run_process;
using orvellan::testing::TempDir;

namespace {

// Loads the inspector's reference cases from cases.json in the fixture folder and checks
// q::CsvInspector against them. csv_test_cases turns each JSON record into a CSVinfoParams,
// reading the target as an integer index or a column name. InWorkFolder copies the two tables into
// a temporary tree and moves the process's working directory into it, so the relative paths in the
// cases resolve; it must outlive every inspector that opens them. Other tests check that the
// generator script reproduces the fixtures byte for byte, the key order of a report, and the
// counts for a small table with ragged rows and a repeated name.
const std::string kTables = std::string(ORV_FIXTURES) + "/clean/inspector";

// The reference case record.
struct CSVinfoParams {
  // Spelled as the cases.json key it is read from; the two must change together.
  int vebosity;
  std::string input_file;
  bool headerless;
  // Holds a column index, a column name, or no target, as read by csv_test_cases.
  q::InspectTarget target_field_name;
  std::int64_t sample_data_rows;
  bool success;
  // Compared whole against the inspector's result, so every key and value must match.
  core::Value expected_fingerprint;
  core::Value expected_class_report;
};

std::vector<CSVinfoParams> csv_test_cases() {
  const core::Value cases = core::json_loads(read_file(kTables + "/cases.json"));
  std::vector<CSVinfoParams> out;
  for (const core::Value& c : cases.as_list()) {
    q::InspectTarget target;
    const core::Value& t = c["target_field_name"];
    // A target that is neither an int nor a string leaves target default-constructed.
    if (t.is_int()) target = t.as_int();
    if (t.is_str()) target = t.as_str();
    // The brace list follows the field order of CSVinfoParams; reordering the struct would
    // silently swap values of the same type, such as the two bools.
    out.push_back({static_cast<int>(c["vebosity"].as_int()), c["input_file"].as_str(),
                   c["headerless"].as_bool(), target, c["sample_data_rows"].as_int(),
                   c["success"].as_bool(), c["expected_fingerprint"], c["expected_class_report"]});
  }
  return out;
}

// Runs in a folder laid out as the check expects and returns to where it was.
class InWorkFolder {
 public:
  InWorkFolder() : previous_(fs::current_path()) {
    // From a/b, the path ../../test/data reaches the copied tables, the layout the case paths
    // assume.
    fs::create_directories(root_.path() / "test" / "data");
    fs::create_directories(root_.path() / "a" / "b");
    for (const char* name : {"bank.csv", "vehicle.csv"}) {
      fs::copy_file(kTables + "/" + name, root_.path() / "test" / "data" / name);
    }
    // The working directory is process-wide, so every test in this process sees the move until the
    // destructor undoes it.
    fs::current_path(root_.path() / "a" / "b");
  }
  // The destructor body runs before the members are destroyed, so the working directory leaves the
  // temporary tree before root_ removes it.
  ~InWorkFolder() { fs::current_path(previous_); }

 private:
  TempDir root_;
  fs::path previous_;
};

}  // namespace

TEST(TestCSVinfo, ReferenceTablesMatchTheirGenerator) {
  // cases.json and the tables must be what the generator writes.
  TempDir dir;
  for (const char* name : {"make_tables.py", "bank.csv", "vehicle.csv", "cases.json"}) {
    fs::copy_file(kTables + "/" + name, dir.path() / name);
  }
  // Runs the copied script with an absolute interpreter path; run_process gives -1 when it cannot
  // start, which also fails here.
  ASSERT_EQ(run_process({"/usr/bin/python3", dir / "make_tables.py"}), 0);
  for (const char* name : {"bank.csv", "vehicle.csv", "cases.json"}) {
    // A byte difference means the fixtures no longer match what the generator writes.
    EXPECT_EQ(read_file(dir / name), read_file(kTables + "/" + name)) << name;
  }
}

TEST(TestCSVinfo, test_csv_test_cases) {
  const orvellan::log::Logger& logger = orvellan::log::get_logger("quandrivel.test_csvinfo");
  InWorkFolder folder;
  const auto cases = csv_test_cases();
  // Exactly nine cases are expected; a case added to cases.json needs this count changed.
  ASSERT_EQ(cases.size(), 9u);
  int i = 0;
  for (const CSVinfoParams& c : cases) {
    ++i;
    SCOPED_TRACE("case " + std::to_string(i));
    // Passing cases compare both results with the reference; failing cases must throw
    // core::ValueError, either while constructing or in the call.
    if (c.success) {
      logger.info("running user case #" + std::to_string(i));
      q::CsvInspector inspector(c.vebosity, c.input_file, c.headerless, c.target_field_name,
                                c.sample_data_rows);
      const core::Value fingerprint = inspector.fingerprint_file();
      // The success flag is asserted before the full comparison so a mismatch there is reported on
      // its own.
      ASSERT_EQ(fingerprint["success"], core::Value(c.success));
      ASSERT_EQ(fingerprint, c.expected_fingerprint) << core::py_repr(fingerprint);
      const core::Value report = inspector.class_report();
      ASSERT_EQ(report["success"], core::Value(c.success));
      ASSERT_EQ(report, c.expected_class_report) << core::py_repr(report);
    } else {
      // A fresh inspector is built for each of the two calls, so each throw is checked
      // independently.
      EXPECT_THROW(
          {
            q::CsvInspector inspector(c.vebosity, c.input_file, c.headerless, c.target_field_name,
                                      c.sample_data_rows);
            inspector.fingerprint_file();
          },
          core::ValueError);
      EXPECT_THROW(
          {
            q::CsvInspector inspector(c.vebosity, c.input_file, c.headerless, c.target_field_name,
                                      c.sample_data_rows);
            inspector.class_report();
          },
          core::ValueError);
    }
  }
}

TEST(TestCSVinfo, RecordsKeepTheirKeyOrderAndDigestsDiffer) {
  InWorkFolder folder;
  q::CsvInspector bank(1, "../../test/data/bank.csv", true, std::monostate{}, 2);
  const core::Value report = bank.class_report();
  std::vector<std::string> keys;
  // as_dict is walked in insertion order, which is what the expected key list checks.
  for (const auto& [k, v] : report.as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"row_count", "inconsistent_row_count", "class_names",
                                            "class_populations", "success", "input_file",
                                            "file_size_bytes", "fields_length",
                                            "has_duplicate_column_headers", "header_hash",
                                            "target_field", "headerless", "header", "csv_sample"}));
  // With no target given and no header, the target is reported by its column name "4".
  EXPECT_EQ(report["target_field"], core::Value("4"));
  EXPECT_EQ(report["csv_sample"].length(), 2u);
  q::CsvInspector vehicle(0, "../../test/data/vehicle.csv", false, std::string("Class"), 0);
  // Tables with different headers must have different header hashes.
  EXPECT_NE(vehicle.fingerprint_file()["header_hash"], bank.fingerprint_file()["header_hash"]);
  EXPECT_EQ(report["header_hash"].as_str().size(), 64u);
}

TEST(TestCSVinfo, InconsistentRowsAndRepeatedNames) {
  TempDir dir;
  // Header a,b,a repeats a; the data rows have 3, 0 (blank), 2, 4 and 3 fields, and the target is
  // column 2.
  orvellan::testing::write_file(dir / "t.csv", "a,b,a\n1,2,x\n\n3,y\n4,5,6,x\n7,8,z\n");
  q::CsvInspector inspector(0, dir / "t.csv", false, std::int64_t{2}, 0);
  const core::Value report = inspector.class_report();
  // The blank line is not counted, leaving four rows; 3,y and 4,5,6,x are the two whose width
  // differs from 3.
  EXPECT_EQ(report["row_count"], core::Value(4));
  EXPECT_EQ(report["inconsistent_row_count"], core::Value(2));
  // Class names are field 2 of each row in first-seen order: x, then 6 from the four-field row,
  // then z; 3,y has no field 2 and adds nothing.
  EXPECT_EQ(core::py_repr(report["class_names"]), "['x', '6', 'z']");
  EXPECT_EQ(core::py_repr(report["class_populations"]), "[1, 1, 1]");
  EXPECT_EQ(report["has_duplicate_column_headers"], core::Value(true));
  // A negative target index is refused at construction, before any report is asked for.
  EXPECT_THROW(q::CsvInspector(0, dir / "t.csv", false, std::int64_t{-1}, 0), core::ValueError);
  EXPECT_THROW(q::CsvInspector(0, dir / "missing.csv", false, std::monostate{}, 0),
               core::FileNotFoundError);
}
