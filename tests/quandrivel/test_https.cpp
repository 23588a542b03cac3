// The HTTPS client against the loopback stand-in: the trust rule, the
// redirect rule, header checks, the failure rows and streamed transfers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "https_test_support.hpp"
#include "quandrivel/https.hpp"
#include "tests/support/cloud_standin/cloud_standin.hpp"

namespace fs = std::filesystem;
namespace https = orvellan::quandrivel::https;
using cloud_standin::Certificate;
using cloud_standin::Reply;
using cloud_standin::Standin;
using orvellan::testing::failure_of;

namespace {

// Points SSL_CERT_FILE at a CA file for the object's lifetime, overwriting any value, and unsets
// it afterwards so trust does not leak into later tests.
struct TrustFile {
  explicit TrustFile(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustFile() { ::unsetenv("SSL_CERT_FILE"); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Scratch folder under /tmp; mkdtemp fills in the stack buffer in place.
struct Folder {
  fs::path path;
  Folder() {
    char t[] = "/tmp/orv-https-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Folder() { fs::remove_all(path); }
};

// Quick limits plus same-origin redirect following; options without this return a 3xx reply as it
// is.
https::Options same_origin() {
  https::Options o;
  o.limits = https::kQuickLimits;
  o.redirects = https::Redirects::SameOrigin;
  return o;
}

}  // namespace

TEST(Https, TrustsOnlyTheNamedAuthorityForTheRightHost) {
  Standin trusted;
  const std::string ping = trusted.base_url() + "/ping";
  // Without the test authority the stand-in is refused.
  EXPECT_EQ(failure_of([&] { https::get(ping); }), https::Failure::Connection);
  TrustFile trust(trusted.ca_file());
  EXPECT_EQ(https::get(ping).status, 200);
  EXPECT_EQ(trusted.requests_to("/ping").size(), 1U);

  // Even with the test authority trusted, a certificate from an unknown authority or for another
  // host is refused, and the empty request log shows the refusal happens before any request is
  // sent.
  Standin stranger(Certificate::UnknownAuthority);
  Standin other(Certificate::OtherHost);
  for (Standin* s : {&stranger, &other}) {
    TrustFile trust_it(trusted.ca_file());
    try {
      https::get(s->base_url() + "/ping");
      ADD_FAILURE() << "a refused certificate was accepted";
    } catch (const https::RequestFailed& e) {
      EXPECT_EQ(e.failure(), https::Failure::Connection);
      EXPECT_EQ(e.kind(), "ConnectionError");
    }
    EXPECT_TRUE(s->requests().empty()) << "a request reached an unverified peer";
  }
  // Plain http is refused unless a caller allows it.
  EXPECT_EQ(failure_of([&] { https::get("http://localhost:" + std::to_string(trusted.port())); }),
            https::Failure::Connection);
}

TEST(Https, FollowsRedirectsOnlyWithinTheOrigin) {
  Standin s;
  TrustFile trust(s.ca_file());
  const std::string port = std::to_string(s.port());
  const std::vector<https::Header> secret = {{"Token", "t0k"}};

  // The script answers the first request with a redirect and the second with 200; both the first
  // request and the hop to /v0/ping are counted, hence two.
  s.script("ping", {Reply::redirect(302, "/v0/ping"), Reply(200)});
  EXPECT_EQ(https::get(s.base_url() + "/ping", secret, same_origin()).status, 200);
  EXPECT_EQ(s.requests_to("/ping").size(), 2U);

  // Plain http, another host name, another port: refused before the hop.
  for (const std::string& away :
       {"http://localhost:" + port + "/v0/ping", "https://127.0.0.1:" + port + "/v0/ping",
        std::string("https://localhost:1/v0/ping")}) {
    s.clear_requests();
    s.script("ping", {Reply::redirect(302, away)});
    EXPECT_EQ(failure_of([&] { https::get(s.base_url() + "/ping", secret, same_origin()); }),
              https::Failure::Connection)
        << away;
    EXPECT_EQ(s.requests().size(), 1U) << away;
  }

  // kMaxRedirects + 1 redirects, each pointing back to the same path, exhaust the allowance.
  s.script("ping", std::vector<Reply>(https::kMaxRedirects + 1, Reply::redirect(301, "/v0/ping")));
  EXPECT_EQ(failure_of([&] { https::get(s.base_url() + "/ping", secret, same_origin()); }),
            https::Failure::TooManyRedirects);

  // No redirects: the 3xx reply is the answer.
  s.script("ping", {Reply::redirect(307, "https://127.0.0.1:" + port + "/v0/ping")});
  EXPECT_EQ(https::get(s.base_url() + "/ping", secret).status, 307);
}

TEST(Https, RefusesControlCharactersInHeadersUnsent) {
  Standin s;
  TrustFile trust(s.ca_file());
  for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                                 std::string("a\0b", 3), std::string("a\x7f")}) {
    EXPECT_EQ(failure_of([&] {
                https::get(s.base_url() + "/ping", {{"Token", bad}});
              }),
              https::Failure::Connection);
  }
  EXPECT_EQ(failure_of([&] {
              https::get(s.base_url() + "/ping", {{"Bad Name", "x"}});
            }),
            https::Failure::Connection);
  EXPECT_TRUE(s.requests().empty());
  https::get(s.base_url() + "/ping", {{"Tab", "a\tb"}});
  ASSERT_EQ(s.requests().size(), 1U);
  EXPECT_EQ(s.requests()[0].header("Tab"), "a\tb");
}

TEST(Https, AServerThatStaysSilentIsATimeout) {
  Standin s;
  TrustFile trust(s.ca_file());
  s.set_silent(true);
  https::Options o;
  o.limits = {std::chrono::seconds(2), std::chrono::seconds(1)};
  EXPECT_EQ(failure_of([&] { https::get(s.base_url() + "/ping", {}, o); }),
            https::Failure::Timeout);
  s.set_silent(false);
}

// Header order on the wire, an empty value included: a raw listener reads
// the request head.
TEST(Https, SendsHeadersInTheGivenOrder) {
  // A raw listener on port 0 lets the kernel pick a port, which getsockname then reads back.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  // Reads until the blank line ending the request head, then sends an empty 200 and closes.
  std::thread peer([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(c, reply.data(), reply.size());
    ::close(c);
  });
  https::Options o;
  // Plain http is needed because the raw listener does not speak TLS.
  o.allow_plain_http = true;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v0/ping";
  EXPECT_EQ(https::get(url, {{"Zeta", "1"}, {"Alpha", "2"}, {"token", ""}, {"Mid", "3"}}, o).status,
            200);
  peer.join();
  ::close(listener);
  // Each search includes the surrounding CR LF so it matches a whole header line; the empty value
  // is expected as "token:" with no trailing space.
  const auto z = head.find("\r\nZeta: 1\r\n"), a = head.find("\r\nAlpha: 2\r\n"),
             t = head.find("\r\ntoken:\r\n"), m = head.find("\r\nMid: 3\r\n");
  ASSERT_NE(t, std::string::npos) << head;
  ASSERT_NE(z, std::string::npos) << head;
  ASSERT_NE(a, std::string::npos) << head;
  ASSERT_NE(m, std::string::npos) << head;
  // Strictly rising positions prove the headers went out in the order given.
  EXPECT_LT(z, a);
  EXPECT_LT(a, t);
  EXPECT_LT(t, m);
}

TEST(Https, DownloadReplacesTheTargetOnlyAfterACompleteOk) {
  Standin s;
  TrustFile trust(s.ca_file());
  s.add_account({"u@example.org", "x", "u1", "tok"});
  s.put_file("u1", "train.csv", "a,b\n1,2\n");
  Folder f;
  const fs::path target = f.path / "train.csv";
  // Old content is written first so a replaced target can be told apart from one left alone.
  std::ofstream(target) << "old";
  const std::string url = s.base_url() + "/users/u1/download?file=";
  https::Response r = https::download(url + "train.csv", {{"token", "tok"}}, target.string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(slurp(target), "a,b\n1,2\n");

  std::ofstream(target) << "old";
  // A 404 is returned as a response rather than thrown, and the old target and a single folder
  // entry remain.
  r = https::download(url + "missing.csv", {{"token", "tok"}}, target.string());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator{}), 1);
}

TEST(Https, ABrokenTransferLeavesTheTargetUntouched) {
  httplib::Server svr;
  svr.Get("/half", [](const httplib::Request&, httplib::Response& res) {
    // Content-Length announces 1000 bytes but only 400 are sent before the provider returns false
    // and the connection drops, so the body is short.
    res.set_content_provider(1000, "text/plain",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops
                               sink.write(std::string(400, 'x').data(), 400);
                               return true;
                             });
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Folder f;
  const fs::path target = f.path / "t.csv";
  std::ofstream(target) << "old";
  https::Options o;
  o.allow_plain_http = true;
  EXPECT_THROW(
      https::download("http://127.0.0.1:" + std::to_string(port) + "/half", {}, target.string(), o),
      https::RequestFailed);
  svr.stop();
  t.join();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator{}), 1);
}

TEST(Https, PostsAFileAsOneMultipartPart) {
  Standin s;
  TrustFile trust(s.ca_file());
  s.add_account({"u@example.org", "x", "u1", "tok"});
  Folder f;
  const fs::path local = f.path / "val.csv";
  std::ofstream(local) << "1,2\n3,4\n";
  // The caller opens and closes the FILE; post_file only reads from it.
  std::FILE* file = std::fopen(local.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  https::Response r =
      https::post_file(s.base_url() + "/users/u1/upload?dirname=" + https::escape("d 1"),
                       {{"token", "tok"}}, "file", "val.csv", file);
  std::fclose(file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(s.file("u1", "d 1/val.csv"), "1,2\n3,4\n");
  const auto posts = s.requests_to("/upload");
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].upload_field, "file");
  EXPECT_EQ(posts[0].upload_name, "val.csv");
  // 8 is the byte length of "1,2\n3,4\n", so the part carried the whole file and nothing else.
  EXPECT_EQ(posts[0].body_size, 8U);
}

TEST(Https, EscapesQueryValues) {
  // Every reserved character, the space and the percent sign are percent-encoded with upper-case
  // hex, the space as %20 rather than a plus.
  EXPECT_EQ(https::escape("a b/c&d=e?f#g%"), "a%20b%2Fc%26d%3De%3Ff%23g%25");
  // Letters, digits and the four unreserved marks - . _ ~ pass through unchanged.
  EXPECT_EQ(https::escape("A-z._~0"), "A-z._~0");
}
