/*
 * Runs a generated predictor as child processes in validation mode: once on the cleaned table and,
 * when the experiment state shows a split, once on each part file beside that table. It then turns
 * the JSON objects the runs print into quality figures. measure gathers the runs into a RunRecord
 * and complete_result adds derived keys to the record's result dictionary. run_measurement then
 * prints either that JSON or text_report and stores the result in the state file. Both figure
 * functions read keys by name through helpers that throw KeyError or TypeError when a key is
 * absent or of the wrong kind.
 */
#include "tools/system_meter.hpp"

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <vector>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "tools/meter_process.hpp"
#include "tools/tool_failure.hpp"

namespace orvellan::tools::system_meter {
namespace {

using core::Dict;
using core::Value;

const log::Logger& logger() { return log::get_logger(""); }

struct Options {
  std::string predictor;
  std::string model;  // accepted, never read
  std::string cleandata;
  bool json = false;
  // -1 means no class was chosen; values below -1 fall into neither mode of complete_result or
  // text_report.
  std::int64_t optimize_class = -1;
};

// Builds the argument parser with help and errors going to the tool's own streams; the three names
// are positional, and -O defaults to -1.
Options parse(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "system_meter";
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
  parser.add_argument("-O")
      .type(core::ArgType::Int())
      .default_value(Value(-1))
      .help("consider that a single class was favored");
  const core::Namespace ns = parser.parse_args(args);
  Options o;
  o.predictor = ns.get_str("PYTHONPREDICTOR");
  o.model = ns.get_str("PYTORCHMODEL");
  o.cleandata = ns.get_str("CLEANDATA");
  o.json = ns.get_bool("json");
  o.optimize_class = ns.get_int("O");
  return o;
}

// A file of the experiment directory: the directory of `path` and `name`; a
// bare file name keeps its files in the current directory.
std::string beside(const std::string& path, const std::string& name) {
  // Example: "/tmp/x/bank.csv" with "train.csv" gives "/tmp/x/train.csv"; "/bank.csv" gives
  // "/train.csv" because the empty directory part still gets its slash.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return name;
  return path.substr(0, slash) + "/" + name;
}

// Every lookup below goes through here, so a predictor or state that omits a field fails the run
// with a KeyError naming that field.
const Value& member(const Dict& d, const std::string& key) {
  const Value* v = d.find(Value(key));
  if (!v) throw core::KeyError("'" + key + "'");
  return *v;
}
const Dict& member_dict(const Dict& d, const std::string& key) {
  const Value& v = member(d, key);
  if (!v.is_dict()) throw core::TypeError("'" + key + "' is not a mapping");
  return v.as_dict();
}
double member_double(const Dict& d, const std::string& key) {
  const Value& v = member(d, key);
  if (!v.is_number()) throw core::TypeError("'" + key + "' is not a number");
  return v.as_double();
}
// Floats are truncated toward zero before the number check, so 3.9 gives 3 and -2.5 gives -2; any
// other non-number throws TypeError.
std::int64_t member_int(const Dict& d, const std::string& key) {
  const Value& v = member(d, key);
  if (v.is_float()) return static_cast<std::int64_t>(std::trunc(v.as_double()));
  if (!v.is_number()) throw core::TypeError("'" + key + "' is not a number");
  return v.as_int();
}

// One predictor run in validation mode.
std::vector<std::string> validation_command(const std::string& predictor, const std::string& data) {
  return {"python3", predictor, data, "-validate", "-headerless", "-cleanfile", "-json"};
}

// The JSON object a validation run printed.
Dict validation_result(const std::vector<std::string>& argv, const meter::ChildOutput& child) {
  // Only the text before the first line feed is quoted in errors; an empty first line reads as "no
  // output".
  auto first_line = [&child] {
    std::string text = child.out.substr(0, child.out.find('\n'));
    return text.empty() ? std::string("no output") : "'" + text + "'";
  };
  // The status is checked before any parsing, so the output of a run that failed never reaches
  // json_loads.
  if (child.status != 0)
    throw core::RuntimeError("the predictor run `" + meter::describe(argv) +
                             "` ended with status " + std::to_string(child.status) + " (" +
                             first_line() + ")");
  Value parsed;
  try {
    // Parse failures are rethrown with the command line and first output line added, keeping the
    // parser's own message after a colon.
    parsed = core::json_loads(child.out);
  } catch (const core::ValueError& e) {
    throw core::ValueError("the predictor run `" + meter::describe(argv) +
                           "` printed no JSON document (" + first_line() + "): " + e.what());
  }
  // Valid JSON that is an array or a scalar is rejected as well, since every caller reads keys
  // from the object.
  if (!parsed.is_dict())
    throw core::ValueError("the predictor run `" + meter::describe(argv) +
                           "` printed JSON that is not an object");
  return std::move(parsed.as_dict());
}

// A validation run on a thread of its own, its standard error held; taken
// in the order the runs are read, so the process's standard error shows
// exactly the runs that are read, one after the other.
class ValidationRun {
 public:
  // argv_ must stay declared before child_: members are built in declaration order, and the lambda
  // copies argv_, so argv_ must already be filled. The thread works on its own copy of the
  // command.
  ValidationRun(const std::string& predictor, const std::string& data)
      : argv_(validation_command(predictor, data)),
        child_(std::async(std::launch::async, [argv = argv_] {
          return meter::run_child(argv, meter::ChildErrors::Capture);
        })) {}

  // Blocks until the child ends, then echoes its held standard error before checking the status,
  // so a failing run's messages still appear ahead of the error. A std::future allows get only
  // once, so take is for one call.
  Dict take() {
    const meter::ChildOutput child = child_.get();
    meter::write_own_stderr(child.err);
    return validation_result(argv_, child);
  }

 private:
  std::vector<std::string> argv_;
  // A future from std::async with the async policy: destroying it waits for the thread. An
  // exception thrown in measure therefore still waits for any part runs already started.
  std::future<meter::ChildOutput> child_;
};

// Fixed-point text with `decimals` places, formatted as Python's "{:.Nf}" format would.
std::string fixed(double x, int decimals) {
  return core::py_format(Value(x), "." + std::to_string(decimals) + "f");
}

// Pads with spaces up to width; a longer label is kept whole, so the value then starts right after
// it.
std::string pad(const std::string& label, std::size_t width) {
  std::string s = label;
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A value line: the label in 37 columns, the value from column 38.
std::string line(const std::string& label, const std::string& value) {
  return pad(label, 37) + value + "\n";
}

// Returns the record with result holding the whole-table run's object. After a split, the training
// and validation figures are added under new keys and generalization_ratio is replaced by the
// training run's value.
RunRecord measure(const Options& o, const state::QDVModel& qdv) {
  const log::Logger& log = logger();
  RunRecord rec;
  // The three validation runs (the whole table, then the training and the
  // validation part) are independent: the parts' runs start at once beside
  // the first and are read after it.
  rec.split = static_cast<std::int64_t>(std::trunc(qdv.test_perc)) != 1;
  // Network predictors are validated on the *_unchanged.csv part files and others on train.csv and
  // val.csv, all beside CLEANDATA.
  const bool network = qdv.modeltype == state::PTMODEL;
  std::optional<ValidationRun> train_run, val_run;
  // Emplacing starts the part runs' threads now, so they overlap the whole-table run below.
  if (rec.split) {
    train_run.emplace(o.predictor,
                      beside(o.cleandata, network ? "train_unchanged.csv" : "train.csv"));
    val_run.emplace(o.predictor, beside(o.cleandata, network ? "val_unchanged.csv" : "val.csv"));
  }
  const std::vector<std::string> whole = validation_command(o.predictor, o.cleandata);
  // The whole-table run runs on this thread, and its status and JSON are checked before either
  // part is read, so a failure here ends the measurement without reading the parts.
  rec.result = validation_result(whole, meter::run_child(whole));
  log.info("model type: " + std::to_string(qdv.modeltype));
  // Without a split the generalization ratio comes from the whole-table run, and the optionals
  // stay empty.
  if (!rec.split) {
    rec.genratio = member_double(rec.result, "generalization_ratio");
    return rec;
  }

  // The training part is taken before the validation part, which fixes the order in which their
  // held standard error appears.
  const Dict train = train_run->take();
  rec.trainacc = member_double(member_dict(train, "accuracy"), "model_accuracy");
  rec.train_num_correct = member_int(train, "number_correct");
  rec.train_count = member_int(train, "instance_count");
  const Value train_cm = member(train, "confusion_matrix");

  const Dict val = val_run->take();
  rec.valacc = member_double(member_dict(val, "accuracy"), "model_accuracy");
  rec.val_num_correct = member_int(val, "number_correct");
  rec.val_count = member_int(val, "instance_count");
  const Value val_cm = member(val, "confusion_matrix");
  const Value val_stats = member(val, "multiclass_stats");
  const Value train_stats = member(train, "multiclass_stats");

  // These keys are copied as the predictor printed them, so the JSON report keeps their original
  // types, while rec holds converted copies for the text report.
  Dict& r = rec.result;
  r.set("train_accuracy", member(member_dict(train, "accuracy"), "model_accuracy"));
  r.set("validation_accuracy", member(member_dict(val, "accuracy"), "model_accuracy"));
  r.set("validation_number_correct", member(val, "number_correct"));
  r.set("train_number_correct", member(train, "number_correct"));
  r.set("train_instance_count", member(train, "instance_count"));
  r.set("val_instance_count", member(val, "instance_count"));
  r.set("train_confusion_matrix", train_cm);
  r.set("validation_confusion_matrix", val_cm);
  r.set("train_multiclass_stats", train_stats);
  r.set("val_multiclass_stats", val_stats);
  // The training run's ratio overwrites the whole-table value under the same key and becomes
  // rec.genratio, which complete_result uses.
  const Value& train_genratio = member(train, "generalization_ratio");
  if (!train_genratio.is_number()) throw core::TypeError("'generalization_ratio' is not a number");
  rec.genratio = train_genratio.as_double();
  r.set("generalization_ratio", train_genratio);
  return rec;
}

// Entry `index` of position `slot` of a stored capacity measurement.
double capacity_entry(const Value& measurement, std::size_t slot, std::int64_t index) {
  // Mirrors Python list and array indexing on the stored measurement: a missing measurement, a
  // short outer list or an out-of-range class index each throw with a Python-like message.
  if (measurement.is_none())
    throw core::TypeError(
        "'NoneType' object is not subscriptable (no capacity measurement of "
        "the training part in the experiment state)");
  const auto& slots = measurement.items();
  if (slot >= slots.size()) throw core::IndexError("list index out of range");
  const auto& entries = slots[slot].items();
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
    throw core::IndexError("index " + std::to_string(index) +
                           " is out of bounds for axis 0 with size " +
                           std::to_string(entries.size()));
  return entries[static_cast<std::size_t>(index)].as_double();
}

// Division that throws ZeroDivisionError instead of producing an infinity or NaN.
double divide(double a, double b) {
  if (b == 0.0) throw core::ZeroDivisionError("float division by zero");
  return a / b;
}

double balance_factor(const std::vector<double>& shares) {
  double s = 0.0;
  for (double p : shares) s += (1.0 - p) * p;
  return divide(1.0, s);
}

void run_measurement(const Options& o, quandrivel::ToolIO& io) {
  // The state file model.qdv sits beside CLEANDATA; when it does not exist yet, a fresh QDVModel's
  // defaults are used and saved at the end.
  state::QDVModel qdv(beside(o.cleandata, "model.qdv"));
  if (std::filesystem::exists(qdv.filename)) qdv.load();
  logger().info("Starting " + log::program_name() + " on " + o.predictor);

  RunRecord rec = measure(o, qdv);
  // Must run before either output, since both the JSON and the text report read keys it adds.
  const double genratio = complete_result(rec, o.optimize_class, qdv);
  if (o.json) {
    io.out << core::json_dumps(Value(rec.result)) << "\n";
  } else {
    io.out << text_report(rec, genratio, o.optimize_class, qdv);
  }
  io.out.flush();
  // The state is written only after the report is flushed, and it holds the completed figures.
  qdv.system_meter_dict = Value(rec.result);
  qdv.save();
}

// Element texts of one matrix row, summarised as numpy does beyond 1000 cells.
std::vector<std::string> row_words(const std::vector<double>& cells, bool summarise) {
  // Each cell is rounded to two places and shown with a percent sign, e.g. 33.3333 becomes
  // "33.33%".
  auto word = [](double x) { return fixed(core::py_round(x, 2), 2) + "%"; };
  std::vector<std::string> words;
  // In a summarised matrix, rows of more than six cells keep three cells at each end around "...",
  // so a 10-cell row shows cells 0-2, "..." and 7-9.
  if (summarise && cells.size() > 6) {
    for (std::size_t i = 0; i < 3; ++i) words.push_back(word(cells[i]));
    words.emplace_back("...");
    for (std::size_t i = cells.size() - 3; i < cells.size(); ++i) words.push_back(word(cells[i]));
  } else {
    for (double x : cells) words.push_back(word(x));
  }
  return words;
}

// One row as " [a b c]", wrapped where a line would pass 73 characters.
std::string row_text(const std::vector<std::string>& words) {
  std::string out = " [";
  // current starts at two characters to count the row's bracket prefix, so the first word never
  // wraps.
  std::string current = "  ";  // the line so far, as numpy counts it
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Wraps only when the line already holds a word and the next word would take it past 73
    // characters. Trailing spaces are trimmed before the break, and the next line is indented two
    // spaces.
    if (current.size() > 2 && current.size() + w.size() > 73) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\n  ";
      current = "  ";
    }
    out += w;
    current += w;
    if (i + 1 < words.size()) {
      out += ' ';
      current += ' ';
    }
  }
  return out + "]";
}

}  // namespace

// Percentages are of the sum of all cells, not of each row: [[3,1],[0,4]] gives 37.50%, 12.50%,
// 0.00% and 50.00%.
std::string matrix_text(const Value& confusion_matrix) {
  std::vector<std::vector<double>> rows;
  double total = 0.0;
  std::size_t cells = 0;
  for (const Value& row : confusion_matrix.items()) {
    std::vector<double> r;
    for (const Value& c : row.items()) {
      r.push_back(c.as_double());
      total += c.as_double();
    }
    cells += r.size();
    rows.push_back(std::move(r));
  }
  // An empty matrix returns a single blank before the division by a zero total.
  if (cells == 0) return " ";
  for (auto& r : rows)
    for (double& c : r) c = c / total * 100.0;
  // Summarising starts above 1000 cells, e.g. 40x40. A matrix of more than six rows then keeps
  // three rows at each end around a " ..." line, and each kept row is summarised the same way.
  const bool summarise = cells > 1000;
  std::string out;
  auto add = [&](const std::string& piece) {
    if (!out.empty()) out += "\n";
    out += piece;
  };
  if (summarise && rows.size() > 6) {
    for (std::size_t i = 0; i < 3; ++i) add(row_text(row_words(rows[i], true)));
    add(" ...");
    for (std::size_t i = rows.size() - 3; i < rows.size(); ++i)
      add(row_text(row_words(rows[i], true)));
  } else {
    for (const auto& r : rows) add(row_text(row_words(r, summarise)));
  }
  return out;
}

// Writes its figures back into the dictionary it reads. After the split shares are set, any
// missing or mistyped input key among classes, classbalance, accuracy, entropy, model_capacity,
// instance_count and classifier_type throws before another figure is written.
double complete_result(RunRecord& record, std::int64_t optimize_class,
                       const state::QDVModel& state) {
  Dict& result = record.result;
  // The ratio is floored at 0.0001 so the divisions by g and the logarithm stay finite; the
  // floored value is the one the text report shows.
  const double g = record.genratio > 0.0001 ? record.genratio : 0.0001;
  result.set("split_train", state.train_perc);
  result.set("split_val", state.test_perc);

  const std::int64_t numclasses = member_int(result, "classes");
  (void)numclasses;
  std::vector<double> classbalance;
  for (const Value& p : member(result, "classbalance").items())
    classbalance.push_back(p.as_double());
  const Dict& accuracy = member_dict(result, "accuracy");
  const double bestguess = member_double(accuracy, "best_guess");
  const double acc = member_double(accuracy, "model_accuracy");
  const double H = member_double(result, "shannon_entropy_of_labels");
  member_double(result, "model_capacity");
  const double count = member_double(result, "instance_count");
  const Value classifier_type = member(result, "classifier_type");

  // Example: H = 1 bit and g = 0.01 give log10(100) = 2. A zero or negative entropy, or a NaN,
  // fails the check and throws.
  const double ratio = H / g;
  if (!(ratio > 0.0)) throw core::ValueError("math domain error");
  result.set("resilience_to_noise", std::log(ratio) / std::log(10.0));

  const bool is_dt = classifier_type.is_str() && classifier_type.as_str() == "DT";
  // Mode -1 compares g/H with the balance factor of all class shares. E.g. shares {0.5, 0.5} give
  // a limit of 2, so g/H = 1 counts as overfitting, with index 0.5 and 2.0 stored as the memorized
  // share.
  if (optimize_class == -1) {
    const double memorization_limit = balance_factor(classbalance);
    result.set("overfitting", g / H <= memorization_limit);
    const double index = (g / H) / memorization_limit;
    result.set("generalization_index", index);
    result.set("percent_data_memorized", divide(1.0, index));
  } else if (optimize_class >= 0 && is_dt) {
    if (static_cast<std::size_t>(optimize_class) >= classbalance.size())
      throw core::IndexError("list index out of range");
    // Example: p_a = 0.25 gives a factor of 1/0.375 ≈ 2.667. With 1000 instances random_mec is
    // 375, 93.75 truncates to 93, and the limit is 93/1000 = 0.093. A zero instance count throws,
    // and a zero limit throws at the index division when the class ratio is non-zero.
    const double p_a = classbalance[static_cast<std::size_t>(optimize_class)];
    const double bf = balance_factor({p_a, 1.0 - p_a});
    const double random_mec = count / bf;
    const auto class_specific_random_mec = static_cast<std::int64_t>(std::trunc(random_mec * p_a));
    const double memorization_limit = divide(static_cast<double>(class_specific_random_mec), count);
    const double c = capacity_entry(state.train_capacity_result, 20, optimize_class);
    const double q = capacity_entry(state.train_capacity_result, 22, optimize_class);
    // The divisor is clamped to at least 1, so slot-22 entries below 1 leave the ratio equal to
    // the slot-20 entry.
    const double genratio_class = c / (q >= 1.0 ? q : 1.0);
    if (genratio_class != 0.0) {
      result.set("overfitting", genratio_class <= memorization_limit);
      const double index = divide(genratio_class, memorization_limit);
      result.set("generalization_index", index);
      const double memorized = divide(1.0, index);
      // Capped at 1 here; the text report also caps its percentage at 100.
      result.set("percent_data_memorized", memorized <= 1.0 ? memorized : 1.0);
    } else {
      result.set("overfitting", false);
      result.set("generalization_index", 0.0);
      result.set("percent_data_memorized", 0.0);
    }
  }
  // The ranking is copied from the state as stored, and only for type "RF".
  if (classifier_type.is_str() && classifier_type.as_str() == "RF")
    result.set("RF_attribute_ranking", state.RF_importance_ranking);
  result.set("below_best_guess", acc < bestguess);
  return g;
}

// Reads keys that complete_result adds, so a record that was not completed fails with KeyError.
// Most value lines pad labels to 37 columns, but the Classifier Type line pads only to 36.
std::string text_report(const RunRecord& record, double genratio, std::int64_t optimize_class,
                        const state::QDVModel& state) {
  const Dict& r = record.result;
  const std::int64_t number_correct = member_int(r, "number_correct");
  const Value& cm = member(r, "confusion_matrix");
  const std::string type =
      member(r, "classifier_type").is_str() ? member(r, "classifier_type").as_str() : std::string();
  const std::int64_t numclasses = member_int(r, "classes");
  const Dict& accuracy = member_dict(r, "accuracy");
  const double bestguess = member_double(accuracy, "best_guess");
  const double acc = member_double(accuracy, "model_accuracy");
  const double model_cap = member_double(r, "model_capacity");
  const std::int64_t count = member_int(r, "instance_count");
  // Uses the same integer-part test as measure, so the split lines appear exactly when the part
  // runs were read.
  const bool split = static_cast<std::int64_t>(std::trunc(state.test_perc)) != 1;
  // Mirrors complete_result's branches: true exactly when the overfitting keys were written.
  const bool memorization = optimize_class == -1 || (optimize_class >= 0 && type == "DT");

  std::string out;
  // Any type other than "NN" or "RF", an empty or non-string one included, is named Decision Tree.
  out += pad("Classifier Type:", 36) +
         (type == "NN"   ? "Neural Network"
          : type == "RF" ? "Random Forest"
                         : "Decision Tree") +
         "\n";
  const bool binary = numclasses == 2;
  std::int64_t TP = 0, TN = 0, FP = 0, FN = 0;
  // The four instance counts are read only for two classes; a binary result without them throws
  // KeyError.
  if (binary) {
    FN = member_int(r, "false_negative_instances");
    FP = member_int(r, "false_positive_instances");
    TP = member_int(r, "true_positive_instances");
    TN = member_int(r, "true_negative_instances");
    out += line("System Type:", "Binary classifier");
  } else {
    out += line("System Type:", std::to_string(numclasses) + "-way classifier");
  }
  if (split)
    out += pad("Training/Validation Split:", 36) + " " +
           std::to_string(core::py_round_to_int(100.0 * state.train_perc)) + ":" +
           std::to_string(core::py_round_to_int(100.0 * state.test_perc)) + "%\n";
  out += line("Best-guess accuracy:", fixed(bestguess, 2) + "%");
  if (split) {
    out += line("Training accuracy:", fixed(record.trainacc, 2) + "% (" +
                                          std::to_string(record.train_num_correct) + "/" +
                                          std::to_string(record.train_count) + " correct)");
    out += line("Validation accuracy:", fixed(record.valacc, 2) + "% (" +
                                            std::to_string(record.val_num_correct) + "/" +
                                            std::to_string(record.val_count) + " correct)");
  }
  out += line("Overall Model accuracy:", fixed(acc, 2) + "% (" + std::to_string(number_correct) +
                                             "/" + std::to_string(count) + " correct)");
  out += line("Overall Improvement over best guess:",
              fixed(acc - bestguess, 2) + "% (of possible " +
                  core::py_repr(core::py_round(100.0 - bestguess, 2)) + "%)");
  out += line("Model capacity (MEC):", fixed(model_cap, 0) + " bits");
  if (binary && type == "NN" && r.contains(Value("capacity_utilized_by_nn")))
    out += line("Model Capacity Utilized:",
                fixed(member_double(r, "capacity_utilized_by_nn"), 0) + " bits");
  out += line("Generalization ratio:", fixed(core::py_round(genratio, 2), 2) + " bits/bit");
  // Truncates rather than rounds to two decimals. Accuracy 90, best guess 50 and capacity 30 give
  // 100*40/30 = 133.33, truncated to 133 and shown as 1.33; a capacity of zero throws.
  const double efficiency = std::trunc(divide(100.0 * (acc - bestguess), model_cap)) / 100.0;
  out += line("Model efficiency:", fixed(efficiency, 2) + "%/parameter");
  if (binary) {
    const std::string rows = std::to_string(count);
    out += "System behavior\n";
    out += line("True Negatives:", fixed(member_double(r, "true_negatives"), 2) + "% (" +
                                       std::to_string(TN) + "/" + rows + ")");
    out += line("True Positives:", fixed(member_double(r, "true_positives"), 2) + "% (" +
                                       std::to_string(TP) + "/" + rows + ")");
    out += line("False Negatives:", fixed(member_double(r, "false_negatives"), 2) + "% (" +
                                        std::to_string(FN) + "/" + rows + ")");
    out += line("False Positives:", fixed(member_double(r, "false_positives"), 2) + "% (" +
                                        std::to_string(FP) + "/" + rows + ")");
    // A rate line is left out when its denominator is zero, e.g. Precision when no positives were
    // predicted.
    auto rate = [&out](const char* label, std::int64_t num, std::int64_t den) {
      if (den != 0)
        out += line(label, fixed(static_cast<double>(num) / static_cast<double>(den), 2));
    };
    rate("True Pos. Rate/Sensitivity/Recall:", TP, TP + FN);
    rate("True Neg. Rate/Specificity:", TN, TN + FP);
    rate("Precision:", TP, TP + FP);
    rate("F-1 Measure:", 2 * TP, 2 * TP + FP + FN);
    rate("False Negative Rate/Miss Rate:", FN, FN + TP);
    rate("Critical Success Index:", TP, TP + FN + FP);
  }
  out += "Confusion Matrix:\n";
  out += matrix_text(cm) + "\n";
  out += line("Avg. noise resilience per instance:",
              fixed(member_double(r, "resilience_to_noise"), 2) + "dB");
  if (memorization) {
    const double memorized = 100.0 * member_double(r, "percent_data_memorized");
    out +=
        line("Percent of Data Memorized:", fixed(memorized < 100.0 ? memorized : 100.0, 2) + "%");
    if (member(r, "overfitting").truthy())
      out += "Warning: The prediction model overfits the training data.\n";
  }
  if (acc < bestguess)
    out += "Warning: The prediction model is less accurate overall than the best guess.\n";
  if (!split)
    out +=
        "Note: Unable to split dataset. The predictor was trained and evaluated on the same "
        "data.\n";
  return out;
}

// Logging is set up and the start banner written before the arguments are parsed. Only exceptions
// from the measurement go to end_with_failure, which receives the exception itself; run returns 0
// when control comes back.
int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& log = logger();
  const std::string program = log::program_name();
  log.info("\n");
  log::log_banner(log, "Starting System Meter.");
  const Options o = parse(args, io);
  try {
    run_measurement(o, io);
    log.info("Ending " + program);
    log::log_banner(log, "Ending System Meter.");
  } catch (const std::exception&) {
    end_with_failure(log, program, io, std::current_exception());
  }
  return 0;
}

}  // namespace orvellan::tools::system_meter
