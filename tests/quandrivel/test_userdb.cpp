// The users file of the stand-alone job server: which tokens it accepts and
// the record it gives, and the files it refuses to start with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "quandrivel/userdb.hpp"

namespace orvellan::quandrivel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh directory under the system temp directory, and `TearDown` removes
// it. Files written by one test therefore never reach another.
class UsersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` rewrites the trailing six X's in place, so it needs a writable copy of the
    // pattern. If creation fails, the `ASSERT` stops `SetUp` before `dir` is set.
    std::string pattern = (fs::temp_directory_path() / "orv-users-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Every call overwrites the same `users.csv`, so each case in a loop sees only its own text.
  // Binary mode keeps the `\r\n` bytes exactly as given.
  std::string write(const std::string& text) {
    const std::string path = dir + "/users.csv";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir;
};

TEST_F(UsersFile, AcceptsEachUsersTokenAndNothingElse) {
  const std::string a = FileUserDatabase::token_digest_hex("token-a");
  // sha256("abc"), the standard test vector.
  EXPECT_EQ(FileUserDatabase::token_digest_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The file mixes CRLF line ends, an empty line between rows and a non-ASCII token. The loader
  // must accept all three. The second argument is the directory under which each user's directory
  // is built.
  FileUserDatabase db(write("userid,token_sha256\r\nann," + a + "\r\n\r\nbob," +
                            FileUserDatabase::token_digest_hex("tökén-b") + "\r\n"),
                      "/srv/users");
  // The empty line adds no record, so two users remain.
  EXPECT_EQ(db.size(), 2u);
  const UserRecord ann = db.authenticate_token(core::Value("token-a"));
  EXPECT_TRUE(ann.valid);
  EXPECT_EQ(ann.userid, "ann");
  // `userdir` is the users directory joined with the user id.
  EXPECT_EQ(ann.userdir, "/srv/users/ann");
  EXPECT_TRUE(ann.token.is_none()) << "the record keeps no token";
  EXPECT_EQ(db.authenticate_token(core::Value("tökén-b")).userid, "bob");
  // Refused inputs: a near miss of bob's token, an empty string, ann's token with a trailing blank
  // (so no trimming is done), ann's digest itself, and the non-string values none, 1 and true.
  // Each one yields an invalid record instead of an exception.
  for (const core::Value& refused :
       {core::Value("token-b"), core::Value(""), core::Value("token-a "), core::Value(a),
        core::Value(), core::Value(1), core::Value(true)}) {
    const UserRecord r = db.authenticate_token(refused);
    EXPECT_FALSE(r.valid) << core::py_repr(refused);
    EXPECT_EQ(r.userdir, "");
  }
}

TEST_F(UsersFile, BadFilesEndWithTheirLine) {
  const std::string d = FileUserDatabase::token_digest_hex("t");
  const std::string e = FileUserDatabase::token_digest_hex("u");
  struct Case {
    std::string text, usersdir, message_part;
  };
  const std::vector<Case> cases = {
      {"", "u", "line 0: the first row must be the header"},
      {"user,token\nann," + d + "\n", "u", "line 1: the first row"},
      {"userid,token_sha256\nann\n", "u", "line 2: a row has two fields"},
      {"userid,token_sha256\nann," + d + ",x\n", "u", "line 2: a row has two fields"},
      {"userid,token_sha256\n../x," + d + "\n", "u", "the user id holds a path separator"},
      {"userid,token_sha256\n..," + d + "\n", "u", "the user id is not a name"},
      {"userid,token_sha256\nan n," + d + "\n", "u", "the user id holds a blank"},
      {"userid,token_sha256\nann,ABC\n", "u", "not 64 lower-case hex digits"},
      {"userid,token_sha256\nann," + std::string(64, 'A') + "\n", "u", "lower-case hex"},
      {"userid,token_sha256\nann," + d + "\nann," + e + "\n", "u",
       "line 3: the user id is given twice"},
      {"userid,token_sha256\nann," + d + "\nbob," + d + "\n", "u", "token digest is given twice"},
      {"userid,token_sha256\nann," + d + "\n", "/srv/my users",
       "the user's directory holds a blank"},
  };
  // A file that loads counts as a failure. An exception of another type escapes the catch and
  // fails the test too.
  for (const auto& c : cases) {
    try {
      FileUserDatabase db(write(c.text), c.usersdir);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const core::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
  // A missing file throws `FileNotFoundError`, not `ValueError`.
  EXPECT_THROW(FileUserDatabase(dir + "/missing.csv", "u"), core::FileNotFoundError);
}

}  // namespace
}  // namespace orvellan::quandrivel
