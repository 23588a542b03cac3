// The job server with recording fake tools in place of the real ones: each
// prints the words it received, one "[word]" per line, and appends
// "tool|word|word" to the file named by ORV_FAKE_RECORD. While the file
// named by ORV_FAKE_HOLD does not exist, the long jobs' tools wait for it
// (at most a minute), so a test decides when a long job ends. A word ending
// in ".crlf" makes the fake also print "a\r\nb", one ending in ".esc" an
// ESC: answers with text that must cross exactly, or cannot cross at all.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "quandrivel/jobserver.hpp"
#include "quandrivel/tool.hpp"

namespace {

using Words = std::vector<std::string>;

const Words kShortTools = {"capacity",          "model_meter_pt",     "system_meter",
                           "bias_meter",        "printmodel_pt",      "export",
                           "toPythonPredictor", "get_model_info",     "attribute_select",
                           "split_trainval",    "predict_build_time", "predict_rigor_time",
                           "predict_sgd_time"};
const Words kLongTools = {"autosizing_thermal_NN", "buildMEClassifier", "measured_xgboost",
                          "train_rigor", "train_pytorch_sigmoid"};

void record(const std::string& line) {
  if (const char* path = std::getenv("ORV_FAKE_RECORD"))
    std::ofstream(path, std::ios::app) << line << "\n";
}

void hold() {
  const char* path = std::getenv("ORV_FAKE_HOLD");
  if (path == nullptr) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void add_fake(const std::string& name, bool long_job) {
  orvellan::quandrivel::ToolRegistry::instance().add(
      {name, [name, long_job](const Words& args, orvellan::quandrivel::ToolIO& io) {
         std::string line = name;
         for (const auto& a : args) {
           line += "|" + a;
           io.out << "[" << a << "]\n";
           if (a.ends_with(".crlf")) io.out << "a\r\nb";
           if (a.ends_with(".esc")) io.out << "\x1b";
         }
         record(line);
         if (long_job) hold();
         return 0;
       }});
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& name : kShortTools) add_fake(name, false);
  for (const auto& name : kLongTools) add_fake(name, true);
  const int status =
      orvellan::quandrivel::jobserver::program({argv + 1, argv + argc}, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
