/*
 * Loads the experiment state file named on the command line and prints its model-info record as
 * one line of literal text. Arguments are parsed before the try, so a parser error or exit never
 * produces the failure record. Any std::exception raised while loading or reading the state
 * instead prints a one-line JSON object naming the error kind, logs the message, writes the
 * failure reason and ends the tool with status -1.
 */
#include "tools/get_model_info.hpp"

#include <exception>
#include <new>
#include <string>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "state/qdvstate.hpp"

namespace orvellan::tools::get_model_info {

namespace {

struct Options {
  std::string qdvstatename;  // QDVSTATENAME: the experiment state file
};

Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "get_model_info";
  settings.description = "Convert Your Compiled .qdv File to a Python Executable For Prediction";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("QDVSTATENAME")
      .help("Compiled Quandrivel Experiment(input <experiment_name>.qdv)");
  const core::Namespace parsed = parser.parse_args(args);
  return {parsed.get_str("QDVSTATENAME")};
}

// The kind name the caller reports ("An exception of type <kind> occured.").
std::string failure_kind(std::exception_ptr error) {
  try {
    // Rethrowing lets the catch clauses sort the error by type; bad_alloc is tested first, so it
    // is always reported as MemoryError.
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (...) {
    return log::error_kind(error);
  }
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  const Options options = parse_options(args, io);
  try {
    state::QDVModel qdv(options.qdvstatename);
    qdv.load();
    io.out << core::py_repr(qdv.get_model_info()) << "\n";
  } catch (const std::exception& e) {
    const core::Value failure =
        core::Value::dict({{"critical_error", failure_kind(std::current_exception())}});
    io.out << core::json_dumps(failure) << "\n";
    logger.error(std::string("Processing ended due to: ") + e.what());
    logger.info("Ending " + log::program_name());
    quandrivel::write_failure_reason(io, e.what());
    // The caller takes the exit status from ToolExit, and a process sees -1 as 255.
    throw core::ToolExit{-1};
  }
  return 0;
}

}  // namespace orvellan::tools::get_model_info
