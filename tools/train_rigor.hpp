// The tool `train_rigor`: the rigor search. Starting from the model an
// experiment has just built, it repeats reshuffle, split and rebuild runs of
// the same model kind through the splitter and builder tools (run in this
// process by the tool runner, one after the other), scores the starting
// model and every run by training and validation accuracy weighted by the
// split's shares, and leaves the best one in place: its experiment state in
// model.qdv, its split tables under the experiment's standard names and its
// model file over MODELFILE. It reports through the diagnostic log only.
//
//   train_rigor MODELFILE CLEANFILE [-num_seeds N] [-backend_dir DIR]
//               [-w_rand] [-w_zip] [-optimize_for_class C] [-balance]
//               [-forcesplit P]
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quandrivel/tool.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::train_rigor {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// The parsed command line.
struct Options {
  std::string modelfile;
  std::string cleanfile;
  std::int64_t num_seeds = 10;
  std::string backend_dir = "~/gauzix/backend/";
  bool w_rand = false;  // accepted, no effect
  bool w_zip = false;   // accepted, no effect
  std::int64_t optimize_for_class = -1;
  bool balance = false;
  std::int64_t forcesplit = -1;
};

// ---- Builder commands ----
// A command is a word list handed to the tool runner as words, so a path
// holding a blank or a quote stays one word; its text is the tool command
// line it stands for (paths in double quotes), for logs and tests. The
// first word is backend_dir, "/" and the tool name; the runner picks the
// tool by the text after the last "/".
struct Command {
  std::vector<std::string> words;
  std::string text;
  explicit Command(std::string first) : words{first}, text(std::move(first)) {}
  Command& path(const std::string& p);
  Command& word(const std::string& w);
};

Command split_command(const Options& args, const std::string& path_to_valfile,
                      const std::string& path_to_filename, const std::string& path_to_trainfile);
// The builder commands of one run, in the order they run: one for "DT"
// and "RF", the network builder and then the trainer for "NN".
std::vector<Command> builder_commands(const std::string& model_type, const Options& args,
                                      const std::string& path_to_modelfile,
                                      const std::string& path_to_trainfile,
                                      const std::string& path_to_valfile);

// Work of the search's own done while a tool runs (it must not log: the
// process's standard streams are the tool's then); its error is raised once
// the tool has ended.
using Meanwhile = std::function<void()>;

// Starts the command through the tool runner, does meanwhile, and waits for
// the tool to end.
void run_command(const Command& command, const Meanwhile& meanwhile = {});

// Run the builder tools of one kind and wait for each; what they did shows
// only in the files they leave. path_to_qdvfile is accepted and unused: the
// tools keep the state beside their model file. meanwhile is done while the
// first tool runs.
void build_dt(const Options& args, const std::string& path_to_qdvfile,
              const std::string& path_to_modelfile, const std::string& path_to_trainfile,
              const std::string& path_to_valfile, const Meanwhile& meanwhile = {});
void build_rf(const Options& args, const std::string& path_to_qdvfile,
              const std::string& path_to_modelfile, const std::string& path_to_trainfile,
              const std::string& path_to_valfile, const Meanwhile& meanwhile = {});
void build_nn(const Options& args, const std::string& path_to_qdvfile,
              const std::string& path_to_modelfile, const std::string& path_to_trainfile,
              const std::string& path_to_valfile, const Meanwhile& meanwhile = {});

// ---- Energy-threshold validation classifier ----
// A block of n rows of d values each, row r starting at data + r * stride.
struct Rows {
  const double* data = nullptr;
  std::size_t n = 0;
  std::size_t d = 0;
  std::size_t stride = 0;
  static Rows all_columns(const Table& t) {
    return {t.data().data(), t.rows(), t.cols(), t.cols()};
  }
  // Every column but the last (the class).
  static Rows features(const Table& t) {
    return {t.data().data(), t.rows(), t.cols() == 0 ? 0 : t.cols() - 1, t.cols()};
  }
};

// Labels rows by an energy-threshold model: a row's energy is the sum of its
// values in long double; its interval is the number of cuts below the
// energy, less one (a NaN energy counts as above every cut). Two classes
// label interval j with (j + start_label) mod 2, any other class count
// with leaf_labels[j]; rows in no interval get default_label. A label the
// rule needs and the model lacks is an IndexError (nothing is returned).
std::vector<double> dt_classify(const Rows& rows, std::span<const double> energy_thresholds,
                                std::optional<double> start_label,
                                std::optional<double> default_label, std::int64_t n_classes,
                                std::optional<std::span<const double>> leaf_labels);

// The same with the four model fields as an experiment state holds them
// (a field no build wrote holds the empty text and counts as missing).
std::vector<double> dt_classify(const Rows& rows, const state::QDVModel& model,
                                std::int64_t n_classes);

// The same in two steps, for rows classified by several models: the rows'
// energies (each row's sum in long double, rows.n of them written to
// energies), then their labels by a model.
void row_energies(const Rows& rows, long double* energies);
std::vector<double> dt_classify_energies(std::span<const long double> energies,
                                         const state::QDVModel& model, std::int64_t n_classes);

// Writes the state stored at qdvpath to filename with its own file name
// changed to match, and returns it. ValueError "Could not find QDVState."
// when nothing exists at qdvpath.
state::QDVModel update_filename(const std::string& qdvpath, const std::string& filename);

}  // namespace orvellan::tools::train_rigor
