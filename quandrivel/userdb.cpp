/*
 * Implements both user databases and the checks on user ids and directories. localdb gives every
 * token the one fixed local user, while FileUserDatabase validates its whole users file up front
 * and stores each id with its raw 32-byte SHA-256. Later it hashes the offered token and compares
 * that digest with every stored one. The id and directory checks reject text that would split a
 * command-line word or climb out of the users' directory.
 */
#include "quandrivel/userdb.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/csv.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"

namespace orvellan::quandrivel {

localdb::localdb(const std::string& tempdir) : localdb(tempdir, static_cast<long>(::getpid())) {}

// With tempdir "/tmp" and pid 42 the user is "local42" in "/tmp/local42".
localdb::localdb(const std::string& tempdir, long pid)
    : usersdir_(tempdir + "/local" + std::to_string(pid)), userid_("local" + std::to_string(pid)) {}

UserRecord localdb::authenticate_token(const core::Value& token) {
  // The offered token is echoed back in the record unchecked; key stays empty.
  return UserRecord{.valid = true,
                    .token = token,
                    .userid = userid_,
                    .userdir = usersdir_,
                    .email = kEmail,
                    .key = ""};
}

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest out{};
  const std::string bytes = core::digest_bytes(core::DigestKind::SHA256, text);
  // A result of any other length is refused rather than padded or cut.
  if (bytes.size() != out.size()) throw core::RuntimeError("SHA-256 is not available");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

int hex_digit(char c) {
  // Upper-case letters give -1, so only the lower-case form of the users file is accepted.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 64 lower-case hex digits, or nothing.
std::optional<Digest> parse_digest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits form one byte, high digit first: "ab" gives 10 * 16 + 11 = 171.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// Characters that would split or quote a command-line word, or that have no
// business in a path the service forms.
std::string character_problem(std::string_view text) {
  // Bytes from 0x80 up pass, so UTF-8 text is allowed; the first offending character decides the
  // message.
  for (unsigned char c : text) {
    if (c == '"') return "holds a double quote";
    if (c == ' ') return "holds a blank";
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  return "";
}

}  // namespace

FileUserDatabase::FileUserDatabase(const std::string& dbfname, const std::string& usersdir)
    : usersdir_(usersdir) {
  core::CsvReader reader(dbfname);
  auto bad = [&](const std::string& why) {
    return core::ValueError("users file '" + dbfname + "', line " +
                            std::to_string(reader.line_num()) + ": " + why);
  };
  std::vector<std::string> row;
  // The header must be exactly these two fields in this order; an empty file fails here too.
  if (!reader.read_row(row) || row != std::vector<std::string>{"userid", "token_sha256"})
    throw bad("the first row must be the header \"userid,token_sha256\"");
  while (reader.read_row(row)) {
    if (row.empty()) continue;  // a blank line
    if (row.size() != 2) throw bad("a row has two fields, user id and token digest");
    if (auto problem = user_id_problem(row[0]); !problem.empty())
      throw bad("the user id " + problem);
    const auto digest = parse_digest(row[1]);
    if (!digest) throw bad("the token digest is not 64 lower-case hex digits");
    // The directory is checked in the form authenticate_token will build it: usersdir, "/", id.
    if (auto problem = user_directory_problem(usersdir_ + "/" + row[0]); !problem.empty())
      throw bad("the user's directory " + problem);
    // Each new row is compared with all earlier ones, so digests stay unique and a token matches
    // at most one user.
    for (const auto& user : users_) {
      if (user.userid == row[0]) throw bad("the user id is given twice");
      if (user.digest == *digest) throw bad("the token digest is given twice");
    }
    users_.push_back({row[0], *digest});
  }
}

UserRecord FileUserDatabase::authenticate_token(const core::Value& token) {
  UserRecord record;
  // A token that is not a string gets the default record: valid false and every text field empty.
  if (!token.is_str()) return record;
  const Digest digest = sha256(token.as_str());
  // Every row is compared, whichever matches, so the time says nothing.
  const User* found = nullptr;
  for (const auto& user : users_)
    if (core::equal_in_constant_time(user.digest.data(), digest.data(), digest.size()))
      found = &user;
  if (found == nullptr) return record;
  record.valid = true;
  record.userid = found->userid;
  record.userdir = usersdir_ + "/" + found->userid;
  return record;
}

std::string FileUserDatabase::token_digest_hex(const std::string& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sha256(token)) {
    // High digit first, the order parse_digest reads.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string user_directory_problem(const std::string& userdir) {
  if (userdir.empty()) return "is empty";
  if (auto problem = character_problem(userdir); !problem.empty()) return problem;
  std::string_view rest = userdir;
  // Splits on "/" and tests each component, so "a/../b" is refused while "a/..b", empty components
  // and absolute paths pass.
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
  // Beyond the directory rules an id must be a single name, since it is joined under usersdir and
  // names the user's log file.
  if (userid.find('/') != std::string::npos) return "holds a path separator";
  if (userid == "." || userid == "..") return "is not a name";
  return "";
}

}  // namespace orvellan::quandrivel
