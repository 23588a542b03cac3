// Sign-in of the cloud client against the loopback stand-in: e-mail and
// password, stored keys and their files, the override, token statuses,
// reply checks, the failure rows, and that no secret reaches the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "quandrivel/meter.hpp"
#include "tests/quandrivel/cloud_test_support.hpp"

using cloud_standin::Reply;
using namespace cloud_test;
namespace lg = orvellan::log;
namespace testlog = orvellan::reporting::testing;

namespace {

// Reads the whole file as raw bytes so key texts and their line endings compare exactly; a path
// that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Uses lstat, so a symlink reports its own bits and not those of its target. The 0777 mask drops
// the file-type bits, which leaves a plain number to compare with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The temporary stream is flushed and closed at the end of this statement, before chmod runs. The
// mode is set explicitly, so the umask at creation time does not decide it; the default of 0600
// makes a planted key owner-only, as the client expects.
void write_key(const fs::path& p, const std::string& text, unsigned mode = 0600) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Standard padded base64, used to build keys that pass the decoding step but fail a later check.
// Each group of three bytes is packed into 24 bits and split into four 6-bit indices. A short
// final group is padded: a 2-byte tail gives three characters and one '=', and a 1-byte tail gives
// two characters and "==".
std::string b64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the high
    // bits of v.
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? a[v & 63] : '=';
  }
  return out;
}

class SignIn : public CloudTest {
 protected:
  fs::path local_key() const { return cwd / q::KEYFN; }
  fs::path home_key() const { return home() / q::KEYFN; }
  std::string alice_key() const { return standin.key_for(alice); }
  // No log line holds any of the secrets of the flows above it.
  void expect_no_secret_logged(const std::vector<std::string>& secrets) const {
    // Both the captured text log and the rendered report output are searched. Each secret is
    // checked on its own, so a failure names the one that leaked.
    const std::string all = testlog::log_stream()->str();
    for (const std::string& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
    const std::string report = orvellan::core::py_repr(lg::report_output());
    for (const std::string& s : secrets) EXPECT_EQ(report.find(s), std::string::npos) << s;
  }
};

}  // namespace

TEST_F(SignIn, EmailAndPasswordWriteBothKeyFilesPrivately) {
  ::umask(0);  // the files stay owner-only whatever the umask
  q::Gauzix g = client();
  EXPECT_TRUE(g.login(alice.email, "pass word", true));
  ::umask(022);
  EXPECT_TRUE(g.loggedin());
  EXPECT_EQ(g.userid(), alice.userid);
  EXPECT_EQ(g.getToken(), alice.token);
  for (const fs::path& p : {local_key(), home_key()}) {
    EXPECT_EQ(slurp(p), alice_key()) << p;
    EXPECT_EQ(mode_of(p), 0600U) << p;
  }
  const auto asked = standin.requests_to("/login");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].header("login"), alice.email);
  // The password travels only as its md5 hex digest in the "hash" header, never as plain text.
  EXPECT_EQ(asked[0].header("hash"), q::md5_hex("pass word"));
  EXPECT_EQ(asked[0].header("activity"), "email_login");
  EXPECT_EQ(asked[0].header("Loggedin"), "NO");
  // The plain password, its digest, the token and the stored key must all be absent from both
  // outputs.
  expect_no_secret_logged({"pass word", q::md5_hex("pass word"), alice.token, alice_key()});
}

TEST_F(SignIn, AWrongPasswordIsFalseAndWritesNothing) {
  q::Gauzix g = client();
  EXPECT_FALSE(g.login(alice.email, "wrong", true));
  EXPECT_FALSE(fs::exists(local_key()));
  EXPECT_FALSE(fs::exists(home_key()));
  // A refused password makes login return false and log that line, rather than throwing.
  EXPECT_NE(testlog::log_stream()->str().find("login() returns False"), std::string::npos);

  // The account commands' loop: the third refusal ends it, three requests.
  standin.clear_requests();
  try {
    q::Meter::lightconnect("localhost", standin.port(), alice.email, std::string("wrong"));
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Login failed too many times. Contact Orvellan's support for help.");
  }
  EXPECT_EQ(standin.requests_to("/login").size(), 3U);
  EXPECT_FALSE(fs::exists(local_key()));
  q::Meter::reset();
}

TEST_F(SignIn, AStoredKeySignsInWithItsToken) {
  // The trailing CR LF shows that the line ending is stripped before the key is decoded.
  write_key(local_key(), alice_key() + "\r\n");
  // The server name and the absent port given here are replaced by the ones stored in the key, as
  // the two checks below show.
  q::Gauzix g("elsewhere.invalid", std::nullopt);  // the key names the server and port
  // When a stored key works, the e-mail and password passed in are ignored. No "login" header is
  // sent, and "never sent" must not appear in any log.
  EXPECT_TRUE(g.login(std::string("other@example.org"), std::string("never sent"), true));
  EXPECT_EQ(g.getActualServer(), "localhost");
  EXPECT_EQ(g.url(), standin.base_url());
  const auto asked = standin.requests_to("/login");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].header("activity"), "token_login");
  EXPECT_EQ(asked[0].header("Token"), alice.token);
  EXPECT_FALSE(asked[0].has_header("login"));
  // The token path logs no "login() returns" line; only the e-mail path does.
  EXPECT_EQ(testlog::log_stream()->str().find("login() returns"), std::string::npos);
  expect_no_secret_logged({"never sent", alice.token, alice_key()});
}

TEST_F(SignIn, ARefusedTokenRaisesAndKeepsTheKeyFiles) {
  cloud_standin::Account gone = alice;
  gone.token = "revoked";
  write_key(local_key(), standin.key_for(gone));
  q::Gauzix g = client();
  try {
    g.login(std::nullopt, std::nullopt, true);
    ADD_FAILURE();
  } catch (const q::AuthenticationError& e) {
    EXPECT_EQ(std::string(e.what()), "Authentication error with token");
  }
  // A refused token raises but leaves the key file in place.
  EXPECT_TRUE(fs::exists(local_key()));
}

TEST_F(SignIn, KeysThatCannotBeReadRemoveBothFiles) {
  // Each entry fails a different check: not base64, not JSON, JSON that is not an object, a
  // missing token, a userid with path parts, a token carrying CR LF and a header line, a port
  // above 65535, a port given as a string, a server holding path and query characters, and three
  // characters with no padding.
  const std::vector<std::string> bad = {
      "not base64!",
      b64("not json"),
      b64("[1, 2]"),
      b64(R"({"userid": "u17"})"),
      b64(R"({"userid": "../etc", "token": "t"})"),
      b64(R"({"userid": "u17", "token": "t\r\nX: y"})"),
      b64(R"({"userid": "u17", "token": "t", "port": 70000})"),
      b64(R"({"userid": "u17", "token": "t", "port": "443"})"),
      b64(R"({"userid": "u17", "token": "t", "server": "evil.example/x?"})"),
      "e30",  // unpadded
  };
  for (const std::string& key : bad) {
    // The report output is reset every round, so the count of two WARNING entries holds per bad
    // key.
    lg::reset_report_output();
    write_key(local_key(), key);
    write_key(home_key(), key);
    q::Gauzix g = client();
    // Credentials are passed, yet an unreadable key raises instead of falling back to the e-mail
    // sign-in. That is unlike the unreadable-file cases in the next test.
    EXPECT_THROW(g.login(alice.email, "pass word", true), q::AuthenticationError) << key;
    EXPECT_FALSE(fs::exists(local_key())) << key;
    EXPECT_FALSE(fs::exists(home_key())) << key;
    EXPECT_EQ(recorded("WARNING").size(), 2U) << key;
  }
  // No bad key leads to any request.
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(SignIn, KeyFilesThatAreNotPrivateRegularFilesAreNotRead) {
  struct Case {
    const char* what;
    // Puts an unacceptable entry at the given key path.
    std::function<void(const fs::path&)> plant;
  };
  const std::string key = alice_key();
  const std::vector<Case> cases = {
      {"group-readable", [&](const fs::path& p) { write_key(p, key, 0640); }},
      {"a link",
       [&](const fs::path& p) {
         // The link's target is itself a valid private key file, so only the link disqualifies it.
         write_key(cwd / "real", key);
         fs::create_symlink(cwd / "real", p);
       }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"too long", [&](const fs::path& p) { write_key(p, std::string(70000, 'A')); }},
  };
  for (const Case& c : cases) {
    testlog::clear_log();
    standin.clear_requests();
    // A valid home key is planted, so only the local entry decides whether any key is tried.
    write_key(home_key(), key);  // never reached: the local file decides
    c.plant(local_key());
    q::Gauzix g = client();
    // Neither the home file nor the key is tried: the e-mail sign-in follows.
    EXPECT_TRUE(g.login(alice.email, "pass word", true)) << c.what;
    EXPECT_NE(testlog::log_stream()->str().find("error opening/reading key file"),
              std::string::npos)
        << c.what;
    ASSERT_EQ(standin.requests().size(), 1U) << c.what;
    EXPECT_EQ(standin.requests()[0].header("activity"), "email_login") << c.what;
    // remove_all because one case plants a folder. Removing "real" when it was never created just
    // returns false.
    fs::remove_all(local_key());
    fs::remove(cwd / "real");
  }
}

TEST_F(SignIn, TheOverrideWinsOverKeyFilesUnlessDisabled) {
  write_key(local_key(), "stale");
  ::setenv("QMXLOGIN", (alice.email + "  " + alice.password_md5 + " localhost").c_str(), 1);
  q::Gauzix g("localhost", standin.port());
  EXPECT_TRUE(g.login());
  // The stale local key is overwritten with the key from the new reply.
  EXPECT_EQ(slurp(local_key()), alice_key());  // rewritten with the new key
  const auto asked = standin.requests_to("/login");
  ASSERT_EQ(asked.size(), 2U);  // e-mail sign-in, then the received key's token check
  EXPECT_EQ(asked[0].header("activity"), "email_login");
  EXPECT_EQ(asked[1].header("activity"), "token_login");

  // Disabled: the key files decide.
  write_key(local_key(), "stale");
  EXPECT_THROW(q::Gauzix("localhost", standin.port()).login(std::nullopt, std::nullopt, true),
               q::AuthenticationError);

  // Not three words: false at once, no request, no prompt.
  standin.clear_requests();
  ::setenv("QMXLOGIN", (alice.email + " " + alice.password_md5).c_str(), 1);
  EXPECT_FALSE(q::Gauzix("localhost", standin.port()).login());
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_NE(testlog::log_stream()->str().find("login error "), std::string::npos);
}

TEST(SignInWords, OverrideSplitsAtRunsOfBlanksOnly) {
  struct Case {
    const char* value;
    std::vector<std::string> parts;
  };
  // Only spaces split the value, and a run of them counts as one break. A leading or trailing
  // space yields an empty first or last word. A tab stays inside a word.
  const std::vector<Case> cases = {
      {"a  b   c", {"a", "b", "c"}},
      {" a b c", {"", "a", "b", "c"}},
      {"a b c ", {"a", "b", "c", ""}},
      {"a\tb c", {"a\tb", "c"}},
  };
  for (const Case& c : cases) {
    ::setenv("QMXLOGIN", c.value, 1);
    EXPECT_EQ(q::Gauzix("s", std::nullopt).calculate_autologin_tuple(), c.parts) << c.value;
  }
  ::setenv("QMXLOGIN", "", 1);  // empty counts as unset: the demo account (a build setting)
  // An empty value behaves like an unset one: the demo user, its digest and the server passed to
  // the constructor, here "s".
  EXPECT_EQ(q::Gauzix("s", std::nullopt).calculate_autologin_tuple(),
            (std::vector<std::string>{q::STOCK_DEMO_USER(), q::STOCK_DEMO_USER_MD5(), "s"}));
  ::unsetenv("QMXLOGIN");
}

TEST_F(SignIn, WithoutADemoAccountNothingIsSentBeforeTheCredentials) {
  // This test holds only in builds with no demo account compiled in.
  ASSERT_TRUE(q::STOCK_DEMO_USER().empty());
  q::Gauzix g = client();
  // With false as the third argument the override path is allowed. Without a demo account it sends
  // nothing, so the caller's credentials make the only request.
  EXPECT_TRUE(g.login(alice.email, "pass word", false));
  ASSERT_EQ(standin.requests_to("/login").size(), 1U);
  EXPECT_EQ(standin.requests_to("/login")[0].header("activity"), "email_login");
}

TEST_F(SignIn, TheDemoAccountSignsInWhenNothingElseApplies) {
  cloud_standin::Account demo{"demo@example.org", cloud_standin::md5_hex("demo pw"), "d1", "tok-d"};
  standin.add_account(demo);
  // Sets the demo account at run time, so login() with no arguments signs in with it.
  q::set_demo_account(demo.email, demo.password_md5);
  {
    q::Gauzix g = client();
    EXPECT_TRUE(g.login());
    EXPECT_EQ(g.userid(), "d1");
    const auto asked = standin.requests_to("/login");
    ASSERT_EQ(asked.size(), 2U);  // e-mail sign-in, then the key's token check
    EXPECT_EQ(asked[0].header("login"), demo.email);
    EXPECT_EQ(asked[1].header("activity"), "token_login");
    // The demo sign-in writes both key files with the demo key.
    EXPECT_EQ(slurp(local_key()), standin.key_for(demo));
    EXPECT_EQ(slurp(home_key()), standin.key_for(demo));
  }
  // Switched off: nothing goes before the caller's credentials.
  fs::remove(local_key());
  fs::remove(home_key());
  standin.clear_requests();
  // The true argument skips the demo account even while it is set, so only the caller's e-mail is
  // sent.
  EXPECT_TRUE(client().login(alice.email, "pass word", true));
  ASSERT_EQ(standin.requests_to("/login").size(), 1U);
  EXPECT_EQ(standin.requests_to("/login")[0].header("login"), alice.email);
  q::set_demo_account("", "");
}

TEST_F(SignIn, TokenCheckStatuses) {
  struct Case {
    int status;
    const char* kind;  // "" when signed in without error
    std::string message;
  };
  const std::string base = standin.base_url();
  // 201 counts as signed in and writes the key, yet still raises ConnectionError. The reply is
  // taken over before the status is judged. 529 has its own message; other statuses get the
  // generic text with the base URL.
  const std::vector<Case> cases = {
      {200, "", ""},
      {400, "AuthenticationError", "Authentication error with token"},
      {529, "ConnectionError", "Too many users using cloud service. Try again later."},
      {503, "ConnectionError", "Gauzix login(): Could not access server wth code 503 " + base},
      {201, "ConnectionError", "Gauzix login(): Could not access server wth code 201 " + base},
  };
  const std::string reply = R"({"userid": "u17", "token": "tok-alice", "key": "K"})";
  for (const Case& c : cases) {
    fs::remove(local_key());
    q::Gauzix g = client();
    // One scripted reply for the next /login request, carrying the same body whatever the status.
    standin.script("login", {Reply::json(c.status, reply)});
    std::string kind;
    try {
      g.verifytoken("tok-alice");
    } catch (const orvellan::core::PyError& e) {
      kind = e.kind();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(kind, c.kind) << c.status;
    EXPECT_EQ(g.loggedin(), c.status == 200 || c.status == 201) << c.status;
    EXPECT_EQ(fs::exists(local_key()), c.status == 200 || c.status == 201) << c.status;
  }
  // None of these statuses records a WARNING.
  EXPECT_TRUE(recorded("WARNING").empty());
}

TEST_F(SignIn, RepliesAreTakenOverOnlyWhenSafe) {
  struct Case {
    long code;
    std::string body;
    bool accepted;
  };
  // Only 200 to 299 is taken over, as 199 and 300 show. Other codes leave every field unchanged
  // and raise nothing.
  const std::vector<Case> cases = {
      {200, R"({"userid": "u9", "token": "t9"})", true},
      {299, R"({"userid": "u9"})", true},
      {199, R"({"userid": "u9"})", false},
      {300, R"({"userid": "u9"})", false},
      {400, R"({"userid": "u9"})", false},
      {529, R"({"userid": "u9"})", false},
  };
  for (const Case& c : cases) {
    q::Gauzix g = client();
    // unpack_login_response is called directly, skipping the network.
    g.unpack_login_response(c.code, orvellan::core::json_loads(c.body));
    EXPECT_EQ(g.loggedin(), c.accepted) << c.code;
    EXPECT_EQ(g.userid(), c.accepted ? "u9" : "") << c.code;
  }
  // 2xx replies that cannot be taken apart, or would change a path or a
  // header, are refused before any field changes.
  for (const std::string& body :
       {std::string(R"({"token": "t"})"), std::string(R"([1])"), std::string(R"({"userid": ""})"),
        std::string(R"({"userid": "/"})"), std::string(R"({"userid": ".."})"),
        std::string(R"({"userid": "a/b"})"), std::string(R"({"userid": "a?b"})"),
        std::string(R"({"userid": "a#b"})"), std::string(R"({"userid": "%2e"})"),
        std::string(R"({"userid": "a b"})"), std::string(R"({"userid": "u", "token": "a\nb"})"),
        std::string(R"({"userid": "u", "key": "k\u0000"})"), std::string(R"({"userid": 5})")}) {
    q::Gauzix g = client();
    EXPECT_THROW(g.unpack_login_response(200, orvellan::core::json_loads(body)),
                 orvellan::core::ValueError)
        << body;
    EXPECT_FALSE(g.loggedin()) << body;
    EXPECT_TRUE(g.userid().empty()) << body;
  }
  // A missing body throws as well.
  EXPECT_THROW(client().unpack_login_response(200, std::nullopt), orvellan::core::ValueError);
  // An empty key writes no key file; a held key is written again.
  q::Gauzix g = client();
  // An empty key writes no file.
  g.unpack_login_response(200, orvellan::core::json_loads(R"({"userid": "u", "key": ""})"));
  EXPECT_FALSE(fs::exists(local_key()));
  g.unpack_login_response(200, orvellan::core::json_loads(R"({"userid": "u", "key": "K1"})"));
  fs::remove(local_key());
  // A reply without a key rewrites the key already held, so the file reappears with K1.
  g.unpack_login_response(200, orvellan::core::json_loads(R"({"userid": "u"})"));
  EXPECT_EQ(slurp(local_key()), "K1");
  // The failure line hides token and key.
  testlog::clear_log();
  // The line logged for a refused reply must not show the token or the key from the body.
  g.unpack_login_response(400, orvellan::core::json_loads(R"({"token": "SECRET1", "key": "S2"})"));
  EXPECT_EQ(testlog::log_stream()->str().find("SECRET1"), std::string::npos);
  EXPECT_EQ(testlog::log_stream()->str().find("S2"), std::string::npos);
}

TEST_F(SignIn, FailureRowsOfTheSignInRequests) {
  // Port 1 on localhost is expected to refuse connections, so no HTTP status exists and the texts
  // show 000.
  q::Gauzix away("localhost", 1);
  const std::string login_url = away.url() + "/login";
  try {
    away.verifytoken("");
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    // rfind at position 0 tests that the message starts with this text; the exception detail that
    // follows varies.
    EXPECT_EQ(std::string(e.what()).rfind("Gauzix login(): Network connection error accessing "
                                          "server 000 " +
                                              login_url + " with exception ",
                                          0),
              0U)
        << e.what();
  }
  // The failed token check records exactly one WARNING.
  ASSERT_EQ(recorded("WARNING").size(), 1U);
  EXPECT_EQ(recorded("WARNING")[0].rfind(
                "ConnectionError failed http error login 000 " + login_url + " with exception ", 0),
            0U);

  // E-mail sign-in: its own texts; login answers false.
  lg::reset_report_output();
  testlog::clear_log();
  // The e-mail path turns the same network failure into false, with its own warning and log texts.
  EXPECT_FALSE(away.login(alice.email, "pass word", true));
  ASSERT_EQ(recorded("WARNING").size(), 1U);
  EXPECT_EQ(
      recorded("WARNING")[0].rfind("ConnectionError failed http error login with exception ", 0),
      0U);
  EXPECT_NE(testlog::log_stream()->str().find("login error Gauzix login(): Network connection "
                                              "error accessing server " +
                                              away.url() + " Error:"),
            std::string::npos);

  // Silent service: the time-out row; redirect loop: the redirects row.
  lg::reset_report_output();
  q::Gauzix::set_timing({{std::chrono::seconds(2), std::chrono::seconds(1)}, {}, {}});
  standin.set_silent(true);
  EXPECT_FALSE(client().login(alice.email, "pass word", true));
  standin.set_silent(false);
  // Twelve redirects back to the login path give the redirects row.
  standin.script("login", std::vector<Reply>(12, Reply::redirect(302, "/v0/login")));
  EXPECT_FALSE(client().login(alice.email, "pass word", true));
  const auto w = recorded("WARNING");
  ASSERT_EQ(w.size(), 2U);
  EXPECT_EQ(w[0].rfind("HTTPError or Timeout failed login connection with exception ", 0), 0U);
  EXPECT_EQ(w[1].rfind("TooManyRedirects failed login connection with exception ", 0), 0U);
  // No failure row writes a key file.
  EXPECT_FALSE(fs::exists(local_key()));
}

TEST_F(SignIn, LogoutRemovesBothFilesAndLinksThemselves) {
  write_key(local_key(), "k");
  write_key(home_key(), "k");
  // Logout removes both files and records one NOTE.
  q::Gauzix::logout();
  EXPECT_EQ(recorded("NOTE"), std::vector<std::string>{"User logged out.."});
  EXPECT_FALSE(fs::exists(local_key()));
  EXPECT_FALSE(fs::exists(home_key()));
  lg::reset_report_output();
  // With nothing left to remove, a second logout records no NOTE and no WARNING.
  q::Gauzix::logout();
  EXPECT_TRUE(recorded("NOTE").empty());
  EXPECT_TRUE(recorded("WARNING").empty());

  // A dangling link: removed itself; a later write replaces it and never
  // creates its target.
  fs::create_symlink(cwd / "target", local_key());
  q::Gauzix::logout();
  // symlink_status is needed because fs::exists follows the link and would report false for a
  // dangling one anyway.
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_key())));
  fs::create_symlink(cwd / "target", local_key());
  q::Gauzix g = client();
  // Writing the key replaces the link with a regular file and never creates the link's target.
  g.unpack_login_response(200, orvellan::core::json_loads(R"({"userid": "u", "key": "K"})"));
  EXPECT_FALSE(fs::exists(cwd / "target"));
  EXPECT_FALSE(fs::is_symlink(local_key()));
  EXPECT_EQ(slurp(local_key()), "K");
}

TEST(SignInHash, HomeFolderNameLessItsSuffix) {
  const char* saved = std::getenv("HOME");
  // HOME is saved so it can be put back after the cases.
  const std::string keep = saved != nullptr ? saved : "";
  struct Case {
    const char* home;
    std::string hashed;  // the name digested, or the literal result
  };
  // The last path part loses only its final suffix. A leading-dot name and a trailing dot stay as
  // they are, and a trailing slash is ignored. The result is the first 10 hex digits of the md5
  // digest.
  const std::vector<Case> cases = {
      {"/x/team.shared", "team"}, {"/x/guest", "guest"}, {"/x/.hidden", ".hidden"},
      {"/x/data.", "data."},      {"/x/a.b.c", "a.b"},   {"/x/guest/", "guest"},
  };
  for (const Case& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(q::Gauzix::get_user_hash(), q::md5_hex(c.hashed).substr(0, 10)) << c.home;
  }
  ::setenv("HOME", "/x/\xff\xfe", 1);
  EXPECT_EQ(q::Gauzix::get_user_hash(), "UnicodeError");
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(q::Gauzix::get_user_hash(), "unknown");
  ::setenv("HOME", keep.c_str(), 1);
}
