// The user database behind the job service: it turns a session token into
// the user's record (is the token accepted, where do the user's job files
// lie, what is the user called). `localdb` is the one-user database of local
// mode, which accepts every token; the stand-alone server plugs in its own.
#pragma once

#include <string>

#include "core/value.hpp"

namespace orvellan::quandrivel {

// The record `authenticate_token` returns. The job service reads `valid`,
// `userdir` and `userid`; the other fields are kept for the database's own
// callers.
struct UserRecord {
  bool valid = false;
  core::Value token;
  std::string userid;   // names the user's job log
  std::string userdir;  // the job directory; every tool path is formed in it
  std::string email;
  std::string key;
};

class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  virtual UserRecord authenticate_token(const core::Value& token) = 0;
};

// The local user database: one user, "local" + process id, whose directory
// is the local workspace tempdir + "/local" + process id, the same folder
// the local back end works in.
class localdb : public UserDatabase {
 public:
  // Contact address of the local user record (nothing reads it).
  static constexpr const char* kEmail = "local@localhost";

  explicit localdb(const std::string& tempdir);
  // For tests: a database as it would be in the process with this id.
  localdb(const std::string& tempdir, long pid);

  const std::string& usersdir() const { return usersdir_; }
  // Accepts every token, the empty one included.
  UserRecord authenticate_token(const core::Value& token) override;

 private:
  std::string usersdir_;
  std::string userid_;
};

// Why a user directory or user id cannot go into a tool command line or a
// log file name, or "" when it can. A user directory must be non-empty and
// hold no double quote, blank or control character and no ".." component; a
// user id must in addition be a plain name (no "/", not "." or "..").
std::string user_directory_problem(const std::string& userdir);
std::string user_id_problem(const std::string& userid);

}  // namespace orvellan::quandrivel
