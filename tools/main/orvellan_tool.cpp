// orvellan-tool NAME args...: runs one registered tool as a process of its
// own, with the process's standard streams as the tool's streams. The exit
// status is the tool's status as the system keeps it (-1 is seen as 255);
// an error the tool does not catch ends it with status 1.
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "log/logme.hpp"
#include "quandrivel/tool.hpp"
#include "tools/registry.hpp"

namespace {

constexpr int kUsageStatus = 2;

int run_main(int argc, char** argv) {
  using orvellan::quandrivel::ToolRegistry;
  orvellan::tools::register_all_tools();
  const auto& registry = ToolRegistry::instance();
  if (argc < 2) {
    std::cerr << "usage: orvellan-tool NAME [ARGS ...]\n";
    return kUsageStatus;
  }
  std::string name = argv[1];
  const auto* tool = registry.find(name);
  if (tool == nullptr) {
    std::cerr << "orvellan-tool: unknown tool '" << name << "'; known tools:";
    for (const auto& n : registry.names()) std::cerr << ' ' << n;
    std::cerr << '\n';
    return kUsageStatus;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  orvellan::quandrivel::ToolIO io{std::cout, std::cerr};
  // Not run_tool: an error the tool lets escape ends this process as an
  // uncaught error ends a program, with its kind and text last and status 1.
  return static_cast<unsigned char>(tool->run(args, io));
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  try {
    status = run_main(argc, argv);
  } catch (const orvellan::core::ExitRequest& e) {
    status = static_cast<unsigned char>(e.code);
  } catch (const orvellan::core::ToolExit& e) {
    status = static_cast<unsigned char>(e.code);
  } catch (const orvellan::core::KeyboardInterrupt&) {
    std::cerr << "KeyboardInterrupt\n";
    status = 130;
  } catch (const std::exception& e) {
    std::cerr << orvellan::log::error_kind(std::current_exception()) << ": " << e.what() << '\n';
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return status;
}
