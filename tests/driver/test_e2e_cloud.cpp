// The command against the loopback cloud stand-in: the usage ping of a
// local run, LOGIN with words and with prompts on a terminal, LOGOUT.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "core/json.hpp"
#include "core/pytext.hpp"
#include "tests/driver/e2e_support.hpp"
#include "tests/driver/pty_support.hpp"
#include "tests/support/cloud_standin/cloud_standin.hpp"

namespace fs = std::filesystem;
using driver_test::CommandRun;
using driver_test::TempDir;
using orvellan::core::Value;
using namespace std::chrono_literals;

namespace {

// The trailing slash lets each test append a bare fixture name, as in kFix + "mixed.csv".
const std::string kFix = std::string(ORV_FIXTURES) + "/driver/";

// lstat looks at the path itself, not at a link's target. Only the permission bits are kept, so a
// key file written as rw for its owner compares equal to 0600. A failed lstat leaves st zeroed and
// yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Echo on, as a user's terminal has it.
void echo_on(const driver_test::Pty& pty) {
  // Echo is forced on first, so the later checks show that the program both turns it off for the
  // password and turns it back on.
  termios t{};
  tcgetattr(pty.slave, &t);
  t.c_lflag |= ECHO;
  tcsetattr(pty.slave, TCSANOW, &t);
}

// Reads the slave side's flags after the child is gone, which shows the terminal state that the
// program left behind.
bool echoes(const driver_test::Pty& pty) {
  termios t{};
  tcgetattr(pty.slave, &t);
  return (t.c_lflag & ECHO) != 0;
}

// Each test gets a fresh service, one account and its own HOME, so request counts and key files
// never carry over between tests.
class CloudRun : public ::testing::Test {
 protected:
  cloud_standin::Standin standin;
  // The account stores the md5 of "pass word". That digest and the token are among the secrets
  // that LoginWithWordsThenLogout requires to stay out of every output.
  cloud_standin::Account alice{"alice@example.org", cloud_standin::md5_hex("pass word"), "u17",
                               "tok-alice"};
  TempDir home;
  void SetUp() override { standin.add_account(alice); }
  // With trusted false, SSL_CERT_FILE no longer names the service's CA file. The untrusted tests
  // show that no request then reaches the service.
  std::map<std::string, std::string> env(bool trusted = true) const {
    return {{"HOME", home.path.string()},
            {"SSL_CERT_FILE", trusted ? standin.ca_file() : std::string("\x01unset")},
            {"QMXLOGIN", "\x01unset"}};
  }
  // "orvellan LOGIN" on the pty as its controlling terminal.
  pid_t login_on(const driver_test::Pty& pty, const fs::path& cwd, const fs::path& tmp) const {
    // The LOGIN words carry the same -server/-port pair as every other run. TMPDIR is set to a
    // per-test directory, and QMXLOGIN is not set here.
    std::vector<std::string> words = {driver_test::bin("orvellan")};
    for (const std::string& w : at_standin({"LOGIN"})) words.push_back(w);
    return driver_test::start_on_terminal(
        pty, words, cwd,
        {{"HOME", home.path}, {"TMPDIR", tmp}, {"SSL_CERT_FILE", standin.ca_file()}});
  }
  // The words are taken by value, so the caller's list is extended on a copy. The pair goes last,
  // after any file or subcommand.
  std::vector<std::string> at_standin(std::vector<std::string> words) const {
    words.insert(words.end(), {"-server", "localhost", "-port", std::to_string(standin.port())});
    return words;
  }
};

}  // namespace

TEST_F(CloudRun, ALocalRunSendsExactlyOnePing) {
  CommandRun r;
  r.go(at_standin({kFix + "mixed.csv", "-measureonly", "-q"}), env());
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const auto pings = standin.requests_to("/v0/ping");
  // A total of one request means the ping is the only traffic a -measureonly run produces.
  ASSERT_EQ(standin.requests().size(), 1U);
  ASSERT_EQ(pings.size(), 1U);
  EXPECT_EQ(pings[0].method, "GET");
  EXPECT_EQ(pings[0].header("Loggedin"), "NO");
  EXPECT_FALSE(pings[0].has_header("Token"));
  EXPECT_FALSE(pings[0].has_header("Userid"));
  EXPECT_EQ(pings[0].header("Command"), "measure");
  // The header must equal the Python text form of the session's instance count, not some other
  // formatting of the number.
  EXPECT_EQ(pings[0].header("instances"),
            orvellan::core::py_str(r.session("datameter")[Value("instances")]));
  EXPECT_EQ(pings[0].header("file-size-MB"), r.session("filesize_in_mb").as_str());
  EXPECT_EQ(r.messages_of("WARNING").find("failed"), std::string::npos) << r.messages_of("WARNING");
}

TEST_F(CloudRun, AnUntrustedServiceIsOneWarningAndTheRunGoesOn) {
  CommandRun r;
  r.go(at_standin({kFix + "mixed.csv", "-measureonly", "-q"}), env(false));
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_TRUE(standin.requests().empty());
  const std::string w = r.messages_of("WARNING");
  EXPECT_NE(w.find("ConnectionError failed http error login with exception "), std::string::npos)
      << w;
  // find and rfind agree only when the warning text occurs once, so a retry that warned again
  // would fail here.
  EXPECT_EQ(w.find("ConnectionError failed"), w.rfind("ConnectionError failed"));

  // This service's certificate names another host, so even the trusted environment rejects it, and
  // it records nothing.
  cloud_standin::Standin other(cloud_standin::Certificate::OtherHost);
  CommandRun o;
  o.go({kFix + "mixed.csv", "-measureonly", "-q", "-server", "localhost", "-port",
        std::to_string(other.port())},
       env());
  EXPECT_EQ(o.proc.status, 0);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_NE(o.messages_of("WARNING").find("ConnectionError failed http error login"),
            std::string::npos);
}

TEST_F(CloudRun, LoginWithWordsThenLogout) {
  CommandRun r;
  auto debug = env();
  // The debug variable must reach the program. The Gauzix log line on stderr proves that it did.
  debug["ZADIROVE"] = "DEBUG";
  r.go(at_standin({"LOGIN", alice.email, "pass word"}), debug);
  EXPECT_NE(r.proc.err.find("Gauzix.__read_key_file()"), std::string::npos) << "no debug log";
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_NE(r.messages_of("NOTE").find("User logged in."), std::string::npos);
  const std::string key = standin.key_for(alice);
  // The key is written both in the working folder and in HOME, each readable by the owner only.
  for (const fs::path& p : {r.cwd.path / ".quandrivel.key", home.path / ".quandrivel.key"}) {
    EXPECT_EQ(driver_test::slurp(p), key) << p;
    EXPECT_EQ(mode_of(p), 0600U) << p;
  }
  const std::string report = driver_test::slurp(r.cwd.path / "r.json");
  // Four secrets are checked against three texts: the report, stderr and stdout, which makes 12
  // checks, each naming the leaked secret.
  for (const std::string& secret : {std::string("pass word"), alice.password_md5, alice.token, key})
    for (const std::string* where : {&report, static_cast<const std::string*>(&r.proc.err),
                                     static_cast<const std::string*>(&r.proc.out)})
      EXPECT_EQ(where->find(secret), std::string::npos) << secret;
  EXPECT_EQ(standin.requests_to("/login").size(), 1U);

  CommandRun out;
  // Logout finds the key copied into a fresh folder. It deletes that copy and the one in HOME.
  fs::copy_file(r.cwd.path / ".quandrivel.key", out.cwd.path / ".quandrivel.key");
  out.go(at_standin({"logout"}), env());
  ASSERT_EQ(out.proc.status, 0) << out.proc.out;
  EXPECT_NE(out.messages_of("NOTE").find("User logged out.."), std::string::npos);
  EXPECT_FALSE(fs::exists(out.cwd.path / ".quandrivel.key"));
  EXPECT_FALSE(fs::exists(home.path / ".quandrivel.key"));
}

TEST_F(CloudRun, ARefusedLoginEndsWith38AfterThreeRequests) {
  CommandRun r;
  r.go(at_standin({"LOGIN", alice.email, "wrong"}), env());
  EXPECT_EQ(r.proc.status, 38);
  EXPECT_NE(r.critical_text().find("Error: Could not authorize."), std::string::npos);
  EXPECT_EQ(r.messages_of("NOTE").find("User logged in."), std::string::npos);
  // Three /login requests show the refused login being retried twice before exit status 38.
  EXPECT_EQ(standin.requests_to("/login").size(), 3U);
  EXPECT_FALSE(fs::exists(r.cwd.path / ".quandrivel.key"));

  CommandRun untrusted;
  untrusted.go(at_standin({"LOGIN", alice.email, "pass word"}), env(false));
  EXPECT_EQ(untrusted.proc.status, 38);
  // With trust removed, a correct password still ends with 38 and the count stays at 3. The TLS
  // failure therefore stops the run before any login request is sent.
  EXPECT_EQ(standin.requests_to("/login").size(), 3U);  // nothing more arrived
}

TEST_F(CloudRun, LoginAsksOnATerminalWithTheAnswerHidden) {
  driver_test::Pty pty;
  echo_on(pty);
  TempDir cwd, tmp;
  const pid_t pid = login_on(pty, cwd.path, tmp.path);
  std::string shown = pty.read_until("Orvellan user email: ", 20s);
  ASSERT_NE(shown.find("Please login on localhost\n"), std::string::npos) << shown;
  const std::string enter = "\n";
  // An empty answer makes the program repeat the prompt. read_until keeps accumulating from the
  // earlier text.
  ASSERT_EQ(write(pty.master, enter.data(), 1), 1);  // empty: asked again
  shown = pty.read_until("email: \nOrvellan user email: ", 10s, shown);
  ASSERT_NE(shown.find("email: \nOrvellan user email: "), std::string::npos) << shown;
  const std::string email = alice.email + "\n";
  ASSERT_EQ(write(pty.master, email.data(), email.size()), static_cast<ssize_t>(email.size()));
  shown = pty.read_until("Password: ", 10s, shown);
  ASSERT_NE(shown.find("Password: "), std::string::npos) << shown;
  const std::string password = "pass word\n";
  ASSERT_EQ(write(pty.master, password.data(), password.size()),
            static_cast<ssize_t>(password.size()));
  int status = 0;
  waitpid(pid, &status, 0);
  // An empty marker with a short timeout drains whatever the child printed before it exited.
  shown = pty.read_until("", 1s, shown);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find("pass word"), std::string::npos) << "the password was echoed: " << shown;
  EXPECT_NE(shown.find(alice.email), std::string::npos) << "the e-mail is echoed as typed";
  EXPECT_EQ(driver_test::slurp(cwd.path / ".quandrivel.key"), standin.key_for(alice));
  EXPECT_TRUE(echoes(pty)) << "echo not restored";
}

TEST_F(CloudRun, CtrlCAtThePasswordPromptEndsWithMinus3) {
  driver_test::Pty pty;
  echo_on(pty);
  TempDir cwd, tmp;
  const pid_t pid = login_on(pty, cwd.path, tmp.path);
  std::string shown = pty.read_until("Orvellan user email: ", 20s);
  const std::string email = alice.email + "\n";
  ASSERT_EQ(write(pty.master, email.data(), email.size()), static_cast<ssize_t>(email.size()));
  shown = pty.read_until("Password: ", 10s, shown);
  ASSERT_NE(shown.find("Password: "), std::string::npos) << shown;
  // The terminal's interrupt character is written to the master, as a user pressing Ctrl-C would.
  const char ctrl_c = '\x03';
  ASSERT_EQ(write(pty.master, &ctrl_c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  shown = pty.read_until("", 1s, shown);
  // An exit code of -3 shows up as 253, the low byte of -3.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 253) << status << shown;
  EXPECT_NE(shown.find("CTRL-C"), std::string::npos) << shown;
  EXPECT_TRUE(echoes(pty)) << "echo not restored";
  // No request at all shows the interrupt ended the run before the login was sent. No key file is
  // written.
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_FALSE(fs::exists(cwd.path / ".quandrivel.key"));
}
