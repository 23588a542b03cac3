#include "tools/split_trainval.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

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

// The class count of t's rows at the given positions.
std::int64_t class_count(const Table& t, std::span<const std::size_t> rows) {
  std::set<double> ids;
  for (std::size_t r : rows) {
    const double v = std::trunc(t.label(r));
    ids.insert(v == 0.0 ? 0.0 : v);
  }
  return static_cast<std::int64_t>(ids.size());
}

Table shuffled(const Table& t) {
  Table copy = t;
  core::global_random_state().shuffle_rows(copy.data().data(), copy.rows(), copy.cols());
  return copy;
}

// Later builders count the classes of the training part: each class of the
// table must be there.
void check_training_classes(const Table& table, const Table& train) {
  const std::set<double> all = class_ids(table);
  const std::set<double> present = class_ids(train);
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
  // The input is rewritten while the split is made; an error of the rewrite
  // comes first, as it did when the split waited for it.
  std::future<void> rewrite = std::async(std::launch::async, [&o, text = split_file_text(table)] {
    state::write_file_replacing(o.inputfile, text);
  });
  SplitResult parts;
  try {
    const std::int64_t c = class_count(table);
    if (o.riskoverfit) {
      parts.train = table;
      parts.val = table;
      parts.train_measurement = multiclasscapreq_np_fast(table, c);
    } else if (o.forcesplit == -1) {
      parts = multicapacity_based_train_val_split(table, c);
    } else {
      const Table mixed = shuffled(table);
      auto [train, val] = safe_class_split(mixed, static_cast<double>(o.forcesplit) / 10.0);
      parts.train = std::move(train);
      parts.val = std::move(val);
      parts.train_measurement = multiclasscapreq_np_fast(parts.train, c);
    }
  } catch (...) {
    rewrite.get();
    throw;
  }
  rewrite.get();
  check_training_classes(table, parts.train);

  const double rows = static_cast<double>(table.rows());
  qdv.set_split(static_cast<double>(parts.train.rows()) / rows,
                static_cast<double>(parts.val.rows()) / rows);
  qdv.train_capacity_result = parts.train_measurement.to_value();
  qdv.save();

  state::write_file_replacing(o.validationcsv, split_file_text(parts.val));
  if (!o.trainfile.empty()) {
    state::write_file_replacing(o.trainfile, split_file_text(parts.train));
  } else {
    io.out << split_file_text(parts.train);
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

SplitResult multicapacity_based_train_val_split(const Table& data_np_arr, std::int64_t) {
  const Table mixed = shuffled(data_np_arr);
  // The five shares are independent: each class split reseeds its generator
  // and each measurement reseeds before it draws, so they run side by side,
  // each with a generator of its own, measuring its parts in place. Their log
  // lines and errors are then taken share by share, as in the sequential
  // order.
  struct Candidate {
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
          const auto [train, val] = safe_class_split_rows(mixed, static_cast<double>(i + 5), &own);
          MeasureOptions options;
          options.rng = &own;
          options.rows = train;
          c.train_measurement = multiclasscapreq_np_fast(mixed, class_count(mixed, train), options);
          options.rows = val;
          const std::int64_t val_capacity =
              multiclasscapreq_np_fast(mixed, class_count(mixed, val), options).capacity;
          c.difference = std::llabs(c.train_measurement.capacity - val_capacity);
        });
      });
  std::vector<std::int64_t> differences;
  for (Candidate& c : candidates) {
    c.log.replay();
    differences.push_back(c.difference);
  }
  SplitResult out;
  out.chosen_j = choose_share(differences);
  auto [train, val] = safe_class_split(mixed, static_cast<double>(out.chosen_j));
  out.train = std::move(train);
  out.val = std::move(val);
  out.train_measurement =
      std::move(candidates.at(static_cast<std::size_t>(out.chosen_j - 5)).train_measurement);
  return out;
}

std::string split_file_text(const Table& t) {
  // Pieces of rows are written side by side, then joined.
  constexpr std::size_t kPieceRows = 1 << 15;
  auto write_rows = [&t](std::string& text, std::size_t begin, std::size_t end) {
    text.reserve((end - begin) * t.cols() * 8);
    for (std::size_t r = begin; r < end; ++r) {
      const double* row = t.row(r);
      for (std::size_t c = 0; c < t.cols(); ++c) {
        if (c > 0) text += ',';
        core::append_py_repr(text, row[c]);
      }
      text += '\n';
    }
  };
  if (t.rows() <= kPieceRows) {
    std::string text;
    write_rows(text, 0, t.rows());
    return text;
  }
  std::vector<std::string> pieces((t.rows() + kPieceRows - 1) / kPieceRows);
  core::parallel_for(pieces.size(), core::usable_cores(), [&](std::size_t i, unsigned) {
    write_rows(pieces[i], i * kPieceRows, std::min(t.rows(), (i + 1) * kPieceRows));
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
