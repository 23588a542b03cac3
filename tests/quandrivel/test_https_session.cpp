// Kept connections of the HTTPS client against a loopback server that counts
// the connections it accepts and closes: one connection for many calls, a
// connection the server closed or broke replaced (a POST never sent twice),
// the peer checks and the per-call limits on a kept session, and the XML-RPC
// proxy on one connection.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/value.hpp"
#include "https_test_support.hpp"
#include "quandrivel/https.hpp"
#include "quandrivel/rpc_proxy.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = std::filesystem;
namespace https = orvellan::quandrivel::https;
using orvellan::testing::failure_of;
using orvellan::testing::ServerIdentity;
using orvellan::testing::TestCA;

namespace {

struct Counts {
  std::atomic<int> accepted{0}, closed{0}, requests{0};
};

// httplib hands each accepted connection to the task queue as one task that
// ends when the connection is closed.
class CountingQueue : public httplib::TaskQueue {
 public:
  explicit CountingQueue(Counts& counts) : pool_(4), counts_(counts) {}
  void enqueue(std::function<void()> connection) override {
    ++counts_.accepted;
    pool_.enqueue([this, connection = std::move(connection)] {
      connection();
      ++counts_.closed;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  Counts& counts_;
};

const char* kFalseAnswer =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><boolean>0</boolean>"
    "</value></param></params></methodResponse>";

// An HTTPS server on 127.0.0.1 with a certificate of `authority` for `host`:
//   GET /n, POST /n   "ok"
//   GET /slow         "ok" after 3 s
//   GET /big          64 bytes
//   POST /RPC2        an XML-RPC answer false
// Requests whose number (from 1) is in `broken` get a reply cut off after
// its headers and a few bytes.
class CountingServer {
 public:
  CountingServer(const TestCA& authority, const std::string& host = "localhost",
                 time_t keep_alive_seconds = 5, std::set<int> broken = {})
      : identity_(authority.issue(host)),
        server_(identity_.cert.get(), identity_.key.get()),
        broken_(std::move(broken)) {
    server_.new_task_queue = [this] { return new CountingQueue(counts); };
    server_.set_keep_alive_timeout(keep_alive_seconds);
    auto answer = [this](const std::string& text) {
      return [this, text](const httplib::Request&, httplib::Response& r) {
        if (broken_.count(++counts.requests) > 0) {
          r.set_content_provider(1000, "text/plain",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write("partial", 7);
                                   return false;  // drops the connection
                                 });
          return;
        }
        r.set_content(text, "text/plain");
      };
    };
    server_.Get("/n", answer("ok"));
    server_.Post("/n", answer("ok"));
    server_.Get("/big", answer(std::string(64, 'x')));
    server_.Post("/RPC2", answer(kFalseAnswer));
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
      ++counts.requests;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      r.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~CountingServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  // Waits until `n` connections have been closed by the server.
  bool wait_closed(int n) const {
    for (int i = 0; i < 2000 && counts.closed < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counts.closed >= n;
  }

  Counts counts;

 private:
  ServerIdentity identity_;
  httplib::SSLServer server_;
  std::set<int> broken_;
  int port_ = 0;
  std::thread thread_;
};

// A private folder with the authority's certificate, trusted through
// SSL_CERT_FILE while the object lives.
class Trust {
 public:
  explicit Trust(const TestCA& authority) {
    char pattern[] = "/tmp/orv-session-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    trust(authority);
  }
  ~Trust() {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(folder_);
  }
  void trust(const TestCA& authority) {
    const std::string file = folder_ + "/ca" + std::to_string(++files_) + ".pem";
    authority.write_authority(file);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }

 private:
  std::string folder_;
  int files_ = 0;
};

}  // namespace

TEST(HttpsSession, KeepsOneConnectionForItsCalls) {
  TestCA authority;
  Trust trust(authority);
  CountingServer server(authority);
  https::Session session;
  EXPECT_EQ(session.get(server.url("/n")).body, "ok");
  EXPECT_EQ(session.post(server.url("/n"), {}, "a=1", "text/plain").body, "ok");
  EXPECT_EQ(session.head(server.url("/n")).status, 200);
  EXPECT_EQ(session.get(server.url("/n")).body, "ok");
  EXPECT_EQ(server.counts.accepted, 1);
  EXPECT_EQ(server.counts.closed, 0);
  // The free functions open a connection per call, and close it.
  https::get(server.url("/n"));
  https::get(server.url("/n"));
  EXPECT_EQ(server.counts.accepted, 3);
  EXPECT_TRUE(server.wait_closed(2));
}

TEST(HttpsSession, ReconnectsWhenTheServerClosedTheIdleConnection) {
  TestCA authority;
  Trust trust(authority);
  CountingServer server(authority, "localhost", 1);
  https::Session session;
  EXPECT_EQ(session.get(server.url("/n")).body, "ok");
  // Every request after the server dropped the idle connection, a POST too,
  // is answered on a new one.
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_EQ(session.post(server.url("/n"), {}, "a=1", "text/plain").body, "ok");
  ASSERT_TRUE(server.wait_closed(2));
  EXPECT_EQ(session.get(server.url("/n")).body, "ok");
  EXPECT_EQ(server.counts.accepted, 3);
  EXPECT_EQ(server.counts.requests, 3);
}

TEST(HttpsSession, AReplyBrokenOnAKeptConnectionIsRepeatedOnlyWhenSafe) {
  TestCA authority;
  Trust trust(authority);
  {
    CountingServer server(authority, "localhost", 5, {2});
    https::Session session;
    EXPECT_EQ(session.get(server.url("/n")).body, "ok");
    EXPECT_EQ(session.get(server.url("/n")).body, "ok");
    EXPECT_EQ(server.counts.requests, 3);
    EXPECT_EQ(server.counts.accepted, 2);
  }
  {
    CountingServer server(authority, "localhost", 5, {2});
    https::Session session;
    EXPECT_EQ(session.post(server.url("/n"), {}, "job", "text/plain").body, "ok");
    EXPECT_EQ(failure_of([&] { session.post(server.url("/n"), {}, "job", "text/plain"); }),
              https::Failure::Connection);
    EXPECT_EQ(server.counts.requests, 2) << "a broken-off POST was sent again";
    // The session goes on with a new connection.
    EXPECT_EQ(session.post(server.url("/n"), {}, "job", "text/plain").body, "ok");
  }
  {
    // A broken reply on a new connection is the caller's, for a GET too.
    CountingServer server(authority, "localhost", 5, {1});
    https::Session session;
    EXPECT_EQ(failure_of([&] { session.get(server.url("/n")); }), https::Failure::Connection);
    EXPECT_EQ(server.counts.requests, 1);
  }
}

TEST(HttpsSession, PeerChecksHoldOnAKeptSession) {
  TestCA authority, stranger("some other authority");
  Trust trust(authority);
  CountingServer good(authority);
  CountingServer other_host(authority, "elsewhere.invalid");
  CountingServer unknown(stranger);
  https::Session session;
  EXPECT_EQ(session.get(good.url("/n")).body, "ok");
  for (CountingServer* refused : {&other_host, &unknown}) {
    EXPECT_EQ(failure_of([&] { session.get(refused->url("/n")); }), https::Failure::Connection);
    EXPECT_EQ(refused->counts.requests, 0) << "a request reached an unverified peer";
  }
  // A kept connection serves only calls under the trust store it was
  // checked with.
  trust.trust(stranger);
  EXPECT_EQ(failure_of([&] { session.get(good.url("/n")); }), https::Failure::Connection);
  EXPECT_EQ(good.counts.requests, 1);
  trust.trust(authority);
  EXPECT_EQ(session.get(good.url("/n")).body, "ok");
  // Plain http is refused on the session as it is elsewhere.
  EXPECT_EQ(failure_of([&] { session.get("http://localhost:" + std::to_string(good.port())); }),
            https::Failure::Connection);
}

TEST(HttpsSession, LimitsApplyToEachCall) {
  TestCA authority;
  Trust trust(authority);
  CountingServer server(authority);
  https::Session session;
  EXPECT_EQ(session.get(server.url("/n")).body, "ok");
  https::Options quick;
  quick.limits = {std::chrono::seconds(5), std::chrono::seconds(1)};
  EXPECT_EQ(failure_of([&] { session.get(server.url("/slow"), {}, quick); }),
            https::Failure::Timeout);
  https::Options small;
  small.max_body = 10;
  EXPECT_EQ(failure_of([&] { session.get(server.url("/big"), {}, small); }),
            https::Failure::Connection);
  // The next call has its own limits again.
  EXPECT_EQ(session.get(server.url("/big")).body, std::string(64, 'x'));
}

TEST(XmlRpcProxy, MakesAllItsCallsOnOneConnection) {
  TestCA authority;
  Trust trust(authority);
  CountingServer server(authority);
  orvellan::quandrivel::XmlRpcProxy proxy(server.url(""));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy.call("isBusy", {}), orvellan::core::Value(false));
  EXPECT_EQ(server.counts.requests, 3);
  EXPECT_EQ(server.counts.accepted, 1);
}
