// The user database behind the job service: it turns a session token into
// the user's record (is the token accepted, where do the user's job files
// lie, what is the user called). `localdb` is the one-user database of local
// mode, which accepts every token; `FileUserDatabase` is the stand-alone
// server's, read from a users file.
#pragma once

#include <array>
#include <string>
#include <vector>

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

// The stand-alone server's user database: a CSV file (data only) with the
// header "userid,token_sha256" and one row per user, the SHA-256 of the
// user's token (its UTF-8 bytes) in 64 lower-case hex digits. A token is
// accepted when its digest equals a row's, compared in constant time against
// every row; the user's directory is usersdir + "/" + userid. No token is
// kept: the record it returns carries none.
//
// The whole file is checked when it is read: a missing or unreadable file,
// a wrong header, a row with a bad id, digest or directory, or an id or
// digest given twice is an error naming the file and line, and no database.
class FileUserDatabase : public UserDatabase {
 public:
  FileUserDatabase(const std::string& dbfname, const std::string& usersdir);

  std::size_t size() const { return users_.size(); }
  UserRecord authenticate_token(const core::Value& token) override;

  // The digest as the users file holds it (tests and the tools that write
  // the file).
  static std::string token_digest_hex(const std::string& token);

 private:
  struct User {
    std::string userid;
    std::array<unsigned char, 32> digest;
  };
  std::string usersdir_;
  std::vector<User> users_;
};

// Why a user directory or user id cannot go into a tool command line or a
// log file name, or "" when it can. A user directory must be non-empty and
// hold no double quote, blank or control character and no ".." component; a
// user id must in addition be a plain name (no "/", not "." or "..").
std::string user_directory_problem(const std::string& userdir);
std::string user_id_problem(const std::string& userid);

}  // namespace orvellan::quandrivel
