#include "tools/split_trainval.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <span>

#include "core/argparse.hpp"
#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity.hpp"  // load_table
#include "tools/tool_failure.hpp"

namespace orvellan::tools::split_trainval {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

struct Options {
  std::string validationcsv;
  std::string trainfile;  // empty: standard output
  std::string inputfile;
  bool riskoverfit = false;
  bool cleanfile = false;
  std::int64_t forcesplit = -1;
};

Options parse(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "split_trainval";
  settings.description = "Splits a dataset into training and validation set.";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("VALIDATIONCSV").help("Validation (output) file");
  parser.add_argument("-trainfile").help("Training (output) file, if not povided use stdout");
  parser.add_argument("-inputfile").required().help("Input file, if not povided use stdin");
  parser.add_argument("-riskoverfit").action(core::ArgAction::StoreTrue).help("train=test");
  parser.add_argument("--cleanfile").action(core::ArgAction::StoreTrue).help("done cleanlabels");
  parser.add_argument("-forcesplit")
      .type(core::ArgType::Int())
      .default_value(core::Value(-1))
      .help("50 for 50% 60 for 60%...");
  const core::Namespace ns = parser.parse_args(args);
  Options o;
  o.validationcsv = ns.get_str("VALIDATIONCSV");
  if (!ns.is_none("trainfile")) o.trainfile = ns.get_str("trainfile");
  o.inputfile = ns.get_str("inputfile");
  o.riskoverfit = ns.get_bool("riskoverfit");
  o.cleanfile = ns.get_bool("cleanfile");
  o.forcesplit = ns.get_int("forcesplit");
  return o;
}

// Distinct class ids, each label truncated to an integer.
std::set<double> class_ids(const Table& t) {
  std::set<double> ids;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const double v = std::trunc(t.label(r));
    ids.insert(v == 0.0 ? 0.0 : v);
  }
  return ids;
}

std::int64_t class_count(const Table& t) { return static_cast<std::int64_t>(class_ids(t).size()); }

// The table's rows shuffled with the process-wide generator, as positions:
// the generator draws what shuffling a copy of the table would draw, and
// only the labels are copied, in the shuffled order, for the class split.
struct Shuffled {
  std::vector<std::size_t> rows;  // shuffled position -> table row
  Table labels;                   // one column: the labels in shuffled order
};

Shuffled shuffled(const Table& t) {
  Shuffled out;
  const std::vector<std::int64_t> perm =
      core::global_random_state().permutation(static_cast<std::int64_t>(t.rows()));
  out.rows.assign(perm.begin(), perm.end());
  out.labels = Table(t.rows(), 1);
  for (std::size_t i = 0; i < out.rows.size(); ++i) out.labels(i, 0) = t.label(out.rows[i]);
  return out;
}

// Shuffled positions to table rows.
void to_table_rows(const Shuffled& mixed, std::vector<std::size_t>& positions) {
  for (std::size_t& p : positions) p = mixed.rows[p];
}

std::set<double> class_ids(const Table& t, std::span<const std::size_t> rows) {
  std::set<double> ids;
  for (std::size_t r : rows) {
    const double v = std::trunc(t.label(r));
    ids.insert(v == 0.0 ? 0.0 : v);
  }
  return ids;
}

// The class count of t's rows at the given positions.
std::int64_t class_count(const Table& t, std::span<const std::size_t> rows) {
  return static_cast<std::int64_t>(class_ids(t, rows).size());
}

// Later builders count the classes of the training part: each class of the
// table must be there.
void check_training_classes(const Table& table, std::span<const std::size_t> train) {
  const std::set<double> all = class_ids(table);
  const std::set<double> present = class_ids(table, train);
  std::string missing;
  for (double id : all)
    if (!present.contains(id)) missing += (missing.empty() ? "" : ", ") + core::py_repr(id);
  if (!missing.empty())
    throw core::RuntimeError("the training part lacks the class(es) " + missing +
                             " of the table; no split written");
}

void split(const Options& o, quandrivel::ToolIO& io) {
  core::global_random_state().seed(0);
  state::QDVModel qdv(state::state_file_beside(o.inputfile));
  if (std::filesystem::exists(qdv.filename)) qdv.load();

  Table table = capacity::read_table_file(o.inputfile);
  if (!o.cleanfile) clean_labels(table);
  // The rows are formatted once, and the input rewritten, while the split is
  // made; the parts are then the rows' texts in their order. An error of the
  // rewrite comes first, as it did when the split waited for it.
  std::future<RowTexts> texts = std::async(std::launch::async, [&o, &table] {
    RowTexts formatted(table);
    state::write_file_replacing(o.inputfile, formatted.all());
    return formatted;
  });
  SplitRows parts;
  try {
    const std::int64_t c = class_count(table);
    if (o.riskoverfit) {
      parts.train.resize(table.rows());
      std::iota(parts.train.begin(), parts.train.end(), std::size_t{0});
      parts.val = parts.train;
      parts.train_measurement = multiclasscapreq_np_fast(table, c);
    } else if (o.forcesplit == -1) {
      parts = balanced_split_rows(table);
    } else {
      const Shuffled mixed = shuffled(table);
      auto [train, val] =
          safe_class_split_rows(mixed.labels, static_cast<double>(o.forcesplit) / 10.0);
      to_table_rows(mixed, train);
      to_table_rows(mixed, val);
      parts.train = std::move(train);
      parts.val = std::move(val);
      MeasureOptions in_place;
      in_place.rows = parts.train;
      parts.train_measurement = multiclasscapreq_np_fast(table, c, in_place);
    }
  } catch (...) {
    texts.get();
    throw;
  }
  const RowTexts rows = texts.get();
  check_training_classes(table, parts.train);

  const double n = static_cast<double>(table.rows());
  qdv.set_split(static_cast<double>(parts.train.size()) / n,
                static_cast<double>(parts.val.size()) / n);
  qdv.train_capacity_result = parts.train_measurement.to_value();
  qdv.save();

  state::write_file_replacing(o.validationcsv, rows.of(parts.val));
  if (!o.trainfile.empty()) {
    state::write_file_replacing(o.trainfile, rows.of(parts.train));
  } else {
    for (std::string_view row : rows.of(parts.train)) io.out << row;
    io.out.flush();
  }
}

}  // namespace

int choose_share(const std::vector<std::int64_t>& differences) {
  // Keyed by difference; a later share with the same difference replaces
  // the earlier one, so ties go to the larger training share.
  std::map<std::int64_t, int> dicty;
  for (std::size_t i = 0; i < differences.size(); ++i)
    dicty[differences[i]] = static_cast<int>(i) + 5;
  if (dicty.empty()) throw core::ValueError("no candidate share");
  return dicty.begin()->second;
}

SplitRows balanced_split_rows(const Table& data_np_arr) {
  const Shuffled mixed = shuffled(data_np_arr);
  // The five shares are independent: each class split reseeds its generator
  // and each measurement reseeds before it draws, so they run side by side,
  // each with a generator of its own, measuring its parts in place. Their log
  // lines and errors are then taken share by share, as in the sequential
  // order. The chosen share's class split is the final one: the process-wide
  // generator takes its generator as that split left it.
  struct Candidate {
    std::vector<std::size_t> train, val;
    core::LegacyRandomState after_split;
    CapacityMeasurement train_measurement;
    std::int64_t difference = 0;
    HeldMeasurementLog log;
  };
  std::vector<Candidate> candidates(5);
  core::parallel_for(
      candidates.size(), std::min(5U, core::usable_cores()), [&](std::size_t i, unsigned) {
        Candidate& c = candidates[i];
        c.log.run([&] {
          core::LegacyRandomState own;
          auto [train, val] = safe_class_split_rows(mixed.labels, static_cast<double>(i + 5), &own);
          c.after_split = own;
          to_table_rows(mixed, train);
          to_table_rows(mixed, val);
          c.train = std::move(train);
          c.val = std::move(val);
          MeasureOptions options;
          options.rng = &own;
          options.rows = c.train;
          c.train_measurement =
              multiclasscapreq_np_fast(data_np_arr, class_count(data_np_arr, c.train), options);
          options.rows = c.val;
          const std::int64_t val_capacity =
              multiclasscapreq_np_fast(data_np_arr, class_count(data_np_arr, c.val), options)
                  .capacity;
          c.difference = std::llabs(c.train_measurement.capacity - val_capacity);
        });
      });
  std::vector<std::int64_t> differences;
  for (Candidate& c : candidates) {
    c.log.replay();
    differences.push_back(c.difference);
  }
  SplitRows out;
  out.chosen_j = choose_share(differences);
  Candidate& chosen = candidates.at(static_cast<std::size_t>(out.chosen_j - 5));
  core::global_random_state() = chosen.after_split;
  out.train = std::move(chosen.train);
  out.val = std::move(chosen.val);
  out.train_measurement = std::move(chosen.train_measurement);
  return out;
}

SplitResult multicapacity_based_train_val_split(const Table& data_np_arr, std::int64_t) {
  SplitRows rows = balanced_split_rows(data_np_arr);
  SplitResult out;
  out.train = data_np_arr.take_rows(rows.train);
  out.val = data_np_arr.take_rows(rows.val);
  if (out.train.cols() == 0) out.train = Table(0, data_np_arr.cols());
  if (out.val.cols() == 0) out.val = Table(0, data_np_arr.cols());
  out.train_measurement = std::move(rows.train_measurement);
  out.chosen_j = rows.chosen_j;
  return out;
}

namespace {

// Rows [begin, end) of t in the split-file form, appended to text; the end
// of each row's text is recorded when row_ends is given.
void append_rows(const Table& t, std::size_t begin, std::size_t end, std::string& text,
                 std::vector<std::size_t>* row_ends) {
  text.reserve(text.size() + (end - begin) * t.cols() * 8);
  for (std::size_t r = begin; r < end; ++r) {
    const double* row = t.row(r);
    for (std::size_t c = 0; c < t.cols(); ++c) {
      if (c > 0) text += ',';
      core::append_py_repr(text, row[c]);
    }
    text += '\n';
    if (row_ends != nullptr) row_ends->push_back(text.size());
  }
}

// Pieces of rows are written side by side.
constexpr std::size_t kPieceRows = 1 << 15;

std::size_t piece_count(const Table& t) { return (t.rows() + kPieceRows - 1) / kPieceRows; }

}  // namespace

RowTexts::RowTexts(const Table& t) : pieces_(piece_count(t)), rows_(t.rows()) {
  core::parallel_for(pieces_.size(), core::usable_cores(), [&](std::size_t i, unsigned) {
    const std::size_t begin = i * kPieceRows;
    const std::size_t end = std::min(t.rows(), begin + kPieceRows);
    std::vector<std::size_t> ends;
    ends.reserve(end - begin);
    append_rows(t, begin, end, pieces_[i], &ends);
    std::size_t start = 0;
    for (std::size_t r = begin; r < end; ++r) {
      rows_[r] = std::string_view(pieces_[i]).substr(start, ends[r - begin] - start);
      start = ends[r - begin];
    }
  });
}

RowTexts::RowTexts(std::string text) {
  pieces_.push_back(std::move(text));
  const std::string_view whole = pieces_.front();
  for (std::size_t start = 0; start < whole.size();) {
    const std::size_t feed = whole.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? whole.size() : feed + 1;
    rows_.push_back(whole.substr(start, end - start));
    start = end;
  }
}

std::vector<std::string_view> RowTexts::all() const {
  return std::vector<std::string_view>(pieces_.begin(), pieces_.end());
}

std::vector<std::string_view> RowTexts::of(std::span<const std::size_t> rows) const {
  std::vector<std::string_view> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows_.at(rows[i]);
  return out;
}

std::string split_file_text(const Table& t) {
  if (t.rows() <= kPieceRows) {
    std::string text;
    append_rows(t, 0, t.rows(), text, nullptr);
    return text;
  }
  std::vector<std::string> pieces(piece_count(t));
  core::parallel_for(pieces.size(), core::usable_cores(), [&](std::size_t i, unsigned) {
    append_rows(t, i * kPieceRows, std::min(t.rows(), (i + 1) * kPieceRows), pieces[i], nullptr);
  });
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string& piece : pieces) {
    text += piece;
    std::string().swap(piece);
  }
  return text;
}

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const Options o = parse(args, io);
  const log::Logger& log = logger();
  const std::string program = log::program_name();
  try {
    log::logme(false, std::nullopt, &io.err);
    log.info("\n");
    log::log_banner(log, "Starting Data Splitting.");
    split(o, io);
    log::log_banner(log, "Ending Data Splitting.");
  } catch (const std::exception&) {
    end_with_failure(log, program, io, std::current_exception());
  }
  return 0;
}

}  // namespace orvellan::tools::split_trainval
