// The tool command lines of one rigor run and their launching.
#include <exception>
#include <thread>

#include "quandrivel/virtualos.hpp"
#include "tools/train_rigor.hpp"

namespace orvellan::tools::train_rigor {
namespace {

// The tool's path is backend_dir and the tool name joined by a slash; an empty backend_dir gives
// "/split_trainval".
std::string tool_word(const Options& args, const char* tool) {
  return args.backend_dir + "/" + tool;
}

// Runs the commands one after another, each waiting for the one before. Only the first gets
// meanwhile, so the side work runs once: for NN it overlaps autosizing_thermal_NN, and
// train_pytorch_sigmoid gets an empty Meanwhile.
void run_all(const std::vector<Command>& commands, const Meanwhile& meanwhile) {
  for (std::size_t k = 0; k < commands.size(); ++k)
    run_command(commands[k], k == 0 ? meanwhile : Meanwhile());
}

}  // namespace

// Its output and status are dropped: what it did shows in the files it left.
void run_command(const Command& command, const Meanwhile& meanwhile) {
  quandrivel::virtualos::Process tool =
      quandrivel::virtualos::Popen(command.words, {.shell = true, .universal_newlines = true});
  // An error from meanwhile is held here so the tool is still communicated with before the error
  // leaves this function.
  std::exception_ptr failed;
  if (meanwhile) {
    // The tool's new thread starts queued on this thread's core and would
    // wait there a millisecond or two for the side work below, which has
    // time to spare: the core goes to the tool first.
    std::this_thread::yield();
    try {
      meanwhile();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  // Reached whether or not meanwhile threw; the held error is rethrown only after this call.
  tool.communicate();
  if (failed) std::rethrow_exception(failed);
}

// words gets p as it is, text gets it after a space in double quotes: path("a b") adds a b to
// words and " \"a b\"" to text.
Command& Command::path(const std::string& p) {
  words.push_back(p);
  text += " \"" + p + "\"";
  return *this;
}

// Unlike path, w goes into text without quotes.
Command& Command::word(const std::string& w) {
  words.push_back(w);
  text += " " + w;
  return *this;
}

// The words are split_trainval VAL -inputfile IN -trainfile TRAIN --cleanfile -forcesplit N, where
// N is forcesplit in decimal, -1 by default.
Command split_command(const Options& args, const std::string& path_to_valfile,
                      const std::string& path_to_filename, const std::string& path_to_trainfile) {
  Command c(tool_word(args, "split_trainval"));
  c.path(path_to_valfile).word("-inputfile").path(path_to_filename);
  c.word("-trainfile").path(path_to_trainfile).word("--cleanfile");
  c.word("-forcesplit").word(std::to_string(args.forcesplit));
  return c;
}

std::vector<Command> builder_commands(const std::string& model_type, const Options& args,
                                      const std::string& path_to_modelfile,
                                      const std::string& path_to_trainfile,
                                      const std::string& path_to_valfile) {
  auto with_paths = [&](const char* tool) {
    Command c(tool_word(args, tool));
    c.path(path_to_modelfile).path(path_to_trainfile).path(path_to_valfile);
    return c;
  };
  // DT and RF give one command each; any other model_type builds the two-command neural-network
  // pair.
  if (model_type == "DT") return {with_paths("buildMEClassifier")};
  if (model_type == "RF") return {with_paths("measured_xgboost")};
  Command builder = with_paths("autosizing_thermal_NN");
  Command trainer = with_paths("train_pytorch_sigmoid");
  // A negative optimize_for_class adds nothing. For 2, the builder gets -optimize_for_class 2 and
  // the trainer gets -O 2.
  if (args.optimize_for_class >= 0) {
    const std::string c = std::to_string(args.optimize_for_class);
    builder.word("-optimize_for_class").word(c);
    trainer.word("-O").word(c);
  }
  if (args.balance) {
    builder.word("-balance");
    trainer.word("-balance_batches");
  }
  return {builder, trainer};
}

// Takes the same parameters as build_rf and build_nn. The state-file path is never read.
void build_dt(const Options& args, const std::string& /*path_to_qdvfile*/,
              const std::string& path_to_modelfile, const std::string& path_to_trainfile,
              const std::string& path_to_valfile, const Meanwhile& meanwhile) {
  run_all(builder_commands("DT", args, path_to_modelfile, path_to_trainfile, path_to_valfile),
          meanwhile);
}

void build_rf(const Options& args, const std::string& /*path_to_qdvfile*/,
              const std::string& path_to_modelfile, const std::string& path_to_trainfile,
              const std::string& path_to_valfile, const Meanwhile& meanwhile) {
  run_all(builder_commands("RF", args, path_to_modelfile, path_to_trainfile, path_to_valfile),
          meanwhile);
}

void build_nn(const Options& args, const std::string& /*path_to_qdvfile*/,
              const std::string& path_to_modelfile, const std::string& path_to_trainfile,
              const std::string& path_to_valfile, const Meanwhile& meanwhile) {
  run_all(builder_commands("NN", args, path_to_modelfile, path_to_trainfile, path_to_valfile),
          meanwhile);
}

}  // namespace orvellan::tools::train_rigor
