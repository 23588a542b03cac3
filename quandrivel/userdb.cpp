#include "quandrivel/userdb.hpp"

#include <unistd.h>

#include <string_view>

namespace orvellan::quandrivel {

localdb::localdb(const std::string& tempdir) : localdb(tempdir, static_cast<long>(::getpid())) {}

localdb::localdb(const std::string& tempdir, long pid)
    : usersdir_(tempdir + "/local" + std::to_string(pid)), userid_("local" + std::to_string(pid)) {}

UserRecord localdb::authenticate_token(const core::Value& token) {
  return UserRecord{.valid = true,
                    .token = token,
                    .userid = userid_,
                    .userdir = usersdir_,
                    .email = kEmail,
                    .key = ""};
}

namespace {

// Characters that would split or quote a command-line word, or that have no
// business in a path the service forms.
std::string character_problem(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '"') return "holds a double quote";
    if (c == ' ') return "holds a blank";
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  return "";
}

}  // namespace

std::string user_directory_problem(const std::string& userdir) {
  if (userdir.empty()) return "is empty";
  if (auto problem = character_problem(userdir); !problem.empty()) return problem;
  std::string_view rest = userdir;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return "climbs out with \"..\"";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return "";
}

std::string user_id_problem(const std::string& userid) {
  if (userid.empty()) return "is empty";
  if (auto problem = character_problem(userid); !problem.empty()) return problem;
  if (userid.find('/') != std::string::npos) return "holds a path separator";
  if (userid == "." || userid == "..") return "is not a name";
  return "";
}

}  // namespace orvellan::quandrivel
