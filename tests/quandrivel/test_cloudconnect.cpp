// The cloud client's session requests against the loopback stand-in: usage
// headers and ping, password strength, job-service start and queue, stop and
// wipe, the file service.
#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.hpp"
#include "quandrivel/meter.hpp"
#include "tests/driver/pty_support.hpp"
#include "tests/quandrivel/cloud_test_support.hpp"

using cloud_standin::Reply;
using namespace cloud_test;
namespace https = orvellan::quandrivel::https;
namespace lg = orvellan::log;

namespace {

// Exercises the q::Gauzix cloud client against the local test server standin from the CloudTest
// fixture: headers of usage pings, activity names taken from the command words, base URLs, ping
// failures, password strength and the password-change dialogue, job-service start with its queue
// back-off, stop, wipe, download, CRC queries and upload. Requests are inspected through
// standin.requests_to, and outcomes through recorded(level) and the reporting test log. Several
// tests first set process-wide state that later calls read: lg::command for the command words,
// lg::session entries, and Gauzix::set_timing. CoutCapture and TypedAhead redirect standard output
// and input for the interactive parts.
std::vector<std::string> names(const https::Headers& h) {
  std::vector<std::string> out;
  for (const auto& e : h) out.push_back(e.name);
  return out;
}

// Returns the value of the first header with that name, or "<absent>" when there is none.
std::string value_of(const https::Headers& h, const std::string& name) {
  for (const auto& e : h)
    if (e.name == name) return e.value;
  return "<absent>";
}

// 2021-03-04-09:15:02, with ".123456" only when the microseconds are not 0.
bool timestamp_form(const std::string& t) {
  // d marks a digit; the optional tail is a dot and six digits, 7 characters in all.
  const std::string whole = "dddd-dd-dd-dd:dd:dd";
  if (t.size() != whole.size() && t.size() != whole.size() + 7) return false;
  const std::string form = t.size() == whole.size() ? whole : whole + ".dddddd";
  for (std::size_t i = 0; i < t.size(); ++i)
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != form[i])
      return false;
  // A fractional tail of all zeros is refused, since it must then be left out.
  return t.size() == whole.size() || t.substr(whole.size()) != ".000000";
}

// A missing file leaves the stream failed and gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST_F(CloudTest, UsageHeadersOfAClientThatHasNotSignedIn) {
  // -f DT in the command words makes the Command header build_DT.
  lg::command({"data.csv", "-f", "DT", "-rank"});
  q::Gauzix g = client();
  https::Headers h = g.prepare_server_ping_payload({});
  EXPECT_EQ(names(h),
            (std::vector<std::string>{"User-Hash", "Loggedin", "Qmx-Distro", "Qmx-Version",
                                      "Timestamp", "Command", "Error-Count"}));
  EXPECT_EQ(value_of(h, "Loggedin"), "NO");
  EXPECT_EQ(value_of(h, "Command"), "build_DT");
  EXPECT_EQ(value_of(h, "Error-Count"), "0");
  // User-Hash is the first 10 hex digits of the MD5 of the home folder's last component.
  EXPECT_EQ(value_of(h, "User-Hash"), q::md5_hex(home().filename().string()).substr(0, 10));
  EXPECT_TRUE(timestamp_form(value_of(h, "Timestamp"))) << value_of(h, "Timestamp");

  // With a data-meter report all four figures follow, "0" and "None" for
  // what it lacks; a seed replaces in place, appends, or removes.
  lg::session("datameter",
              Value::dict({{Value("instances"), Value(120)}, {Value("classes"), Value(3)}}));
  // Command keeps its place with the new value, activity is new and goes last, and the empty
  // Qmx-Distro value drops that header; the four data-meter figures follow Error-Count.
  h = g.prepare_server_ping_payload({{"Command", "mine"}, {"activity", "x"}, {"Qmx-Distro", ""}});
  EXPECT_EQ(names(h), (std::vector<std::string>{"User-Hash", "Loggedin", "Qmx-Version", "Timestamp",
                                                "Command", "Error-Count", "instances", "attributes",
                                                "classes", "file-size-MB", "activity"}));
  EXPECT_EQ(value_of(h, "Command"), "mine");
  EXPECT_EQ(value_of(h, "instances"), "120");
  EXPECT_EQ(value_of(h, "attributes"), "0");
  EXPECT_EQ(value_of(h, "file-size-MB"), "None");
  // Once filesize_in_mb is in the session, its text fills file-size-MB as given.
  lg::session("filesize_in_mb", Value("12.3457"));
  EXPECT_EQ(value_of(g.prepare_server_ping_payload({}), "file-size-MB"), "12.3457");

  // Signed in: Token and Userid lead, Loggedin YES.
  q::Gauzix s = signed_in();
  h = s.prepare_server_ping_payload({});
  EXPECT_EQ(names(h)[0], "Token");
  EXPECT_EQ(names(h)[2], "Userid");
  EXPECT_EQ(value_of(h, "Loggedin"), "YES");
}

TEST(CloudActivity, FirstMatchingRuleOfTheCommandWords) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> activity;
  };
  // The first word names an account action only in all lower or all upper case, so Login falls
  // through to the default build_RF, and TERMINATE is no such action. Otherwise -measureonly or
  // -cleanonly win over a model; the word after -f or -forcemodel is appended to build_, RF when
  // neither appears; -f with nothing after it gives no activity, and a double-dash spelling is not
  // recognised.
  const std::vector<Case> cases = {
      {{}, "build_RF"},
      {{"LOGIN", "a@b"}, "login"},
      {{"logout"}, "logout"},
      {{"CHPASSWD"}, "chpasswd"},
      {{"wipe"}, "wipe"},
      {{"TERMINATE"}, "build_RF"},
      {{"d.csv", "-measureonly", "-f", "NN"}, "measure"},
      {{"d.csv", "-cleanonly"}, "clean"},
      {{"d.csv", "-forcemodel", "NN"}, "build_NN"},
      {{"d.csv", "-f", "RF"}, "build_RF"},
      {{"d.csv", "-f"}, std::nullopt},
      {{"d.csv", "--forcemodel", "NN"}, "build_RF"},
      {{"Login"}, "build_RF"},
  };
  for (const Case& c : cases) {
    // Reset before each case so every command starts from an empty report.
    lg::reset_report_output();
    lg::command(c.words);
    EXPECT_EQ(q::Gauzix::get_command(), c.activity) << ::testing::PrintToString(c.words);
  }
}

TEST_F(CloudTest, BaseUrlLeavesOutAbsentAndZeroPorts) {
  // An absent port and port 0 both give a URL without a port.
  EXPECT_EQ(q::Gauzix("h.example", std::nullopt).url(), "https://h.example/v0");
  EXPECT_EQ(q::Gauzix("h.example", 0).url(), "https://h.example/v0");
  EXPECT_EQ(q::Gauzix("h.example", 8443).url(), "https://h.example:8443/v0");
  q::Gauzix g = client();
  // A client that is not signed in gets -1 without asking the server, as the empty request list
  // confirms.
  EXPECT_EQ(g.getRPCport(), -1);  // not signed in: no request
  EXPECT_TRUE(g.getToken().empty());
  EXPECT_EQ(g.getPort(), standin.port());
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(CloudTest, PingSendsOneRequestAndNeverFails) {
  lg::command({"data.csv"});
  client().server_ping({}, "localhost", standin.port());
  const auto pings = standin.requests_to("/v0/ping");
  ASSERT_EQ(pings.size(), 1U);
  EXPECT_EQ(pings[0].header("Loggedin"), "NO");
  EXPECT_FALSE(pings[0].has_header("Token"));
  EXPECT_FALSE(pings[0].has_header("Userid"));
  EXPECT_EQ(pings[0].header("Command"), "build_RF");
  // A successful ping records no warning.
  EXPECT_TRUE(recorded("WARNING").empty());

  // Error replies: one diagnostic line, no warning.
  for (int status : {404, 500}) {
    orvellan::reporting::testing::clear_log();
    standin.script("ping", {Reply(status)});
    client().server_ping({}, "localhost", standin.port());
    EXPECT_TRUE(recorded("WARNING").empty()) << status;
    // An error status goes to the diagnostic log once at ERROR instead of to the recorded
    // warnings.
    EXPECT_EQ(orvellan::reporting::testing::log_lines("ERROR").size(), 1U) << status;
  }

  // Unreachable, refused certificate, redirect away: one warning each.
  client().server_ping({}, "localhost", 1);
  // This server's certificate comes from an authority the client does not know, so the handshake
  // fails before any request reaches it.
  cloud_standin::Standin stranger(cloud_standin::Certificate::UnknownAuthority);
  client().server_ping({}, "localhost", stranger.port());
  // A redirect to another host name counts as a failure and gives the third warning.
  standin.script(
      "ping",
      {Reply::redirect(302, "https://127.0.0.1:" + std::to_string(standin.port()) + "/v0/ping")});
  client().server_ping({}, "localhost", standin.port());
  const auto w = recorded("WARNING");
  ASSERT_EQ(w.size(), 3U);
  for (const auto& text : w)
    EXPECT_EQ(text.rfind("ConnectionError failed http error login with exception ", 0), 0U) << text;
  EXPECT_TRUE(stranger.requests().empty());

  // A stalled reply is the time-out row.
  q::Gauzix::set_timing({{std::chrono::seconds(2), std::chrono::seconds(1)}, {}, {}});
  // Silence is switched off straight after so later requests are answered again.
  standin.set_silent(true);
  client().server_ping({}, "localhost", standin.port());
  standin.set_silent(false);
  ASSERT_EQ(recorded("WARNING").size(), 4U);
  EXPECT_EQ(recorded("WARNING")[3].rfind("HTTPError or Timeout failed login connection with "
                                         "exception ",
                                         0),
            0U);
}

TEST(PasswordStrength, MeasuresNeighbouringCodePoints) {
  struct Case {
    std::string text;
    double strength;
  };
  // Each value is pinned to the exact double; a single repeated code point scores 0, and a with a
  // backtick is one code point apart, like a with b.
  const std::vector<Case> cases = {
      {"", 0.0},
      {"a", 0.0},
      {"aaaaaaaaaaaa", 0.0},
      {"abc", 16.666666666666668},
      {"abcdefghijklm", 16.666666666666668},
      {"a`", 16.666666666666668},
      {"\x01@", 100.0},                   // 63 apart
      {"a\xc3\xa9", 118.30053471600878},  // U+00E9: its code point, not its bytes
      {"Xq7!mZ2@pL", 84.78512068354254},
  };
  // EXPECT_EQ on doubles needs the exact bits, not a near match.
  for (const Case& c : cases) EXPECT_EQ(q::passwd_strength(c.text), c.strength) << c.text;
  // Order matters; the cap does not exist.
  EXPECT_NE(q::passwd_strength("abz"), q::passwd_strength("azb"));
  // A three-byte code point far from a scores well above 100.
  EXPECT_EQ(q::passwd_strength("a\xe4\xb8\x80"), 237.97415763700803);
}

TEST(PasswordStrength, ComplexityRefusalsGoToTheDiagnosticLogOnly) {
  orvellan::reporting::testing::log_stream();
  struct Case {
    std::string password;
    bool accepted;
    std::string reason;
  };
  // Length is counted in code points and checked first, so nine letters fail before strength is
  // measured; the strength reason repeats the measured figure at full precision.
  const std::vector<Case> cases = {
      {"abcdefghi", false, "Minimum password length must be 10 characters."},
      {"aaaaaaaaaa", false, "Minimum password strength is 51%. Yours is 0.0%"},
      {"abcdefghij", false, "Minimum password strength is 51%. Yours is 16.666666666666668%"},
      // Ten code points in nineteen bytes: long enough.
      {"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false,
       "Minimum password strength is 51%. Yours is 13.14450385733431%"},
      {"Xq7!mZ2@pL", true, ""},
  };
  for (const Case& c : cases) {
    lg::reset_report_output();
    orvellan::reporting::testing::clear_log();
    // A refusal returns false and writes exactly one DEBUG line holding the reason.
    EXPECT_EQ(q::check_passwd_complexity(c.password), c.accepted) << c.password;
    const auto lines = orvellan::reporting::testing::log_lines("DEBUG");
    if (c.accepted) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1U) << c.password;
      EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    }
    // Nothing reaches the user-facing report messages, accepted or not.
    EXPECT_TRUE(orvellan::log::report_output()["messages"].as_list().empty());
  }
}

TEST_F(CloudTest, JobServiceStartWaitsInTheQueue) {
  std::vector<std::chrono::seconds> pauses;
  // The third timing member records each pause instead of sleeping, so the back-off is checked
  // without waiting.
  q::Gauzix::set_timing({https::kQuickLimits, https::kTransferLimits,
                         [&](std::chrono::seconds s) { pauses.push_back(s); }});
  {
    // Three 529 replies come before the answer; each doubles the pause, giving 1, 2 and 4 seconds.
    standin.script("startrpc", {Reply(529), Reply(529), Reply(529), Reply(0)});
    q::Gauzix g = signed_in();
    CoutCapture out;
    EXPECT_EQ(g.getRPCport(), 40123);
    EXPECT_EQ(out.text(),
              "Too many users using cloud service. Putting request into queue.....my turn!\n");
    EXPECT_EQ(pauses,
              (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4)}));
    const std::size_t asked = standin.requests_to("/startrpc").size();
    EXPECT_EQ(g.getRPCport(), 40123);  // kept: no new request
    EXPECT_EQ(standin.requests_to("/startrpc").size(), asked);
    // The job-service request carries the session token in a token header.
    EXPECT_EQ(standin.requests_to("/startrpc")[0].header("token"), alice.token);
  }
  {
    pauses.clear();
    // With eight 529 replies the pauses run 1, 2, 4, 8, 16, 32, 64, 64: they double up to 64 and
    // then stay there.
    standin.script("startrpc", std::vector<Reply>(8, Reply(529)));
    q::Gauzix g = signed_in();
    CoutCapture out;
    EXPECT_EQ(g.getRPCport(), 40123);
    EXPECT_EQ(pauses.back(), std::chrono::seconds(64));
    EXPECT_EQ(pauses[pauses.size() - 2], std::chrono::seconds(64));
    EXPECT_EQ(pauses[5], std::chrono::seconds(32));
  }
  {
    // A 529 followed by a 503 ends the wait with -1, and the queue text never reaches my turn.
    standin.script("startrpc", {Reply(529), Reply(503)});
    q::Gauzix g = signed_in();
    CoutCapture out;
    EXPECT_EQ(g.getRPCport(), -1);
    EXPECT_EQ(out.text(), "Too many users using cloud service. Putting request into queue....");
    // A failed start is not kept, so the next call asks again and gets -1 from the 404.
    standin.script("startrpc", {Reply(404)});
    EXPECT_EQ(g.getRPCport(), -1);  // tried again
  }
  // None of these outcomes records a warning.
  EXPECT_TRUE(recorded("WARNING").empty());
}

TEST_F(CloudTest, JobServiceStartRefusesAReplyWithoutAUsablePort) {
  // Each reply lacks a usable port: null, 0, above 65535, non-digit text, empty text, a bool and a
  // fraction.
  for (const char* bad : {"null", "0", "70000", "\"12a\"", "\"\"", "true", "1.5"}) {
    lg::reset_report_output();
    standin.set_rpcport_reply(bad);
    q::Gauzix g = signed_in();
    try {
      g.getRPCport();
      ADD_FAILURE() << bad << " accepted";
    } catch (const orvellan::core::ConnectionError& e) {
      // The error names the client's base URL.
      EXPECT_EQ(std::string(e.what()), "startrpc could not access server " + g.url());
    }
    ASSERT_EQ(recorded("WARNING").size(), 1U) << bad;
    EXPECT_EQ(recorded("WARNING")[0].rfind("startrpc exception ", 0), 0U);
  }
  // A port sent as digit text is accepted and converted.
  standin.set_rpcport_reply("\"8123\"");
  EXPECT_EQ(signed_in().getRPCport(), 8123);
}

TEST_F(CloudTest, StopAndWipeByReplyCode) {
  struct Case {
    int status;
    bool stopped;
    std::string message;  // note or warning of the stop
  };
  // 200 and 400 both count as stopped and sign the client out; every other status leaves it signed
  // in and records a warning.
  const std::vector<Case> cases = {
      {200, true, "Terminate command was sent and success was reported back"},
      {400, true, "Terminate command was sent."},
      {401, false, "Terminate command failed."},
      {404, false, "Terminate command failed."},
      {500, false, "Terminate command failed."},
      {529, false, "Terminate command failed."},
  };
  for (const Case& c : cases) {
    lg::reset_report_output();
    q::Gauzix g = signed_in();
    // 200 is the server's default reply, so only the other statuses are scripted.
    if (c.status != 200) standin.script("terminate", {Reply(c.status)});
    EXPECT_EQ(g.terminate(), c.stopped) << c.status;
    EXPECT_EQ(g.loggedin(), !c.stopped) << c.status;
    EXPECT_EQ(recorded(c.stopped ? "NOTE" : "WARNING"), std::vector<std::string>{c.message});
    EXPECT_EQ(g.getToken(), alice.token);  // the token survives the stop
  }
  q::Gauzix g = signed_in();
  standin.put_file(alice.userid, "a.csv", "x");
  // A successful wipe removes the user's files on the server.
  EXPECT_TRUE(g.wipe());
  EXPECT_FALSE(standin.has_file(alice.userid, "a.csv"));
  standin.script("wipe", {Reply(404)});
  try {
    // A failed wipe raises with the status code in its message instead of returning false.
    g.wipe();
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Gauzix.wipe(): failed. Error code=404");
  }

  // Unreachable: the stop records one warning and raises its own error; the
  // wipe lets the HTTPS client's error through.
  lg::reset_report_output();
  q::Gauzix away("localhost", 1);
  // A 200 with a userid and token signs this client in without any request, so terminate has a
  // session to stop.
  away.unpack_login_response(
      200, Value::dict({{Value("userid"), Value("u17")}, {Value("token"), Value("t")}}));
  try {
    away.terminate();
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Gauzix terminate(): Could not access server " + away.url());
  }
  ASSERT_EQ(recorded("WARNING").size(), 1U);
  EXPECT_EQ(recorded("WARNING")[0].rfind("could not access server ", 0), 0U);
  EXPECT_THROW(away.wipe(), https::RequestFailed);
  EXPECT_EQ(recorded("WARNING").size(), 1U);
}

TEST_F(CloudTest, DownloadAndRemoteCrc) {
  q::Gauzix g = signed_in();
  standin.put_file(alice.userid, "train.csv", "1,2\n");
  // A local mine.csv exists first, to show that download overwrites it.
  std::ofstream("mine.csv") << "old";
  g.download("train.csv", "mine.csv");
  EXPECT_EQ(slurp("mine.csv"), "1,2\n");
  // Without a target name the file keeps its remote name in the working folder.
  g.download("train.csv");
  EXPECT_EQ(slurp("train.csv"), "1,2\n");
  const auto asked = standin.requests_to("/download");
  // The requested name travels in the file query parameter.
  EXPECT_EQ(asked.back().query.find("file")->second, "train.csv");

  std::ofstream("train.csv") << "kept";
  // A failed download raises, records one warning and leaves the local file untouched; the folder
  // still holds only mine.csv and train.csv.
  standin.script("download", {Reply(404)});
  try {
    g.download("train.csv");
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Gauzix.download(): failed with HTTP error code 404");
  }
  EXPECT_EQ(recorded("WARNING"),
            std::vector<std::string>{"download train.csv failed with code 404"});
  EXPECT_EQ(slurp("train.csv"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator{}), 2);

  // Both files hold the same bytes, so the remote CRC of train.csv equals the local CRC of
  // mine.csv.
  EXPECT_EQ(g.remote_crc32("train.csv"), q::file_crc32("mine.csv"));
  // A file the server lacks gives eight zeros.
  EXPECT_EQ(g.remote_crc32("none.csv"), "00000000");
  standin.script("crc32", {Reply(500)});
  try {
    g.remote_crc32("train.csv");
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Gauzix.crc32(): connection failed with code: 500");
  }
  // A 200 reply whose body is not JSON raises ValueError rather than ConnectionError.
  standin.script("crc32", {Reply::json(200, "not json")});
  EXPECT_THROW(g.remote_crc32("train.csv"), orvellan::core::ValueError);
}

TEST_F(CloudTest, UploadSkipsOnlyWhatTheServiceHolds) {
  q::Gauzix g = signed_in();
  fs::create_directory("x");
  std::ofstream("x/train.csv") << "a,b\n";
  // The file is stored under its base name, train.csv, without the local folder x.
  EXPECT_TRUE(g.upload("x/train.csv"));
  EXPECT_EQ(standin.file(alice.userid, "train.csv"), "a,b\n");
  standin.clear_requests();
  // When the remote CRC matches the local file, upload returns false after just the CRC request.
  EXPECT_FALSE(g.upload("x/train.csv"));  // unchanged: the CRC query alone
  ASSERT_EQ(standin.requests().size(), 1U);
  EXPECT_NE(standin.requests()[0].path.find("/crc32"), std::string::npos);
  EXPECT_TRUE(g.exists("x/train.csv"));
  std::ofstream("x/train.csv") << "a,b\n1,2\n";
  // exists compares content through the CRC, so it turns false once the local file changes.
  EXPECT_FALSE(g.exists("x/train.csv"));
  EXPECT_TRUE(g.upload("x/train.csv"));

  // An empty file the service lacks is sent; exists is false until then.
  std::ofstream("empty.csv").close();
  // The CRC of empty content is eight zeros, the same as for a file the server lacks, yet exists
  // is false and upload still sends it.
  EXPECT_FALSE(g.exists("empty.csv"));
  EXPECT_TRUE(g.upload("empty.csv"));
  EXPECT_TRUE(standin.has_file(alice.userid, "empty.csv"));
  EXPECT_TRUE(g.exists("empty.csv"));

  // A folder name: the query names it, the part keeps the base name.
  EXPECT_TRUE(g.upload("x/train.csv", "d"));
  EXPECT_EQ(standin.requests_to("/upload").back().query.find("dirname")->second, "d");
  EXPECT_EQ(standin.requests_to("/upload").back().upload_name, "train.csv");
  EXPECT_TRUE(standin.has_file(alice.userid, "d/train.csv"));

  // Missing or unreadable local files: the open error, no request.
  standin.clear_requests();
  // Local open errors raise before any request: a missing file as FileNotFoundError, a folder as
  // OSError.
  EXPECT_THROW(g.upload("missing.csv"), orvellan::core::FileNotFoundError);
  EXPECT_THROW(g.upload("x"), orvellan::core::OSError);
  // exists returns false for both without raising.
  EXPECT_FALSE(g.exists("missing.csv"));
  EXPECT_FALSE(g.exists("x"));
  EXPECT_TRUE(standin.requests().empty());

  std::ofstream("other.csv") << "z";
  // Even a 201 reply is treated as a failed upload.
  standin.script("upload", {Reply(201)});
  try {
    g.upload("other.csv");
    ADD_FAILURE();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Gauzix.upload(): failed with HTTP error code 201");
  }
}

namespace {

// Standard input on a pseudo-terminal with echo on, the answers typed ahead.
class TypedAhead {
 public:
  // The pseudo-terminal's slave end replaces descriptor 0 with echo on, and the answers are
  // written to the master end so each prompt finds them already typed.
  explicit TypedAhead(const std::string& answers) {
    termios t{};
    tcgetattr(pty_.slave, &t);
    t.c_lflag |= ECHO;
    tcsetattr(pty_.slave, TCSANOW, &t);
    // The original standard input is kept so the destructor can put it back.
    saved_ = ::dup(0);
    ::dup2(pty_.slave, 0);
    EXPECT_EQ(::write(pty_.master, answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
  }
  ~TypedAhead() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  // Checks after a dialogue that the terminal has echo on again.
  bool echo_on() const {
    termios t{};
    tcgetattr(pty_.slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  driver_test::Pty pty_;
  int saved_ = -1;
};

// The exact text change_passwd prints before its first prompt.
const char* kBanner =
    "Orvellan Quandrivel(tm) account change password.\n"
    "Note: Orvellan does not believe in providing password generation rules as they make "
    "cracking easier.\n"
    "Instead, we rely on measuring the complexity of a new password. A good password is complex "
    "but easy to remember.\n"
    "For example, good passwords are the beginning letters of the words of an imaginary sentence "
    "as described here:\n"
    "https://docs.orvellan.example/passwords\n"
    "Try to vary upper and lower case and also add special characters or numbers.\n"
    "The minimum password length is 10 characters.\n\n";

}  // namespace

TEST_F(CloudTest, PasswordChangeAsksUntilAStrongConfirmedPassword) {
  const std::string strong = "Xq7!mZ2@pL";
  {
    // Answers in order: the old password; the same text as new, refused as identical; short, too
    // short; strong with a mismatching confirmation; strong twice, accepted.
    TypedAhead typed("pass word\npass word\nshort\n" + strong + "\n" + strong + "x\n" + strong +
                     "\n" + strong + "\n");
    CoutCapture out;
    EXPECT_TRUE(signed_in().change_passwd());
    EXPECT_EQ(out.text(), std::string(kBanner) +
                              "Enter old password: \n"
                              "New password: \nNew password is identical to old one. Please try "
                              "again.\n"
                              "New password: \nPlease try again.\n"
                              "New password: \nConfirm password: \nGiven passwords do not match. "
                              "Please try again.\n"
                              "New password: \nConfirm password: \nPassword changed.\n");
    // Echo is on again after the dialogue.
    EXPECT_TRUE(typed.echo_on());
  }
  EXPECT_EQ(recorded("NOTE"), std::vector<std::string>{"Password changed."});
  // A single login request carries the MD5 of the old and new passwords, not their texts, and no
  // usage headers.
  const auto asked = standin.requests_to("/login");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].header("token"), alice.token);
  EXPECT_EQ(asked[0].header("oldmd5"), q::md5_hex("pass word"));
  EXPECT_EQ(asked[0].header("newmd5"), q::md5_hex(strong));
  EXPECT_FALSE(asked[0].has_header("User-Hash"));
  // Neither password nor the new password's hash appears in the diagnostic log.
  const std::string log = orvellan::reporting::testing::log_stream()->str();
  for (const std::string& secret : {std::string("pass word"), strong, q::md5_hex(strong)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  // The old password is now wrong: 400, its message and warning, false.
  {
    // New password and confirmation agree here, so only the server's check of the old password can
    // fail.
    TypedAhead typed("pass word\n" + strong + "z\n" + strong + "z\n");
    CoutCapture out;
    EXPECT_FALSE(signed_in().change_passwd());
    EXPECT_NE(
        out.text().find("Old password provided did not match database. Did not change anything.\n"),
        std::string::npos);
  }
  EXPECT_EQ(recorded("WARNING"),
            std::vector<std::string>{
                "Old password provided did not match database. Did not change anything."});

  // 529: nothing shown or recorded; a body that is not JSON: a connection error.
  lg::reset_report_output();
  // The first round gets a 529, the second a 200 whose body is not JSON.
  standin.script("login", {Reply(529), Reply::json(200, "not json")});
  for (int round = 0; round < 2; ++round) {
    TypedAhead typed("old\n" + strong + "\n" + strong + "\n");
    CoutCapture out;
    if (round == 0) {
      EXPECT_FALSE(signed_in().change_passwd());
      EXPECT_EQ(out.text().find("Password changed."), std::string::npos);
      EXPECT_TRUE(recorded("WARNING").empty());
    } else {
      EXPECT_THROW(signed_in().change_passwd(), orvellan::core::ConnectionError);
      ASSERT_EQ(recorded("WARNING").size(), 1U);
      EXPECT_EQ(recorded("WARNING")[0].rfind("Connection error ", 0), 0U);
    }
  }
  // Not signed in: nothing asked or shown; end of input at a prompt raises.
  {
    CoutCapture out;
    // A client that is not signed in returns false before printing anything.
    EXPECT_FALSE(client().change_passwd());
    EXPECT_EQ(out.text(), "");
  }
  {
    // On a terminal, Ctrl-D at the start of a line ends input, so the first prompt's read raises
    // EOFError; echo must still be on afterwards.
    TypedAhead typed("\x04");  // Ctrl-D: end of input
    CoutCapture out;
    try {
      signed_in().change_passwd();
      ADD_FAILURE();
    } catch (const orvellan::core::PyError& e) {
      EXPECT_EQ(e.kind(), "EOFError");
    }
    EXPECT_TRUE(typed.echo_on());
  }
}

// A local run keeps an unsigned cloud client beside its local back end, and
// its ping goes through it.
TEST_F(CloudTest, ALocalRunPingsThroughItsSignInClient) {
  lg::command({"data.csv", "-server", "localhost"});
  {
    CoutCapture out;
    // dontconnect builds the local back end and an unsigned cloud client for this host and port;
    // what it prints is captured and dropped.
    q::Meter::dontconnect("localhost", standin.port(), true);
  }
  ASSERT_NE(q::Meter::local_backend(), nullptr);
  ASSERT_NE(q::Meter::server_gauzix(), nullptr);
  EXPECT_FALSE(q::Meter::server_gauzix()->loggedin());
  // The ping goes through server_gauzix, which is not signed in, so no token is sent.
  q::Meter::server_ping("localhost", standin.port());
  const auto pings = standin.requests_to("/v0/ping");
  ASSERT_EQ(pings.size(), 1U);
  EXPECT_FALSE(pings[0].has_header("Token"));
  EXPECT_EQ(pings[0].header("Loggedin"), "NO");
  EXPECT_TRUE(q::Meter::wipe());
  // Meter's clients are reached through static calls, so the test resets them before it ends.
  q::Meter::reset();
}

TEST_F(CloudTest, ReportRequestAddsItsActivityAndEntries) {
  // The extra entries become request headers, activity included, beside the usual usage headers.
  client().open_html_report({{"report", "x"}, {"activity", "mine"}}, "localhost", standin.port());
  const auto asked = standin.requests_to("/v0/htmlreport");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].header("activity"), "mine");
  EXPECT_EQ(asked[0].header("report"), "x");
  EXPECT_EQ(asked[0].header("Loggedin"), "NO");
  // An error status records no warning; only the unreachable port below records one, with the
  // ping's prefix.
  standin.script("htmlreport", {Reply(500)});
  client().open_html_report({}, "localhost", standin.port());
  EXPECT_TRUE(recorded("WARNING").empty());
  client().open_html_report({}, "localhost", 1);
  ASSERT_EQ(recorded("WARNING").size(), 1U);
  EXPECT_EQ(
      recorded("WARNING")[0].rfind("ConnectionError failed http error login with exception ", 0),
      0U);
}
