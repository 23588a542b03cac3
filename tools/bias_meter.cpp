/*
 * Measures a trained model's class bias. measure loads the data file and finds each attribute's
 * range and the class count, then draws a random table from a fixed seed. It classifies that table
 * in this process with the state's network, or by running a program file in a python3 child
 * through kBootstrap and a PrivateFolder. The child and this process exchange raw native float64
 * arrays through files in the private folder, so both sides must agree on the row and column
 * counts. measure_bias counts the classes, and json_line or text_line formats the answer.
 */
#include "tools/bias_meter.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity.hpp"  // load_table
#include "tools/meter_network.hpp"
#include "tools/meter_process.hpp"
#include "tools/tool_failure.hpp"

namespace orvellan::tools::bias_meter {
namespace {

namespace fs = std::filesystem;
using core::Value;

const log::Logger& logger() { return log::get_logger(""); }

struct Options {
  std::string predictor;
  std::string model;
  std::string data;
  bool json = false;
};

Options parse(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "bias_meter";
  settings.description = "Measure a system of data with its trained model";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("PYTHONPREDICTOR").help("Name of the predictor");
  parser.add_argument("PYTORCHMODEL").help("Name of the predictor");
  parser.add_argument("CLEANDATA").help("Location of data, ex. /tmp/bank_clean.csv");
  parser.add_argument("-json")
      .action(core::ArgAction::StoreTrue)
      .help("report measurements as json");
  const core::Namespace ns = parser.parse_args(args);
  return {ns.get_str("PYTHONPREDICTOR"), ns.get_str("PYTORCHMODEL"), ns.get_str("CLEANDATA"),
          ns.get_bool("json")};
}

// Loads the program file given as argv[1] as the module `model`, calls its
// function argv[2] once on the float64 table of argv[3] (argv[4] rows of
// argv[5] columns) and writes the flat float64 result to argv[6]. The script's
// own folder is taken off the module search path first.
constexpr const char* kBootstrap = R"(import sys
del sys.path[0]
import importlib.util
import numpy as np
path, func, rows_path, n, d, out_path = sys.argv[1:7]
n, d = int(n), int(d)
spec = importlib.util.spec_from_file_location("model", path)
module = importlib.util.module_from_spec(spec)
sys.modules["model"] = module
spec.loader.exec_module(module)
classify = getattr(module, func)
rows = np.fromfile(rows_path, dtype=np.float64).reshape(n, d)
result = np.asarray(classify(rows), dtype=np.float64).ravel()
if result.size != n:
    raise SystemExit("%s returned %d values for %d rows" % (func, result.size, n))
sys.stdout.flush()
result.tofile(out_path)
)";

// A private working folder (mode 0700), removed with everything in it.
class PrivateFolder {
 public:
  // mkdtemp fills in the six X's in place and creates a folder that only the owner can use; the
  // filled-in pattern then serves as the folder's path.
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "orv-bias-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw core::OSError("cannot create a private folder under " +
                          fs::temp_directory_path().string());
    path_ = pattern;
  }
  // Removal errors are ignored, so the destructor never throws, even while unwinding after a
  // failed classification.
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copying is deleted so that exactly one object removes the folder.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the doubles in native layout with no header, which is the form np.fromfile reads as
// float64.
void write_binary(const std::string& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!out) throw core::OSError("cannot write " + path);
}

std::vector<double> read_binary(const std::string& path, std::size_t count) {
  std::vector<double> values(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(count * sizeof(double)));
  // A missing or short result file, such as one with fewer than 10,000 × 8 bytes, is reported as
  // an incomplete classification.
  if (!in || in.gcount() != static_cast<std::streamsize>(count * sizeof(double)))
    throw core::ValueError("the classification gave no class for every random row");
  return values;
}

// The program file's classification function, run once on the random table
// in a python3 child; its standard output goes to `out`.
std::vector<double> classify_with_program(const std::string& program, const std::string& function,
                                          const std::vector<double>& table, std::size_t cols,
                                          std::ostream& out) {
  // This check runs before the private folder exists, so a missing program leaves nothing to
  // remove.
  if (!fs::is_regular_file(program))
    throw core::FileNotFoundError("[Errno 2] No such file or directory: '" + program + "'");
  PrivateFolder folder;
  const std::string module = folder.file("model.py");
  // The program is copied into the private folder so the child reads it from there, beside the
  // bootstrap and the data files.
  fs::copy_file(program, module, fs::copy_options::overwrite_existing);
  const std::string bootstrap = folder.file("bias_bootstrap.py");
  std::ofstream(bootstrap) << kBootstrap;
  const std::string rows = folder.file("rows.bin");
  const std::string classes = folder.file("classes.bin");
  write_binary(rows, table);
  // After the script, the argument order matches the bootstrap's sys.argv[1:7]: program, function,
  // rows file, row count, column count, result file.
  const std::vector<std::string> argv = {"python3",
                                         bootstrap,
                                         module,
                                         function,
                                         rows,
                                         std::to_string(kRandomRows),
                                         std::to_string(cols),
                                         classes};
  const meter::ChildOutput child = meter::run_child(argv);
  // The child's output is passed on before its status is checked, so whatever the program printed
  // appears even when it failed.
  out << child.out;
  out.flush();
  if (child.status != 0)
    throw core::RuntimeError("classifying the random rows with " + function + " of '" + program +
                             "' in python3 ended with status " + std::to_string(child.status));
  // The folder and its files are removed when folder goes out of scope, after the result has been
  // read.
  return read_binary(classes, kRandomRows);
}

// The first file of `folder` whose name begins with "stub", in name order;
// empty when there is none.
std::string first_stub(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be read sets ec and yields no entries, so the result is empty.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 can only match at the start, which makes this a prefix test. Entries
    // that are not regular files are skipped.
    if (name.rfind("stub", 0) == 0 && entry.is_regular_file()) names.push_back(name);
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  // For the root folder the prefix is empty, so the path reads "/stub..." rather than "//stub...".
  return (folder == "/" ? std::string() : folder) + "/" + names.front();
}

void measure(const Options& o, quandrivel::ToolIO& io) {
  // The fixed seed 0 makes the random table, and so the answer, the same on each run over the same
  // data.
  core::LegacyRandomState rng(0);
  logger().info("Starting " + log::program_name() + " on " + o.predictor);

  std::ifstream in(o.data, std::ios::binary);
  if (!in) throw core::FileNotFoundError("[Errno 2] No such file or directory: '" + o.data + "'");
  Table data = capacity::load_table(in);
  // Every cell is rounded to single precision before the ranges and classes are taken.
  for (double& v : data.data()) v = static_cast<double>(static_cast<float>(v));
  std::set<double> ids;
  for (std::size_t r = 0; r < data.rows(); ++r) {
    // Labels are truncated toward zero and -0.0 is folded into 0.0, so 1.7 and 1.0 count as one
    // class.
    const double id = std::trunc(data.label(r));
    ids.insert(id == 0.0 ? 0.0 : id);
  }
  const auto class_count = static_cast<std::int64_t>(ids.size());

  // The state path is the model name without its last three characters plus ".qdv", so "net.pt"
  // gives "net.qdv". Names of three characters or fewer give just ".qdv".
  const std::string state_path =
      (o.model.size() > 3 ? o.model.substr(0, o.model.size() - 3) : std::string()) + ".qdv";
  if (!fs::exists(state_path)) throw core::RuntimeError("Could not find QDVState.");
  state::QDVModel qdv(state_path);
  qdv.load();

  // The last column is the class, so the attribute count is cols - 1. This check runs only after
  // the state has been found and loaded.
  const std::size_t cols = data.cols() > 0 ? data.cols() - 1 : 0;
  if (cols == 0 || data.rows() == 0)
    throw core::ValueError("the data file '" + o.data + "' has no attribute columns");
  std::vector<double> low(cols), high(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    // Each attribute's range is its smallest and largest value over all rows, and these are the
    // bounds random_table draws within.
    low[c] = high[c] = data(0, c);
    for (std::size_t r = 1; r < data.rows(); ++r) {
      low[c] = std::min(low[c], data(r, c));
      high[c] = std::max(high[c], data(r, c));
    }
  }
  const std::vector<double> table = random_table(low, high, rng);

  // The predictor's folder; a bare program name keeps it in the current one.
  const std::size_t slash = o.predictor.rfind('/');
  const bool bare = slash == std::string::npos;
  // A predictor such as "/model.py" gives an empty folder, which is passed to first_stub as "/".
  const std::string folder = bare ? std::string(".") : o.predictor.substr(0, slash);
  auto in_folder = [&](const std::string& name) { return bare ? name : folder + "/" + name; };

  std::vector<double> classes;
  if (qdv.modeltype == state::PTMODEL) {
    // The trainer records the trained network in the state and leaves the
    // model file as the builder wrote it: the state's network is the model.
    const auto* trained = std::get_if<state::Network>(&qdv.model);
    // A network recorded in the state takes precedence; only when there is none is the model file
    // evaluated.
    const std::vector<std::int64_t> network_classes =
        trained != nullptr ? meter::classify_with_network(*trained, table, kRandomRows, cols)
                           : meter::classify_with_network(o.model, table, kRandomRows, cols);
    for (std::int64_t c : network_classes) classes.push_back(static_cast<double>(c));
  } else if (qdv.modeltype == state::ECMODEL) {
    classes = classify_with_program(in_folder("model.pt"), "classify", table, cols, io.out);
  } else if (qdv.modeltype == state::XGBMODEL) {
    std::string program = first_stub(bare ? std::string(".") : folder.empty() ? "/" : folder);
    if (program.empty()) {
      if (!fs::is_regular_file(o.predictor))
        throw core::FileNotFoundError("no file beginning with \"stub\" beside '" + o.predictor +
                                      "' and no such predictor program");
      program = o.predictor;
    }
    classes = classify_with_program(program, "__classify", table, cols, io.out);
  } else {
    // Any other model type ends the measurement with no answer line, and run still logs its
    // ending.
    return;
  }
  const Bias bias = measure_bias(classes, class_count);
  io.out << (o.json ? json_line(bias) : text_line(bias));
  io.out.flush();
}

}  // namespace

std::vector<double> random_table(const std::vector<double>& low, const std::vector<double>& high,
                                 core::LegacyRandomState& rng) {
  const std::size_t cols = low.size();
  std::vector<double> table(kRandomRows * cols);
  // Draws go down each column before moving to the next, so for a given seed the table depends on
  // this loop order even though storage is row-major.
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t r = 0; r < kRandomRows; ++r)
      table[r * cols + c] = rng.uniform(low[c], high[c]);
  return table;
}

Bias measure_bias(const std::vector<double>& classes, std::int64_t class_count) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(std::max<std::int64_t>(class_count, 0)),
                                   0);
  // A class value counts only when it equals an id exactly, so with three classes the values 1.5
  // or 7 are not counted.
  for (double c : classes)
    for (std::size_t i = 0; i < counts.size(); ++i)
      if (c == static_cast<double>(i)) ++counts[i];
  Bias bias;
  // A class_count of zero or less leaves no counts, and that case is refused.
  if (counts.empty()) throw core::ValueError("the data file holds no class");
  std::size_t most = 0, least = 0;
  // Strict comparisons keep the first index on ties. For example, counts {3000, 3000, 4000} give
  // most 2 and least 0.
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] > counts[most]) most = i;
    if (counts[i] < counts[least]) least = i;
  }
  // With 10,000 rows, dividing a count by 100 gives a percentage, so counts of 6000 and 4000 give
  // 20.0 points.
  bias.model_bias = static_cast<double>(counts[most] - counts[least]) / 100.0;
  bias.towards_class = static_cast<std::int64_t>(most);
  bias.away_from_class = static_cast<std::int64_t>(least);
  return bias;
}

std::string json_line(const Bias& bias) {
  // py_repr writes the double in Python's form, for example 20.0 rather than 20.
  return "{\"model_bias\":" + core::py_repr(bias.model_bias) +
         ", \"towards_class\":" + std::to_string(bias.towards_class) +
         ", \"away_from_class\":" + std::to_string(bias.away_from_class) + "}\n";
}

std::string text_line(const Bias& bias) {
  // The label is padded with 25 spaces and the bias is printed with two decimals, for example
  // "20.00% higher chance to pick class 0 over class 1".
  return "Model bias:" + std::string(25, ' ') + core::py_format(Value(bias.model_bias), ".2f") +
         "% higher chance to pick class " + std::to_string(bias.towards_class) + " over class " +
         std::to_string(bias.away_from_class) + "\n";
}

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& log = logger();
  // The program name is taken before parsing, so the failure report and the ending line can both
  // use it.
  const std::string program = log::program_name();
  const Options o = parse(args, io);
  try {
    measure(o, io);
    log.info("Ending " + program);
  } catch (const std::exception&) {
    end_with_failure(log, program, io, std::current_exception());
  }
  return 0;
}

}  // namespace orvellan::tools::bias_meter
