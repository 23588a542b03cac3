// Which names a template's top level owns from the start. Jinja resolves a
// top-level name by its first mention at the top level, in the order it
// visits them: when that mention assigns the name, the name is the
// template's own variable throughout, undefined until assigned, so a loop
// or macro that reads it earlier does not see the context's value. Loop,
// macro, call, filter, with, set-block, autoescape and block bodies are
// frames of their own and do not count. Internal to the parser.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvellan::jinja {

class TopLevelNames {
 public:
  void load(const std::string& name) { starts_undefined_.try_emplace(name, false); }
  void store(const std::string& name) {
    stores_.insert(name);
    starts_undefined_.try_emplace(name, true);
  }
  // Takes in the branches of an if statement (copies of this made before
  // each): a name first assigned there starts undefined only when each of
  // `count` branches assigns it; otherwise it is read from the context.
  // Branches later in the statement win, as in Jinja's merge.
  void merge_branches(std::initializer_list<const TopLevelNames*> branches, std::size_t count);
  // The names that start undefined, in name order.
  std::vector<std::string> undefined_at_start() const;

 private:
  std::map<std::string, bool> starts_undefined_;  // every name mentioned
  std::set<std::string> stores_;
};

}  // namespace orvellan::jinja
