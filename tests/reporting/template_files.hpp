// The template files of the source tree, for tests that render them through
// a loader of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace orvellan::reporting::testing {

inline std::string templates_folder() { return std::string(ORV_SOURCE_DIR) + "/templates"; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Name -> text of every template file (the folder's CMakeLists.txt left out).
inline std::map<std::string, std::string> source_templates() {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(templates_folder())) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "CMakeLists.txt") continue;
    out[name] = read_file(entry.path().string());
  }
  return out;
}

}  // namespace orvellan::reporting::testing
