// The stand-alone job server as a program: Python's XML-RPC client over TLS
// with a test authority, against the server with recording fake tools
// (every served operation's command line, defaults left out, refusals,
// raw requests, long jobs, SIGTERM) and against the real server (the data
// meter's answer is the tool's own), plus its start-up lines and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"
#include "quandrivel/backendversion.hpp"
#include "quandrivel/https.hpp"
#include "quandrivel/xmlrpc_codec.hpp"
#include "rpc_server_support.hpp"

namespace orvellan::testing {
namespace {

using core::Value;
namespace backendversion = quandrivel::backendversion;

// Both programs are looked up in ORV_BIN_DIR. kFakeServer is what the FakeServer fixture and the
// start-up tests launch. kServer is launched only by TheDataMetersAnswerIsTheToolsOwn, where the
// real tool must answer.
const std::string kFakeServer = std::string(ORV_BIN_DIR) + "/rpcserver_fake_tools";
const std::string kServer = std::string(ORV_BIN_DIR) + "/orvellan-rpcserver";

// Builds the shared command line: local only, port 0 so the server binds a free port (the bound
// port comes back from wait_running), and the folder's pem, users and log paths. `extra` is
// appended after these defaults, which is how the start-up cases add -nossl or a second -pemdir.
std::vector<std::string> server_words(const std::string& program, const ServerFolder& f,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {program, "-local",    "-port", "0",       "-pemdir",
                                    f.pem,   "-usersdir", f.users, "-logdir", f.logs};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// The RPC path is fixed at /RPC2. The scheme defaults to https; PlainHttpOnlyLocally passes "http"
// to reach the -nossl server.
std::string url(int port, const char* scheme = "https") {
  return std::string(scheme) + "://localhost:" + std::to_string(port) + "/RPC2";
}

// One step calling `name` with the JSON arguments `args`.
std::string call(const std::string& name, const std::string& args = "[]") {
  // Both parts are pasted in unescaped, so `name` must be plain and `args` must already be a JSON
  // array text; e.g. call("version") gives {"call": "version", "args": []}.
  return "{\"call\": \"" + name + "\", \"args\": " + args + "}";
}

// Joins step texts into the JSON array run_client reads, for example {"a", "b"} becomes "[a, b]"
// and no items become "[]".
std::string steps(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// Puts kToken first because the authenticated operations take the token as their first argument.
// `rest` is raw JSON placed after a comma, so tok_args("\"x\"") gives ["<token>", "x"] and
// tok_args() gives ["<token>"].
std::string tok_args(const std::string& rest = "") {
  return std::string("[\"") + kToken + "\"" + (rest.empty() ? "" : ", " + rest) + "]";
}

// Splits on '\n' only, so a '\r' stays in its line and empty middle lines are kept. A final line
// without a newline is still returned, but a trailing newline adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// ok and fault build the per-step outcome shapes run_client returns: {"ok": value} on success and
// {"fault": [1, text]} on a fault, where 1 is the fault code the refusal test checks.
Value ok(Value v) { return Value(core::Dict{{Value("ok"), std::move(v)}}); }
Value fault(const std::string& text) {
  return Value(core::Dict{{Value("fault"), Value(core::List{Value(1), Value(text)})}});
}

// SetUp only names two paths inside the fixture's ServerFolder. start() must run before client()
// or recorded() mean anything, because client() dials the port that start() fills in.
class FakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake tools are told this path through ORV_FAKE_RECORD and write one command line per job
    // to it. `hold` is passed as ORV_FAKE_HOLD, and a "touch" step that creates it releases a held
    // job.
    record = folder.root + "/record.txt";
    hold = folder.root + "/release";
  }
  void start(std::map<std::string, std::string> env = {}) {
    env["ORV_FAKE_RECORD"] = record;
    server = std::make_unique<ServerProcess>(folder, server_words(kFakeServer, folder), env);
    // wait_running gives 0 when the process ends before it runs, as the start-up failure tests
    // show, so the assertion prints both output streams for such a start.
    port = server->wait_running();
    ASSERT_GT(port, 0) << server->out() << server->err();
  }
  Value client(const std::vector<std::string>& items) {
    return run_client(folder, url(port), steps(items));
  }
  // Reads the record back as one command per line, in the order the jobs were written.
  std::vector<std::string> recorded() { return lines_of(slurp(record)); }

  ServerFolder folder;
  std::string record, hold;
  std::unique_ptr<ServerProcess> server;
  int port = 0;
};

TEST_F(FakeServer, StartsServesAndEndsOnSigterm) {
  start();
  // version answers 0.991, and about answers the same ABOUT() text the server prints first on
  // stdout.
  const Value got = client({call("version"), call("about"), call("isBusy")});
  EXPECT_EQ(got, Value(core::List{ok(Value(0.991)), ok(Value(backendversion::ABOUT())),
                                  ok(Value(false))}));
  // terminate() sends the signal reported as 15 in the output below and returns the exit status,
  // so 0 means the shutdown finished normally.
  EXPECT_EQ(server->terminate(), 0);
  const std::string p = std::to_string(port);
  // The "Starting" line shows the requested port 0, while the "running" and "Terminating" lines
  // show the bound port, hence `p` from wait_running.
  EXPECT_EQ(server->out(), backendversion::ABOUT() +
                               "\n"
                               "Starting RPC server on: localhost:0\n"
                               "RPC server running on: localhost:" +
                               p +
                               "\n"
                               "RPCServer got signal: 15\n"
                               "Shutting down RPC server\n"
                               "Terminating RPC server running on: localhost:" +
                               p + "\n");
  // One request-log line per request, naming no token.
  const std::string err = server->err();
  EXPECT_NE(err.find("\"POST /RPC2 HTTP/1.1\" 200"), std::string::npos) << err;
  // The token travels in every request body here, so this checks that the request log keeps it
  // out.
  EXPECT_EQ(err.find(kToken), std::string::npos);
}

TEST_F(FakeServer, EveryServedOperationWithItsDefaultsLeftOut) {
  start();
  // U is the user's folder: file names the caller sends as bare names are resolved inside it, as
  // each expected command shows.
  const std::string U = folder.userdir() + "/";
  struct Case {
    std::string name, args;
    Value result;  // a short job answers the fake's words
    std::string command;
  };
  // Mirrors the fake's answer for a short job: each word in brackets on its own line. For example,
  // {"-json"} gives "[-json]\n".
  auto words = [](const std::vector<std::string>& w) {
    std::string out;
    for (const auto& x : w) out += "[" + x + "]\n";
    return Value(out);
  };
  // Records are the tool name and its words joined by '|'. Long jobs (splittrainval, buildModel,
  // buildMEModel, primeModel, rigorRun, buildXGBModel) answer true as soon as they are accepted.
  // Defaults the caller leaves out appear in the command, for example -num_seeds 1 for
  // estimateBuildTime but 10 for estimateRigorTime and rigorRun.
  const std::vector<Case> cases = {
      {"capacity", "\"clean.csv\"", words({"-inputfile", U + "clean.csv"}),
       "capacity|-inputfile|" + U + "clean.csv"},
      {"capacity", "\"clean.csv\", true", words({"-inputfile", U + "clean.csv", "-json"}),
       "capacity|-inputfile|" + U + "clean.csv|-json"},
      {"printModel", "\"model.pt\"", words({U + "model.pt"}), "printmodel_pt|" + U + "model.pt"},
      {"modelmeter", "\"model.pt\"", words({U + "model.pt"}), "model_meter_pt|" + U + "model.pt"},
      {"systemmeter", "\"a.py\", \"model.pt\", \"clean.csv\"",
       words({U + "a.py", U + "model.pt", U + "clean.csv"}),
       "system_meter|" + U + "a.py|" + U + "model.pt|" + U + "clean.csv"},
      {"estimateBuildTime", "\"train.csv\", \"val.csv\"",
       words({U + "train.csv", U + "val.csv", "-num_seeds", "1"}),
       "predict_build_time|" + U + "train.csv|" + U + "val.csv|-num_seeds|1"},
      {"estimatePrimingTime", "\"model.pt\", \"train.csv\", \"val.csv\"",
       words({U + "model.pt", U + "train.csv", U + "val.csv"}),
       "predict_sgd_time|" + U + "model.pt|" + U + "train.csv|" + U + "val.csv"},
      {"splittrainval", "\"clean.csv\", \"train.csv\", \"val.csv\"", Value(true),
       "split_trainval|" + U + "val.csv|-inputfile|" + U + "clean.csv|-trainfile|" + U +
           "train.csv|-forcesplit|-1"},
      {"buildModel", "\"train.csv\", \"val.csv\", \"model.pt\"", Value(true),
       "autosizing_thermal_NN|" + U + "model.pt|" + U + "train.csv|" + U + "val.csv|-num_seeds|1"},
      {"buildMEModel", "\"train.csv\", \"val.csv\", \"model.ec\"", Value(true),
       "buildMEClassifier|" + U + "model.ec|" + U + "train.csv|" + U + "val.csv|-stopat|1.0"},
      {"primeModel", "\"train.csv\", \"val.csv\", \"model.pt\", 0.95", Value(true),
       "train_pytorch_sigmoid|" + U + "model.pt|" + U + "train.csv|" + U + "val.csv|-stopat|0.95"},
      {"toPythonPredictor", "\"model.qdv\"", words({U + "model.qdv"}),
       "toPythonPredictor|" + U + "model.qdv"},
      {"getONNXModel", "\"model.pt\", \"model.onnx\"",
       words({U + "model.pt", U + "model.onnx", "--verbose"}),
       "export|" + U + "model.pt|" + U + "model.onnx|--verbose"},
      {"estimateRigorTime", "\"train.csv\", \"val.csv\"",
       words({U + "train.csv", U + "val.csv", "-num_seeds", "10"}),
       "predict_rigor_time|" + U + "train.csv|" + U + "val.csv|-num_seeds|10"},
      {"rigorRun", "\"model.pt\", \"clean.csv\"", Value(true),
       "train_rigor|" + U + "model.pt|" + U + "clean.csv|-num_seeds|10|-backend_dir|./|" +
           "-forcesplit|-1"},
      {"biasmeter", "\"a.py\", \"model.pt\", \"clean.csv\"",
       words({U + "a.py", U + "model.pt", U + "clean.csv"}),
       "bias_meter|" + U + "a.py|" + U + "model.pt|" + U + "clean.csv"},
      {"attributeRank", "\"clean.csv\"", words({U + "clean.csv", U + "clean.csv"}),
       "attribute_select|" + U + "clean.csv|" + U + "clean.csv"},
      // Every value kind a caller sends: booleans, integers, an array.
      {"attributeRank", "\"clean.csv\", true, true, 3, 1, [0, 2]",
       words({U + "clean.csv", U + "clean.csv", "-json", "-just_rank", "-k", "3", "-O", "1",
              "-keep", "0,2"}),
       "attribute_select|" + U + "clean.csv|" + U + "clean.csv|-json|-just_rank|-k|3|-O|1|" +
           "-keep|0,2"},
      {"buildXGBModel", "\"train.csv\", \"val.csv\", \"model.json\"", Value(true),
       "measured_xgboost|" + U + "model.json|" + U + "train.csv|" + U + "val.csv"},
      {"get_model_info", "\"model.qdv\"", words({U + "model.qdv"}),
       "get_model_info|" + U + "model.qdv"},
  };
  std::vector<std::string> items;
  core::List expected;
  std::vector<std::string> commands;
  // All calls go into one client run, so answers, expected values and commands line up with
  // `cases` by index.
  for (const auto& c : cases) {
    items.push_back(call(c.name, tok_args(c.args)));
    expected.push_back(ok(c.result));
    commands.push_back(c.command);
  }
  // Each job waits for the one before: the long ones end at once here.
  const Value got = client(items);
  // The size is checked first so the indexing loop below cannot run past the answers.
  ASSERT_EQ(got.as_list().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got.as_list()[i], expected[i]) << cases[i].name << " " << cases[i].args;
  // Comparing the whole vector also proves that no extra job ran and that jobs ran in the order
  // they were called.
  EXPECT_EQ(recorded(), commands);
  // A job that ran leaves a log file named after kUser in the log folder. The refusal test checks
  // that this file is absent.
  EXPECT_TRUE(fs::exists(folder.logs + "/" + kUser + ".log"));
}

TEST_F(FakeServer, RefusalsAndUnservedCallsAreFaultsAndTheServerGoesOn) {
  start();
  struct Case {
    std::string name, args, fault_start;
  };
  // The prefixes cover a token that is unknown or not a string, a path leaving the user folder or
  // naming a subfolder, a control character, a value of the wrong kind, server methods not served
  // over RPC, and wrong argument counts.
  const std::vector<Case> cases = {
      {"capacity", "[\"not-a-token\", \"clean.csv\"]", "UnAuthorizedUserException:"},
      {"capacity", "[true, \"clean.csv\"]", "UnAuthorizedUserException:"},
      {"capacity", tok_args("\"../clean.csv\""), "InvalidFileNameException:../clean.csv"},
      {"capacity", tok_args("\"sub/clean.csv\""), "InvalidFileNameException:sub/clean.csv"},
      // A character XML cannot carry.
      {"capacity", tok_args("\"a\\u001bb\""), "ValueError:text that XML-RPC cannot carry"},
      {"buildModel", tok_args("\"t.csv\", \"v.csv\", \"m.pt\", true"),
       "InvalidArgumentException:True"},
      {"terminate", "[]", "AttributeError:"},
      {"kill", "[]", "AttributeError:"},
      {"init", "[\"/tmp\"]", "AttributeError:"},
      {"signalhandler", "[15, 0]", "AttributeError:"},
      {"capacity", tok_args(), "TypeError:capacity() missing 1 required positional argument"},
      {"version", "[1]", "TypeError:version() takes 0 positional arguments but 1 was given"},
      {"get_model_info", tok_args("\"a\", \"b\""), "TypeError:get_model_info() takes 2"},
  };
  std::vector<std::string> items;
  for (const auto& c : cases) items.push_back(call(c.name, c.args));
  // A trailing version call shows the server still answers after all the faults.
  items.push_back(call("version"));
  const Value got = client(items);
  ASSERT_EQ(got.as_list().size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& outcome = got.as_list()[i];
    // This stops at the first outcome that is not a fault, before the code below reads its "fault"
    // entry.
    ASSERT_NE(outcome.get(Value("fault")), nullptr)
        << cases[i].name << " " << core::json_dumps(outcome);
    const core::List& f = outcome[Value("fault")].as_list();
    EXPECT_EQ(f[0], Value(1));
    // rfind(prefix, 0) == 0 is a starts-with test, so only the leading words of each fault text
    // are pinned.
    EXPECT_EQ(f[1].as_str().rfind(cases[i].fault_start, 0), 0u)
        << cases[i].name << ": " << f[1].as_str();
  }
  EXPECT_EQ(got.as_list().back(), ok(Value(0.991)));
  EXPECT_TRUE(recorded().empty()) << "no job may start";
  EXPECT_FALSE(fs::exists(folder.logs + "/" + kUser + ".log"));
}

TEST_F(FakeServer, AnswersCrossExactlyOrAsAFaultNamingTheOperation) {
  start();
  const std::string U = folder.userdir() + "/";
  // The fake answers m.crlf with a text holding CR LF, and m.esc with one that XML-RPC cannot
  // carry. The last call shows the connection and server survive the second.
  const Value got = client({call("printModel", tok_args("\"m.crlf\"")),
                            call("printModel", tok_args("\"m.esc\"")), call("version")});
  const core::List& g = got.as_list();
  ASSERT_EQ(g.size(), 3u) << core::json_dumps(got);
  // The "\r\n" must come back byte for byte, and the whole answer is compared exactly.
  EXPECT_EQ(g[0], ok(Value("[" + U + "m.crlf]\na\r\nb")));
  const std::string text = g[1][Value("fault")].as_list().at(1).as_str();
  // The fault names the operation whose answer could not be sent.
  EXPECT_EQ(text.rfind("ValueError:the answer of printModel cannot travel in XML-RPC", 0), 0u)
      << text;
  EXPECT_EQ(g[2], ok(Value(0.991)));
}

TEST_F(FakeServer, KeepsOneConnectionForManyCallsAndSendsShortAnswersPlain) {
  start();
  ::setenv("SSL_CERT_FILE", folder.ca.c_str(), 1);
  {
    // One Session is reused for all eight posts, so a closed connection would show up here.
    // SSL_CERT_FILE points the client at the test authority and is unset afterwards for later
    // tests.
    quandrivel::https::Session session;
    const std::string busy = quandrivel::xmlrpc::call_xml("isBusy", {});
    for (int i = 0; i < 8; ++i) {
      const auto r = session.post(url(port), {{"Accept-Encoding", "gzip"}}, busy, "text/xml");
      // The client offers gzip, yet a short answer must come back with no Content-Encoding.
      EXPECT_EQ(r.header("Content-Encoding"), "") << i;
      // Keeping the connection open after each answer is what lets one Session carry all eight
      // calls.
      EXPECT_NE(r.header("Connection"), "close") << i;
      EXPECT_EQ(quandrivel::xmlrpc::parse_response(r.body), Value(false)) << i;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(FakeServer, BadRequestsHurtOnlyThemselves) {
  start();
  // 578 bytes that an expanding parser turns into 100,000,000 characters.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">";
  // Entity "a" is ten characters. Each entity from b to i holds ten references to the one before,
  // so b expands to 100 characters, c to 1,000, and so on. Only "i" is used, as the second
  // argument of a capacity call with a valid token.
  for (char e = 'b'; e <= 'i'; ++e) {
    const std::string prev(1, static_cast<char>(e - 1));
    bomb += "<!ENTITY " + std::string(1, e) + " \"";
    for (int i = 0; i < 10; ++i) bomb += "&" + prev + ";";
    bomb += "\">";
  }
  bomb += "]><methodCall><methodName>capacity</methodName><params><param><value><string>" +
          std::string(kToken) + "</string></value></param><param><value><string>&i;</string>" +
          "</value></param></params></methodCall>";
  // Builds a raw-request step: the path, the body escaped by json_dumps, and a repeat count. The
  // oversized step uses this count to send "x" 2^20 + 1 times without building that text here.
  auto post = [](const std::string& path, const std::string& body, int times = 1) {
    return "{\"post\": \"" + path + "\", \"body\": " + core::json_dumps(Value(body)) +
           ", \"times\": " + std::to_string(times) + "}";
  };
  const std::string good =
      "<?xml version=\"1.0\"?><methodCall><methodName>version</methodName></methodCall>";
  // Eight steps: the expanding body, an unknown path, truncated XML, a struct where a token
  // belongs, an oversized body, plain HTTP on the TLS port, a client trusting an unknown
  // authority, and a good request showing the server is still serving.
  const Value got = client({
      post("/RPC2", bomb),
      post("/other", good),
      post("/RPC2", "<methodCall><methodName>version", 1),
      post("/RPC2",
           "<methodCall><methodName>capacity</methodName><params><param><value><struct>"
           "</struct></value></param></params></methodCall>"),
      post("/RPC2", "x", (1 << 20) + 1),
      "{\"plain\": \"POST /RPC2 HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n\"}",
      "{\"handshake_with_unknown_ca\": true}",
      post("/RPC2", good),
  });
  const core::List& g = got.as_list();
  ASSERT_EQ(g.size(), 8u) << core::json_dumps(got);
  auto status = [&](std::size_t i) { return g[i][Value("status")].as_int(); };
  auto body = [&](std::size_t i) { return g[i][Value("body")].as_str(); };
  // The expanding body is answered as an XML-RPC fault naming DTD inside HTTP 200, as faults are.
  EXPECT_EQ(status(0), 200);
  EXPECT_NE(body(0).find("<fault>"), std::string::npos);
  EXPECT_NE(body(0).find("DTD"), std::string::npos) << body(0);
  EXPECT_EQ(status(1), 404);
  EXPECT_NE(body(2).find("<fault>"), std::string::npos) << body(2);
  EXPECT_NE(body(3).find("<fault>"), std::string::npos) << body(3);
  // 413 is HTTP's "Payload Too Large": the body of 2^20 + 1 bytes is refused by size.
  EXPECT_EQ(status(4), 413);
  EXPECT_EQ(g[5][Value("reply")].as_str().find("200"), std::string::npos)
      << "plain HTTP on the TLS port is no call";
  // The client's own certificate check fails, reported by the Python exception name.
  EXPECT_EQ(g[6], Value(core::Dict{{Value("error"), Value("SSLCertVerificationError")}}));
  EXPECT_EQ(status(7), 200);
  // The last good request still gets the normal version answer.
  EXPECT_NE(body(7).find("<double>0.991"), std::string::npos) << body(7);
  EXPECT_TRUE(recorded().empty()) << "no job may start";
}

TEST_F(FakeServer, ALongJobIsFollowedWithIsBusy) {
  // ORV_FAKE_HOLD makes the fake's long job wait until the hold file exists. The "touch" step
  // below creates that file.
  start({{"ORV_FAKE_HOLD", hold}});
  const std::string release = "{\"touch\": " + core::json_dumps(Value(hold)) + "}";
  const Value got = client({call("buildXGBModel", tok_args("\"t.csv\", \"v.csv\", \"m.json\"")),
                            call("isBusy"), release,
                            // waits for the long job's end before its own job
                            call("get_model_info", tok_args("\"model.qdv\"")), call("isBusy")});
  const core::List& g = got.as_list();
  ASSERT_EQ(g.size(), 5u) << core::json_dumps(got);
  // buildXGBModel answers true once accepted, and isBusy reports true while the job is held.
  EXPECT_EQ(g[0], ok(Value(true)));
  EXPECT_EQ(g[1], ok(Value(true)));
  EXPECT_EQ(g[4], ok(Value(false)));
  // Two jobs ran: the held build and get_model_info. The touch step (g[2]) and the get_model_info
  // answer (g[3]) are not checked.
  EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(FakeServer, SigtermWhileALongJobRunsStopsItAndEnds) {
  start({{"ORV_FAKE_HOLD", hold}});
  const Value got =
      client({call("buildModel", tok_args("\"t.csv\", \"v.csv\", \"m.pt\"")), call("isBusy")});
  // Both answers are true: the job is accepted and still held when isBusy asks.
  EXPECT_EQ(got, Value(core::List{ok(Value(true)), ok(Value(true))}));
  EXPECT_EQ(server->terminate(), 0);
  const std::string out = server->out();
  EXPECT_NE(out.find("RPCServer got signal: 15\nShutting down RPC server\n"), std::string::npos)
      << out;
  // With a job still running, the shutdown prints no "Terminating" line.
  EXPECT_EQ(out.find("Terminating"), std::string::npos) << out;
}

TEST(JobServerProgram, PlainHttpOnlyLocally) {
  ServerFolder folder;
  // With both -local and -nossl, the server listens for plain http.
  ServerProcess server(folder, server_words(kFakeServer, folder, {"-nossl"}));
  const int port = server.wait_running();
  ASSERT_GT(port, 0) << server.err();
  EXPECT_EQ(run_client(folder, url(port, "http"), steps({call("version")})),
            Value(core::List{ok(Value(0.991))}));
  EXPECT_EQ(server.terminate(), 0);

  // Without -local, -nossl is refused at start-up: the server never runs (port 0), exits with
  // status 2, and names the rule on stderr.
  ServerProcess open_port(folder, {kFakeServer, "-nossl", "-port", "0", "-pemdir", folder.pem});
  EXPECT_EQ(open_port.wait_running(), 0);
  EXPECT_EQ(open_port.status(), 2);
  EXPECT_NE(open_port.err().find("error: -nossl is only allowed with -local"), std::string::npos);
}

TEST(JobServerProgram, HelpAndStartUpFailures) {
  ServerFolder folder;
  {
    // -h prints ABOUT() and then the usage text, and exits 0 without serving.
    ServerProcess help(folder, {kFakeServer, "-h"});
    EXPECT_EQ(help.wait_running(), 0);
    EXPECT_EQ(help.status(), 0);
    const std::string out = help.out();
    EXPECT_EQ(out.rfind(backendversion::ABOUT() + "\nusage: ", 0), 0u) << out;
    EXPECT_NE(out.find("Quandrivel(tm) RPC Server v0.991"), std::string::npos);
    EXPECT_NE(out.find("-usersdir USERSDIR  Location of the users directory (default=users)"),
              std::string::npos)
        << out;
  }
  // The folder's pem directory starts with a working users file. Its text is kept to restore valid
  // users where a case needs them.
  const std::string good_users = slurp(folder.pem + "/users.csv");
  struct Case {
    std::string what, users_file;  // "" = no users file
    std::vector<std::string> extra;
    std::string error_start;
  };
  // Each case must end start-up with status 1 and a stderr beginning with a Python-style exception
  // name: a missing users file, a file without its header row, a malformed row, and a key folder
  // with no key files.
  const std::vector<Case> cases = {
      {"no users file", "", {}, "FileNotFoundError: "},
      {"no header", std::string("alice,") + std::string(64, 'a') + "\n", {}, "ValueError: "},
      {"bad row", "userid,token_sha256\nalice,ABC\n", {}, "ValueError: "},
      {"no key files", good_users, {"-pemdir", folder.root}, "OSError: "},
  };
  for (const auto& c : cases) {
    // The users file is removed before each case, so a case with an empty users_file starts
    // without one.
    fs::remove(folder.pem + "/users.csv");
    if (!c.users_file.empty()) put(folder.pem + "/users.csv", c.users_file);
    // The "no key files" case moves -pemdir to the root, so a valid users file is placed there to
    // make the missing keys the reason start-up fails.
    if (c.what == "no key files") put(folder.root + "/users.csv", good_users);
    ServerProcess server(folder, server_words(kFakeServer, folder, c.extra));
    EXPECT_EQ(server.wait_running(), 0) << c.what;
    EXPECT_EQ(server.status(), 1) << c.what;
    EXPECT_EQ(server.err().rfind(c.error_start, 0), 0u) << c.what << ": " << server.err();
  }
  // RPCSERVER_USERDB names the users file in place of the one beside the keys.
  fs::remove(folder.pem + "/users.csv");
  put(folder.root + "/elsewhere.csv", good_users);
  // With no users file beside the keys, this start only succeeds because the server reads
  // elsewhere.csv.
  ServerProcess server(folder, server_words(kFakeServer, folder),
                       {{"RPCSERVER_USERDB", folder.root + "/elsewhere.csv"}});
  const int port = server.wait_running();
  ASSERT_GT(port, 0) << server.err();
  const Value got = run_client(folder, url(port),
                               steps({call("capacity", tok_args("\"clean.csv\", true")),
                                      call("capacity", "[\"other\", \"clean.csv\"]")}));
  // The known token is accepted. "other" is refused with a fault of exactly this text.
  EXPECT_EQ(got.as_list()[0].get(Value("ok")) != nullptr, true) << core::json_dumps(got);
  EXPECT_EQ(got.as_list()[1], fault("UnAuthorizedUserException:"));
  // A taken port ends the next start-up.
  ServerProcess second(folder,
                       {kFakeServer, "-local", "-port", std::to_string(port), "-pemdir", folder.pem,
                        "-usersdir", folder.users},
                       {{"RPCSERVER_USERDB", folder.root + "/elsewhere.csv"}});
  // The first server still holds `port`, so the second never runs and exits with status 1, naming
  // the address it could not listen on.
  EXPECT_EQ(second.wait_running(), 0);
  EXPECT_EQ(second.status(), 1);
  EXPECT_NE(second.err().find("cannot listen on localhost:" + std::to_string(port)),
            std::string::npos)
      << second.err();
}

TEST(JobServerProgram, TheDataMetersAnswerIsTheToolsOwn) {
  ServerFolder folder;
  std::string table;
  // Eighty rows of three small integer columns, for example row 5 is "5,1,1" (5 % 7, 25 % 3, 5 %
  // 2).
  for (int i = 0; i < 80; ++i)
    table += std::to_string(i % 7) + "," + std::to_string((i * 5) % 3) + "," +
             std::to_string(i % 2) + "\n";
  // The same table goes into the user's folder, read through the server, and into a separate
  // folder for the direct tool run.
  put(folder.userdir() + "/clean.csv", table);
  fs::create_directories(folder.root + "/tool");
  put(folder.root + "/tool/clean.csv", table);

  // kServer is the real server, so the capacity call runs the real tool.
  ServerProcess server(folder, server_words(kServer, folder));
  const int port = server.wait_running();
  ASSERT_GT(port, 0) << server.err();
  const Value got =
      run_client(folder, url(port), steps({call("capacity", tok_args("\"clean.csv\", true"))}));
  EXPECT_EQ(server.terminate(), 0);

  const std::string tool_out = folder.root + "/tool.out";
  // Runs the tool directly with the same operation and -json, reading stdin from /dev/null. Its
  // stdout must equal the server's answer exactly.
  const pid_t pid = spawn({std::string(ORV_BIN_DIR) + "/orvellan-tool", "capacity", "-inputfile",
                           folder.root + "/tool/clean.csv", "-json"},
                          environment({}), "/dev/null", tool_out, folder.root + "/tool.err");
  ASSERT_EQ(wait_status(pid), 0) << slurp(folder.root + "/tool.err");
  const std::string expected = slurp(tool_out);
  // An empty expected text would let the comparison below pass with nothing measured.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(got, Value(core::List{ok(Value(expected))}));
}

}  // namespace
}  // namespace orvellan::testing
