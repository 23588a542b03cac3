/*
 * Records whether each top-level name of a template starts undefined, merging if-statement
 * branches so a name newly assigned there starts undefined only when every branch assigns it.
 */
#include "jinja/top_names.hpp"

namespace orvellan::jinja {

void TopLevelNames::merge_branches(std::initializer_list<const TopLevelNames*> branches,
                                   std::size_t count) {
  std::map<std::string, std::size_t> assigned_in;
  for (const TopLevelNames* b : branches) {
    for (const auto& name : b->stores_)
      if (!stores_.count(name)) ++assigned_in[name];
  }
  for (const TopLevelNames* b : branches) {
    for (const auto& [name, undefined] : b->starts_undefined_) starts_undefined_[name] = undefined;
    stores_.insert(b->stores_.begin(), b->stores_.end());
  }
  // Example: with count 2 and a name stored in only one branch, 1 < 2, so the name is read from
  // the context.
  for (const auto& [name, n] : assigned_in)
    if (n < count) starts_undefined_[name] = false;
}

std::vector<std::string> TopLevelNames::undefined_at_start() const {
  std::vector<std::string> names;
  for (const auto& [name, undefined] : starts_undefined_)
    if (undefined) names.push_back(name);
  return names;
}

}  // namespace orvellan::jinja
