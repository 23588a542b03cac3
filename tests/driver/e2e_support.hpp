// One orvellan run in a private folder with its own temporary folder, and
// what it left: exit status, output, the JSON run report, the files.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"
#include "tests/driver/driver_support.hpp"

namespace driver_test {

struct CommandRun {
  TempDir cwd;
  TempDir tmp;  // TMPDIR of the run: must be empty afterwards
  Proc proc;
  orvellan::core::Value report;

  void go(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("-json");
    args.push_back("r.json");
    env["TMPDIR"] = tmp.path.string();
    proc = driver_test::run(driver_test::bin("orvellan"), args, cwd.path, env);
    const std::filesystem::path rj = cwd.path / "r.json";
    if (std::filesystem::exists(rj)) report = orvellan::core::json_loads(driver_test::slurp(rj));
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cwd.path))
      names.insert(e.path().filename());
    return names;
  }
  bool tmp_empty() const { return std::filesystem::is_empty(tmp.path); }
  const orvellan::core::Value& session(const char* key) const {
    return report[orvellan::core::Value("session")][orvellan::core::Value(key)];
  }
  bool has_session(const char* key) const {
    return report.is_dict() &&
           report[orvellan::core::Value("session")].get(orvellan::core::Value(key)) != nullptr;
  }
  std::string critical_text() const {
    std::string all;
    for (const auto& m : report[orvellan::core::Value("messages")].as_list())
      if (m[orvellan::core::Value("mtype")].as_str() == "CRITICAL")
        all += m[orvellan::core::Value("blurb")].as_str() + "\n";
    return all;
  }
  std::string messages_of(const char* type) const {
    std::string all;
    for (const auto& m : report[orvellan::core::Value("messages")].as_list())
      if (m[orvellan::core::Value("mtype")].as_str() == type)
        all += m[orvellan::core::Value("blurb")].as_str() + "\n";
    return all;
  }
};

}  // namespace driver_test
