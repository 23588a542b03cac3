// The engine of `orvellan`: every tool runs in this process.
#include "driver/exit_handlers.hpp"
#include "driver/local_engine.hpp"
#include "quandrivel/meter.hpp"
#include "state/program_module.hpp"
#include "tools/registry.hpp"
#include "tools/warm_interpreter.hpp"

namespace orvellan::driver::local_engine {

bool present() { return true; }

void connect(const std::string& server, const std::optional<std::int64_t>& port, bool quiet) {
  tools::register_all_tools();
  quandrivel::Meter::dontconnect(server, port, quiet);
}

void prepare_validation(int predictor_runs) {
  // The interpreters start in the environment the predictor runs would get
  // once the run's modules are loaded.
  state::prefer_passive_openmp_waits();
  tools::meter::warm_python3(predictor_runs);
  // Those not taken are ended and waited for with the run, so the process's
  // accounting of its children (time, peak memory) includes them.
  register_exit_handler(tools::meter::end_warm_python3);
}

}  // namespace orvellan::driver::local_engine
