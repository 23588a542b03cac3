/*
 * Ranks the attribute columns of a cleaned table greedily and writes the result. `run` parses the
 * arguments and hands them to `rank`, which loads the table and any state file beside it,
 * validates `-keep` and `-O`, and calls `Attribute_rank`. That search repeats `grow_min_col_list`,
 * which measures every free column next to the chosen and forced ones, picks a best candidate, and
 * lets `continue_criterion` decide whether it joins. `rank` then measures the final column set,
 * builds the JSON report, rewrites the table with the kept columns and the class, and saves each
 * chosen column's output position in the state.
 */
#include "tools/attribute_select.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/argparse.hpp"
#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity.hpp"  // load_table
#include "tools/rank_columns.hpp"
#include "tools/rank_risk.hpp"
#include "tools/tool_failure.hpp"

namespace orvellan::tools::attribute_select {
namespace {

// The root logger, shared by every step of the search and by the tool's banners.
const log::Logger& logger() { return log::get_logger(""); }

// A column whose `risk_overfit` reaches this value is refused, however much it raises accuracy.
constexpr double kSpuriousLimit = 0.9;

// [4, 0, 7]
std::string list_text(const std::vector<std::int64_t>& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(values[i]);
  }
  return s + "]";
}

// The array print form of whole numbers: [ 3 10  7].
std::string array_text(const std::vector<std::int64_t>& values) {
  std::size_t width = 0;
  for (std::int64_t v : values) width = std::max(width, std::to_string(v).size());
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ' ';
    const std::string t = std::to_string(values[i]);
    s.append(width - t.size(), ' ');
    s += t;
  }
  return s + "]";
}

// Concatenates the lists in the order given, keeping repeats.
std::vector<std::int64_t> joined(std::initializer_list<const std::vector<std::int64_t>*> lists) {
  std::vector<std::int64_t> out;
  for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The column is constant: exactly one distinct value (NaNs count as one).
bool is_constant(std::span<const double> column) {
  // An empty column counts as not constant, so `Attribute_rank` never drops it up front.
  if (column.empty()) return false;
  const double first = column[0];
  for (double v : column)
    if (!(v == first || (std::isnan(v) && std::isnan(first)))) return false;
  return true;
}

// One step of the search (grow the chosen list by at most one column).
struct StepState {
  // The chosen, refused and tried lists refer to `RankResult` members, so a step grows them in
  // place. The risk and accuracy bars are copies that the caller reads back after the step.
  std::vector<std::int64_t>& chosen;
  std::vector<std::int64_t>& refused;
  const std::vector<std::int64_t>& already_tried;
  double risk_to_beat;
  double accuracy_to_beat;
  bool stop = false;
};

// Every column not yet chosen, refused or tried is measured alongside the chosen and forced ones.
// Forced and constant columns are already in `already_tried`, so they are never candidates.
void grow_min_col_list(StepState& s, const RankColumns& columns, std::int64_t n_classes,
                       const RankSettings& settings, MeasurePool* pool) {
  const log::Logger& log = logger();
  const std::vector<std::int64_t>& forced = settings.idxs_to_keep;
  log.info("");
  log.info("Chosen columns thus far: " + list_text(joined({&s.chosen, &s.refused, &forced})));

  std::vector<std::int64_t> candidates;
  for (std::size_t p = 0; p < columns.attributes(); ++p) {
    const auto q = static_cast<std::int64_t>(p);
    if (!contains(s.chosen, q) && !contains(s.refused, q) && !contains(s.already_tried, q))
      candidates.push_back(q);
  }
  const std::vector<std::int64_t> fixed = joined({&s.chosen, &forced});
  const std::vector<CandidateOutcome> outcomes =
      measure_candidates(columns, fixed, forced, candidates, n_classes, settings.threads, pool);

  // Judged in ascending column order: ties keep the lower position, and an
  // error surfaces where a one-by-one search would have met it.
  const bool log_candidates = columns.attributes() + 1 < 100;
  // With no `gen_to_beat`, every candidate is valid, and ranking prefers `G_clustering` unless
  // test accuracy is optimized.
  const bool favor_gen = !settings.gen_to_beat.has_value();
  Candidate best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A worker's exception is rethrown at the first failing candidate in column order, and no
    // candidate after it is judged.
    if (outcomes[i].error) std::rethrow_exception(outcomes[i].error);
    if (!outcomes[i].measurement) throw core::MemoryError("no worker could measure a candidate");
    const CapacityMeasurement& m = *outcomes[i].measurement;
    if (log_candidates)
      log.info("Candidate " + std::to_string(candidates[i]) +
               " score: " + core::py_repr(predict_test_acc(m, settings.optimize_class)));
    const Candidate candidate{&m, candidates[i]};
    if (is_valid_candidate(m, settings.gen_to_beat, settings.optimize_test_accuracy) &&
        is_best_candidate(candidate, best, favor_gen, settings.optimize_test_accuracy,
                          settings.optimize_class))
      best = candidate;
  }
  // No valid candidate, or no free column at all, ends the step without touching any list.
  if (!best.column) {
    s.stop = true;
    return;
  }
  const std::int64_t b = *best.column;
  // The size passed counts the chosen columns plus this one, leaving out the forced ones. For
  // example, 2 chosen gives 3.
  Verdict v = continue_criterion(s.risk_to_beat, s.accuracy_to_beat, *best.measurement,
                                 s.chosen.size() + 1, settings.gen_to_beat.has_value(),
                                 settings.optimize_test_accuracy, settings.optimize_class);
  // The chosen set never reaches as many columns as there are rows.
  if (s.chosen.size() + 1 >= columns.rows()) v.proceed = false;
  // A column that passes joins `chosen`. With a `-k` limit, a column that fails goes to `refused`.
  // Without a limit, a failing column is taken only when nothing is chosen and nothing forced, and
  // is otherwise dropped.
  if (v.proceed || settings.k != 0 || (s.chosen.empty() && forced.empty())) {
    if (v.proceed)
      s.chosen.push_back(b);
    else if (s.chosen.empty() && settings.k == 0)
      s.chosen.push_back(b);  // the first column of a plain search is always taken
    else
      s.refused.push_back(b);
  }
  // The bars become the verdict's values even when the column was refused or dropped. The next
  // step must beat those values.
  s.stop =
      !v.proceed || (settings.k != 0 && static_cast<std::int64_t>(s.chosen.size()) >= settings.k);
  s.risk_to_beat = v.risk;
  s.accuracy_to_beat = v.accuracy;
}

// ---- the tool ----

struct Options {
  // Only these fields are copied from the parsed arguments. `-json`, `-accuracy_aware` and
  // `-optimize_test_accuracy` are accepted but not stored here.
  std::string cleandata;
  std::string output;
  std::int64_t k = 0;
  std::int64_t optimize_class = -1;
  bool just_rank = false;
  std::string keep;
};

Options parse(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "attribute_select";
  settings.description = "Measure a system of data with its trained model";
  // Help, usage and parse errors go to the tool's own streams in the tool exit mode. `run` calls
  // `parse` outside its try block, so those errors bypass `end_with_failure`.
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("CLEANDATA").help("Location of data, ex. /tmp/bank_clean.csv");
  parser.add_argument("ATTRIB_SELECTED_DATA")
      .help("Output file. If just a ranking is desired pass this argument \"rank\"");
  parser.add_argument("-json")
      .action(core::ArgAction::StoreTrue)
      .help("report measurements as json");
  parser.add_argument("-accuracy_aware")
      .action(core::ArgAction::StoreTrue)
      .help("Allow quandrivle to control Risk vs Accuracy Tradeoff");
  parser.add_argument("-k")
      .type(core::ArgType::Int())
      .default_value(core::Value(0))
      .help("limit the max number of attributes chosen");
  parser.add_argument("-optimize_test_accuracy").action(core::ArgAction::StoreFalse);
  parser.add_argument("-O")
      .type(core::ArgType::Int())
      .default_value(core::Value(-1))
      .help("Favor a desired class");
  parser.add_argument("-just_rank").action(core::ArgAction::StoreTrue);
  parser.add_argument("-keep").default_value(core::Value(std::string()));
  const core::Namespace ns = parser.parse_args(args);
  Options o;
  o.cleandata = ns.get_str("CLEANDATA");
  o.output = ns.get_str("ATTRIB_SELECTED_DATA");
  o.k = ns.get_int("k");
  o.optimize_class = ns.get_int("O");
  o.just_rank = ns.get_bool("just_rank");
  o.keep = ns.get_str("keep");
  return o;
}

// "4,1" -> [4, 1]; every piece a whole number (blanks around allowed).
std::vector<std::int64_t> parse_keep(const std::string& keep) {
  std::vector<std::int64_t> out;
  // An empty `-keep` (the default) forces no columns.
  if (keep.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = keep.find(',', start);
    // Each piece runs from `start` to the next comma, or to the end of the text. For example, "4,
    // 1" gives "4" and " 1".
    const std::string piece =
        keep.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::optional<std::int64_t> v = core::parse_py_int(piece);
    if (!v)
      throw core::ValueError("invalid literal for int() with base 10: " + core::py_repr_str(piece));
    out.push_back(*v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A negative position would name a column counted from the end, the class
// column among them: only real attribute positions are accepted.
void check_keep(const std::vector<std::int64_t>& keep, std::size_t attributes) {
  // For example, with 5 attribute columns only 0 to 4 pass. Both -1 and 5 throw an IndexError.
  for (std::int64_t i : keep)
    if (i < 0 || static_cast<std::size_t>(i) >= attributes)
      throw core::IndexError("-keep position " + std::to_string(i) +
                             " names no attribute column: the table has attribute positions 0 to " +
                             std::to_string(static_cast<std::int64_t>(attributes) - 1));
}

void check_optimize_class(std::int64_t optimize_class, std::int64_t n_classes) {
  // Only the upper bound is checked here, because a negative value, such as the default -1, means
  // no favoured class.
  if (optimize_class >= n_classes)
    throw core::ValueError("-O " + std::to_string(optimize_class) +
                           " names no class of the table: its class ids are 0 to " +
                           std::to_string(n_classes - 1));
}

// Counts distinct class ids after truncation toward zero. -0.0 is folded into 0.0, so labels 0.0,
// 1.7 and -0.2 give the ids {0, 1} and a count of 2.
std::int64_t class_count(const Table& t) {
  std::set<double> ids;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const double v = std::trunc(t.label(r));
    ids.insert(v == 0.0 ? 0.0 : v);
  }
  return static_cast<std::int64_t>(ids.size());
}

// Each output row holds the values of the given columns in the given order, then the class from
// the table's last column. Every value is written in Python repr form and separated by commas.
std::string output_table(const Table& t, const std::vector<std::int64_t>& columns) {
  std::string text;
  text.reserve(t.rows() * (columns.size() + 1) * 8);
  const std::size_t last = t.cols() - 1;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::int64_t c : columns) {
      core::append_py_repr(text, t(r, static_cast<std::size_t>(c)));
      text += ',';
    }
    core::append_py_repr(text, t(r, last));
    text += '\n';
  }
  return text;
}

std::string rank(const Options& o) {
  const log::Logger& log = logger();
  state::QDVModel qdv(state::state_file_beside(o.cleandata));
  // A state file that does not exist yet starts empty. It is created by the `save` at the end.
  if (std::filesystem::exists(qdv.filename)) qdv.load();

  Table table = capacity::read_table_file(o.cleandata);
  clean_labels(table);
  const std::size_t num_attr = table.cols() - 1;

  const std::vector<std::int64_t> idxs_to_keep = parse_keep(o.keep);
  log.info("IDXS to keep: " + list_text(idxs_to_keep));
  check_keep(idxs_to_keep, num_attr);

  RankSettings settings;
  settings.just_rank = o.just_rank;
  settings.k = o.k;
  // Test-accuracy judging is chosen from the table's shape, counting the class column, and not
  // from a flag.
  settings.optimize_test_accuracy = test_accuracy_flag(table.cols(), table.rows());
  settings.optimize_class = o.optimize_class;
  settings.idxs_to_keep = idxs_to_keep;
  for (std::size_t i = 0; i < num_attr; ++i)
    settings.column_names.push_back(static_cast<std::int64_t>(i));
  const std::int64_t n_classes = class_count(table);
  check_optimize_class(o.optimize_class, n_classes);

  const RankResult found = Attribute_rank(table, n_classes, settings);

  // The closing measurement covers the chosen and forced columns in ascending order. The overfit
  // risk, however, counts only the chosen ones.
  std::vector<std::int64_t> closing = joined({&found.min_cap_col_idx_list, &idxs_to_keep});
  std::sort(closing.begin(), closing.end());
  MeasureOptions measure;
  measure.collist = closing;
  const CapacityMeasurement final_measurement = multiclasscapreq_np_fast(table, n_classes, measure);
  const double overfit_risk =
      risk_overfit(final_measurement, static_cast<std::int64_t>(found.min_cap_col_idx_list.size()));

  // For example, chosen [4, 1], noncontributing [2] and forced [0] give [1, 2, 4, 0]. Every other
  // attribute position is listed under `to_ignore_idxs`.
  const std::vector<std::int64_t> chosen_ones =
      chosen_columns(found.min_cap_col_idx_list, found.increase_risk_idxs, idxs_to_keep);

  RankReport report;
  report.to_select_idxs = found.min_cap_col_idx_list;
  for (std::size_t i = 0; i < num_attr; ++i)
    if (!contains(chosen_ones, static_cast<std::int64_t>(i)))
      report.to_ignore_idxs.push_back(static_cast<std::int64_t>(i));
  report.noncontributing_idxs = found.increase_risk_idxs;
  report.overfit_risk = overfit_risk;
  report.risk_progression = found.risk_progression;
  report.test_accuracy_progression = found.accuracy_progression;
  report.forced_idxs = idxs_to_keep;
  report.baseline_acc = found.baseline_acc;
  const std::string line = report_line(report);

  // Table and state first, each through a temporary file and a rename; the
  // report follows only once both are in place.
  state::write_file_replacing(o.output, output_table(table, chosen_ones));
  // Each chosen column's position within the output table, in order of choice. For the example
  // above, [4, 1] becomes [2, 0].
  std::vector<std::int64_t> attribute_rank;
  for (std::int64_t c : found.min_cap_col_idx_list)
    attribute_rank.push_back(std::find(chosen_ones.begin(), chosen_ones.end(), c) -
                             chosen_ones.begin());
  qdv.attribute_rank = attribute_rank;
  qdv.save();
  return line;
}

}  // namespace

double predict_test_acc(const CapacityMeasurement& r, std::int64_t optimize_class) {
  // The general estimate is accuracy × (1 − changes / (numpoints − non_majority_collisions)). For
  // example, 0.9 × (1 − 10 / (120 − 20)) gives 0.81.
  if (optimize_class < 0) {
    const double n = static_cast<double>(r.numpoints);
    return r.accuracy * (1.0 - static_cast<double>(r.changes) / (n - r.non_majority_collisions));
  }
  const auto c = static_cast<std::size_t>(optimize_class);
  // The message copies the form of an array index error, using the size of `TPR_per_class`.
  if (c >= r.TPR_per_class.size() || c >= r.param_count_per_class.size() ||
      c >= r.num_corrects_per_class.size())
    throw core::IndexError("index " + std::to_string(optimize_class) +
                           " is out of bounds for axis 0 with size " +
                           std::to_string(r.TPR_per_class.size()));
  // The class estimate is TPR × (1 − params / corrects), with both counts floored at 1. For
  // example, TPR 0.8 with 5 params and 50 corrects gives 0.72.
  return r.TPR_per_class[c] * (1.0 - std::max(r.param_count_per_class[c], 1.0) /
                                         std::max(r.num_corrects_per_class[c], 1.0));
}

bool is_valid_candidate(const CapacityMeasurement& result, std::optional<double> gen_to_beat,
                        bool optimize_test_accuracy) {
  if (!gen_to_beat) return true;
  // A candidate that does not beat `gen_to_beat` stays valid only when the search judges by test
  // accuracy.
  if (result.G_clustering > *gen_to_beat) return true;
  return optimize_test_accuracy;
}

bool is_best_candidate(const Candidate& candidate, const Candidate& best_candidate, bool favor_gen,
                       bool optimize_test_accuracy, std::int64_t optimize_class) {
  const CapacityMeasurement& r = *candidate.measurement;
  const CapacityMeasurement* best = best_candidate.measurement;
  // Any measured candidate beats the empty one. After that, every comparison is strict, so on a
  // tie the earlier, lower column is kept.
  if (best == nullptr) return true;
  // Three rankings are possible. Favouring generalization ranks by `G_clustering`, with accuracy
  // breaking ties. Test-accuracy mode ranks by the predicted test accuracy alone. Otherwise
  // accuracy ranks first and `G_clustering` breaks ties.
  if (favor_gen && !optimize_test_accuracy)
    return r.G_clustering > best->G_clustering ||
           (r.G_clustering == best->G_clustering && r.accuracy > best->accuracy);
  if (optimize_test_accuracy)
    return predict_test_acc(r, optimize_class) > predict_test_acc(*best, optimize_class);
  return r.accuracy > best->accuracy ||
         (r.G_clustering > best->G_clustering && r.accuracy == best->accuracy);
}

Verdict continue_criterion(double risk_to_beat, double accuracy_to_beat,
                           const CapacityMeasurement& result, std::size_t column_list_size,
                           bool dont_consider_risk, bool optimize_test_accuracy,
                           std::int64_t optimize_class) {
  const log::Logger& log = logger();
  const double coincidence = risk_overfit(result, static_cast<std::int64_t>(column_list_size));
  const double percent = coincidence * 100.0;
  log.info("Spurious risk: " +
           core::py_repr(std::isfinite(percent) ? core::py_round(percent, 5) : percent) + "%");
  // In test-accuracy mode the column passes only if its estimate strictly beats the bar and the
  // spurious risk stays below 0.9. The returned risk is 0, so the risk bar carries nothing in this
  // mode.
  if (optimize_test_accuracy) {
    const double test = predict_test_acc(result, optimize_class);
    bool proceed = test > accuracy_to_beat;
    if (coincidence >= kSpuriousLimit) {
      log.info("Correlations too spurious, not adding most recent attribute... exiting algorithm.");
      proceed = false;
    }
    return {0.0, test, proceed};
  }
  // Setting the bar to 200 lets any risk below 200 pass, so accuracy alone decides. In that case
  // accuracy must strictly improve.
  if (dont_consider_risk) risk_to_beat = 200.0;
  const double risk = result.risk_clustering;
  const double accuracy = result.accuracy;
  bool proceed = false;
  // With the bar at risk 0.3 and accuracy 0.8, a column with risk 0.25 and accuracy 0.8 passes,
  // because ties in accuracy are allowed when risk drops. With risk equal to the bar, accuracy
  // must strictly rise.
  if (risk < risk_to_beat)
    proceed = dont_consider_risk ? accuracy > accuracy_to_beat : accuracy >= accuracy_to_beat;
  if (accuracy > accuracy_to_beat && risk == risk_to_beat) proceed = true;
  if (coincidence >= kSpuriousLimit) proceed = false;
  return {risk, accuracy, proceed};
}

RankResult Attribute_rank(const Table& data_arr, std::int64_t n_classes,
                          const RankSettings& settings) {
  const log::Logger& log = logger();
  const RankColumns columns(data_arr);
  const std::vector<std::int64_t>& forced = settings.idxs_to_keep;
  RankResult out;
  // Constant columns and forced columns are marked tried before the first step, so no step
  // measures them as candidates.
  for (std::size_t i = 0; i < columns.attributes(); ++i)
    if (is_constant(columns.column(i))) out.already_tried.push_back(static_cast<std::int64_t>(i));
  out.already_tried.insert(out.already_tried.end(), forced.begin(), forced.end());

  core::LegacyRandomState rng(0);
  // With forced columns, the starting bars and the baseline come from measuring those columns
  // alone. Without them, the bars stay at risk 200 and accuracy 0.
  if (!forced.empty()) {
    const CapacityMeasurement m = columns.measure(forced, n_classes, &rng);
    out.risk_to_beat = m.risk_clustering;
    out.accuracy_to_beat =
        settings.optimize_test_accuracy ? predict_test_acc(m, settings.optimize_class) : m.accuracy;
    out.baseline_acc = out.accuracy_to_beat;
  }
  log.info("Initial Accuracy to Beat: " + core::py_repr(out.accuracy_to_beat));

  // Workers for the whole search when the table is worth sharing out.
  const unsigned threads = settings.threads == 0 ? core::usable_cores() : settings.threads;
  std::optional<MeasurePool> pool;
  if (threads > 1 && columns.rows() * columns.attributes() >= (std::size_t{1} << 16))
    pool.emplace(threads);

  bool stop = false;
  // With `-k`, the loop runs at least k steps even after a step asks to stop. Without `-k`, it
  // runs until a step stops.
  while (!stop || out.count < settings.k) {
    ++out.count;
    StepState s{out.min_cap_col_idx_list, out.increase_risk_idxs, out.already_tried,
                out.risk_to_beat, out.accuracy_to_beat};
    grow_min_col_list(s, columns, n_classes, settings, pool ? &*pool : nullptr);
    stop = s.stop;
    out.risk_to_beat = s.risk_to_beat;
    out.accuracy_to_beat = s.accuracy_to_beat;
    // Measures the chosen and forced columns after every step, before deciding whether the step is
    // recorded. This keeps the shared generator's sequence the same for every step.
    const CapacityMeasurement m =
        columns.measure(joined({&out.min_cap_col_idx_list, &forced}), n_classes, &rng);
    // Without `-k`, the step that stopped the search is not recorded. With `-k`, every step up to
    // the k-th is recorded, including one that stopped.
    if (!stop || out.count <= settings.k) {
      // A step that found no column while none was chosen or refused has
      // no column to name: it is not recorded.
      if (out.min_cap_col_idx_list.empty() && out.increase_risk_idxs.empty()) continue;
      std::vector<std::int64_t> used;
      for (std::int64_t c : joined({&out.min_cap_col_idx_list, &out.increase_risk_idxs, &forced}))
        used.push_back(c >= 0 && static_cast<std::size_t>(c) < settings.column_names.size()
                           ? settings.column_names[static_cast<std::size_t>(c)]
                           : c);
      log.info("Columns Used:" + array_text(used));
      out.risk_progression.push_back(m.risk_clustering);
      // The accuracy entry is keyed by the latest refused column whenever any column has been
      // refused, and otherwise by the latest chosen column.
      const std::int64_t c = out.increase_risk_idxs.empty() ? out.min_cap_col_idx_list.back()
                                                            : out.increase_risk_idxs.back();
      out.accuracy_progression.emplace_back(
          c, settings.optimize_test_accuracy ? out.accuracy_to_beat : m.accuracy);
    }
  }
  // Every measurement reseeds the process-wide generator; the candidates had
  // generators of their own, so leave it as a one-by-one search would.
  core::global_random_state().seed(0);
  return out;
}

std::string number_text(double value) {
  // Non-finite values get the bare tokens NaN, Infinity and -Infinity. Finite values use the
  // Python repr.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return core::py_repr(value);
}

std::string report_line(const RankReport& r) {
  auto ints = [](const std::vector<std::int64_t>& v) { return list_text(v); };
  auto reals = [](const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) s += ", ";
      s += number_text(v[i]);
    }
    return s + "]";
  };
  std::string pairs = "[";
  // Each progression entry is written as a two-element array of column position and accuracy.
  for (std::size_t i = 0; i < r.test_accuracy_progression.size(); ++i) {
    if (i > 0) pairs += ", ";
    pairs += "[" + std::to_string(r.test_accuracy_progression[i].first) + ", " +
             number_text(r.test_accuracy_progression[i].second) + "]";
  }
  pairs += "]";
  return "{\"to_select_idxs\":" + ints(r.to_select_idxs) +
         ", \"to_ignore_idxs\":" + ints(r.to_ignore_idxs) +
         ", \"noncontributing_idxs\":" + ints(r.noncontributing_idxs) +
         ", \"overfit_risk\":" + number_text(r.overfit_risk) +
         ", \"risk_progression\":" + reals(r.risk_progression) +
         ", \"test_accuracy_progression\":" + pairs + ", \"forced_idxs\":" + ints(r.forced_idxs) +
         ", \"baseline_acc\":" + number_text(r.baseline_acc) + "}";
}

std::vector<std::int64_t> chosen_columns(const std::vector<std::int64_t>& chosen,
                                         const std::vector<std::int64_t>& noncontributing,
                                         const std::vector<std::int64_t>& forced) {
  // The set sorts and merges the chosen and noncontributing columns. The forced columns are
  // appended after them, unsorted and unmerged.
  std::set<std::int64_t> distinct(chosen.begin(), chosen.end());
  distinct.insert(noncontributing.begin(), noncontributing.end());
  std::vector<std::int64_t> out(distinct.begin(), distinct.end());
  out.insert(out.end(), forced.begin(), forced.end());
  return out;
}

bool test_accuracy_flag(std::size_t columns, std::size_t rows) {
  const double c = static_cast<double>(columns);
  const double r = static_cast<double>(rows);
  // For example, 40000 columns over 10000 rows gives a ratio of 4 and returns false. Any table of
  // 30000 columns or fewer returns true.
  return !(c / r > 2 && c > 30000.0);
}

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const Options o = parse(args, io);
  const log::Logger& log = logger();
  const std::string program = log::program_name();
  // Any std::exception from the ranking goes to `end_with_failure`. The return value of 0 is
  // reached only when that call returns.
  try {
    log.info("\n");
    log::log_banner(log, "Starting Attribute Ranking.");
    const std::string line = rank(o);
    io.out << line << "\n";
    io.out.flush();
    log::log_banner(log, "Ending Attribute Ranking.");
  } catch (const std::exception&) {
    end_with_failure(log, program, io, std::current_exception());
  }
  return 0;
}

}  // namespace orvellan::tools::attribute_select
