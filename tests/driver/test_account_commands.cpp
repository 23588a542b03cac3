// The account commands against the loopback cloud stand-in: TERMINATE and
// WIPE by the service's answers (in process, as the cloud branch calls
// them), their refusal on a local run, and CHPASSWD of the command on a
// terminal, with no secret in any output.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "core/errors.hpp"
#include "driver/account_commands.hpp"
#include "driver/options.hpp"
#include "log/report.hpp"
#include "quandrivel/meter.hpp"
#include "tests/driver/e2e_support.hpp"
#include "tests/driver/pty_support.hpp"
#include "tests/quandrivel/cloud_test_support.hpp"

using cloud_standin::Reply;
using namespace cloud_test;
using namespace std::chrono_literals;

namespace {

// Fixture for the account commands: on top of CloudTest it stores the standin's key for the test
// account in the working folder, so each run signs in with that key and not with a password.
class AccountCommand : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // SetUp writes the key under q::KEYFN in the working folder and gives it mode 0600.
    const fs::path key = cwd / q::KEYFN;
    std::ofstream(key, std::ios::binary) << standin.key_for(alice);
    ::chmod(key.c_str(), 0600);
  }
  void TearDown() override {
    // The Meter's state is static, so it is reset here, before the base tear-down, to keep one
    // test's sign-in state out of the next test.
    q::Meter::reset();
    CloudTest::TearDown();
  }
  // Runs the command word on the given branch; the exit code it ends with,
  // or nullopt when it returned.
  std::optional<int> run(const std::string& word, bool local_run, std::string* shown = nullptr) {
    // Builds the arguments the command line would give: the word, then -server localhost and the
    // standin's port.
    const orvellan::core::Namespace args = orvellan::driver::gauzix_argparse(
        {word, "-server", "localhost", "-port", std::to_string(standin.port())});
    // Standard output is captured for the whole call, so a caller can search it for the token.
    CoutCapture out;
    std::optional<int> code;
    // The command ends the program by throwing ExitRequest, so the throw is caught here rather
    // than ending the test process.
    try {
      orvellan::driver::run_account_command(args, standin.port(), local_run);
    } catch (const orvellan::core::ExitRequest& e) {
      code = e.code;
    }
    // The text is read while the capture is still in scope.
    if (shown) *shown = out.text();
    return code;
  }
};

}  // namespace

// Each case scripts the standin's replies and checks the exit code, the report's entries by level
// and the requests sent. For example, WIPE with terminate 200 and wipe 404 ends with 41, one note,
// one critical and exactly one /wipe request.
TEST_F(AccountCommand, TerminateAndWipeByTheServicesAnswers) {
  const std::string stopped = "Terminate command was sent and success was reported back";
  struct Case {
    std::string word;
    std::vector<Reply> terminate, wipe;
    int code;
    std::vector<std::string> notes, warnings, criticals;
    std::size_t wipes;
  };
  // A terminate answered 400 still exits 0, with its own note. A terminate answered 500 stops the
  // command, so a WIPE then sends no /wipe request (wipes 0).
  const std::vector<Case> cases = {
      {"TERMINATE", {200}, {}, 0, {stopped, "All cloud processes terminated."}, {}, {}, 0},
      {"terminate",
       {400},
       {},
       0,
       {"Terminate command was sent.", "All cloud processes terminated."},
       {},
       {},
       0},
      {"TERMINATE",
       {500},
       {},
       40,
       {},
       {"Terminate command failed."},
       {"Error: Cannot run terminate. Try again."},
       0},
      {"WIPE", {200}, {200}, 0, {stopped, "All cloud files wiped."}, {}, {}, 1},
      {"Wipe", {200}, {404}, 41, {stopped}, {}, {"Error: Cannot run wipe. Try again."}, 1},
      {"WIPE",
       {500},
       {},
       41,
       {},
       {"Terminate command failed."},
       {"Error: Cannot run wipe. Try again."},
       0},
  };
  for (const Case& c : cases) {
    // The trace label reads terminate[0], so every case needs at least one scripted terminate
    // reply.
    SCOPED_TRACE(c.word + " " + std::to_string(c.terminate[0].status));
    // Report output and the request log are cleared so that the recorded lists and the counts
    // belong to this case alone.
    orvellan::log::reset_report_output();
    standin.clear_requests();
    standin.script("terminate", c.terminate);
    standin.script("wipe", c.wipe);
    std::string shown;
    // local_run false takes the cloud branch.
    EXPECT_EQ(run(c.word, false, &shown), c.code);
    EXPECT_EQ(recorded("NOTE"), c.notes);
    EXPECT_EQ(recorded("WARNING"), c.warnings);
    EXPECT_EQ(recorded("CRITICAL"), c.criticals);
    // The critical exit code is checked only when a critical entry was expected.
    if (!c.criticals.empty()) {
      EXPECT_EQ(orvellan::log::get_critical_exit_code(), c.code);
    }
    // The sign-in came first, with the stored key.
    ASSERT_FALSE(standin.requests().empty());
    EXPECT_EQ(standin.requests()[0].path, "/v0/login");
    // Both words send terminate exactly once. Wipe follows only a terminate that succeeded.
    EXPECT_EQ(standin.requests_to("/terminate").size(), 1U);
    EXPECT_EQ(standin.requests_to("/wipe").size(), c.wipes);
    EXPECT_EQ(shown.find(alice.token), std::string::npos);
  }
}

// On a local run, TERMINATE and WIPE in any letter case record one critical error and exit 0, and
// the critical exit code stays 0.
TEST_F(AccountCommand, ALocalRunRefusesTerminateAndWipeAndOtherWordsPass) {
  for (const std::string word : {"wipe", "TERMINATE"}) {
    orvellan::log::reset_report_output();
    EXPECT_EQ(run(word, true), 0) << word;
    EXPECT_EQ(recorded("CRITICAL"),
              std::vector<std::string>{"Error: Cloud commands not available on local run."});
    EXPECT_EQ(orvellan::log::get_critical_exit_code(), 0);
  }
  // A table's name is no command: the set-up goes on.
  EXPECT_EQ(run("data.csv", true), std::nullopt);
  // A word close to a command name is not a command either, on either branch.
  EXPECT_EQ(run("LOGINS", false), std::nullopt);
  // None of these runs reached the standin, the refused ones included.
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(AccountCommand, AFailedSignInReachesTheGuardWithoutANote) {
  // The key is removed, so the sign-in has to use the wrong password given on the line.
  fs::remove(cwd / q::KEYFN);
  const orvellan::core::Namespace args =
      orvellan::driver::gauzix_argparse({"LOGIN", alice.email, "wrong", "-server", "localhost",
                                         "-port", std::to_string(standin.port())});
  // With local_run true, LOGIN still runs, and the failed sign-in comes out as ConnectionError,
  // not as an exit.
  EXPECT_THROW(orvellan::driver::run_account_command(args, standin.port(), true),
               orvellan::core::ConnectionError);
  EXPECT_TRUE(recorded("NOTE").empty());
  // The standin records three /login requests for this one command.
  EXPECT_EQ(standin.requests_to("/login").size(), 3U);
}

// CHPASSWD of the local command at a terminal: banner, hidden prompts, the
// change sent once, status 0, and no password or digest on the terminal or
// in the run report.
TEST(AccountCommandOnATerminal, ChpasswdChangesThePassword) {
  // This test uses no fixture: its own standin, account, folders and key file.
  cloud_standin::Standin standin;
  const cloud_standin::Account alice{"alice@example.org", cloud_standin::md5_hex("pass word"),
                                     "u17", "tok-alice"};
  standin.add_account(alice);
  driver_test::TempDir home, cwd, tmp;
  // The key file name is spelled out here, where the fixture uses q::KEYFN.
  const fs::path key = cwd.path / ".quandrivel.key";
  std::ofstream(key, std::ios::binary) << standin.key_for(alice);
  ::chmod(key.c_str(), 0600);

  driver_test::Pty pty;
  termios t{};
  tcgetattr(pty.slave, &t);
  // With echo on, any typed text the program does not hide would come back through the master
  // side, so the secret checks below also test the hidden prompts.
  t.c_lflag |= ECHO;  // as a user's terminal has it
  tcsetattr(pty.slave, TCSANOW, &t);
  std::vector<std::string> words = {
      driver_test::bin("orvellan"),   "CHPASSWD", "-server", "localhost", "-port",
      std::to_string(standin.port()), "-json",    "r.json"};
  // Flushed before fork so buffered output is not written twice, once by parent and once by child.
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session with the pty slave as its controlling terminal and as stdin, stdout and
    // stderr, so the program sees a real terminal.
    setsid();
    ioctl(pty.slave, TIOCSCTTY, 0);
    dup2(pty.slave, 0);
    dup2(pty.slave, 1);
    dup2(pty.slave, 2);
    // Exit codes 120 (chdir failed) and 127 (execv failed) tell a set-up failure apart from the
    // program's own status.
    if (chdir(cwd.path.c_str()) != 0) _exit(120);
    setenv("HOME", home.path.c_str(), 1);
    setenv("TMPDIR", tmp.path.c_str(), 1);
    // The standin's CA file lets the HTTPS connection to localhost verify. QMXLOGIN and ZADIROVE
    // are unset so the outer environment cannot change the run.
    setenv("SSL_CERT_FILE", standin.ca_file().c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("QMXLOGIN");
    unsetenv("ZADIROVE");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const std::string strong = "Xq7!mZ2@pL";
  // An ASSERT inside the lambda returns only from the lambda, not from the test.
  auto type = [&](const std::string& text) {
    ASSERT_EQ(write(pty.master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // read_until returns the transcript so far. Passing shown back in keeps extending one
  // transcript.
  std::string shown = pty.read_until("Enter old password: ", 20s);
  ASSERT_NE(shown.find("Orvellan Quandrivel(tm) account change password.\n"), std::string::npos)
      << shown;
  type("pass word\n");
  shown = pty.read_until("New password: ", 10s, shown);
  type(strong + "\n");
  shown = pty.read_until("Confirm password: ", 10s, shown);
  ASSERT_NE(shown.find("Confirm password: "), std::string::npos) << shown;
  type(strong + "\n");
  int status = 0;
  waitpid(pid, &status, 0);
  // After the child has exited, an empty marker drains what remains for up to one second.
  shown = pty.read_until("", 1s, shown);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << shown;
  EXPECT_NE(shown.find("Password changed.\n"), std::string::npos) << shown;

  const auto changes = standin.requests_to("/login");
  // Two /login requests: the token check first, then the change.
  ASSERT_EQ(changes.size(), 2U);  // the token check, then the change
  // The change sends the md5 hex of the old and new passwords in the headers oldmd5 and newmd5.
  EXPECT_EQ(changes[1].header("oldmd5"), cloud_standin::md5_hex("pass word"));
  EXPECT_EQ(changes[1].header("newmd5"), cloud_standin::md5_hex(strong));
  const std::string report = driver_test::slurp(cwd.path / "r.json");
  EXPECT_NE(report.find("Password changed."), std::string::npos);
  // Every form of a secret is searched in both the terminal transcript and the JSON report: plain
  // text, digests, token and key.
  for (const std::string& secret :
       {std::string("pass word"), strong, alice.password_md5, cloud_standin::md5_hex(strong),
        alice.token, standin.key_for(alice)}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
}
