// A loopback stand-in for the cloud REST service: HTTPS on 127.0.0.1 with
// the tests' authority (tests/support/test_ca.hpp) and a certificate made
// when it starts (nothing on disk but the authority's PEM, written to a
// private folder for SSL_CERT_FILE). Every endpoint under /v0, the token checked, a file store
// per user id, scripted replies per endpoint, a silent mode, and a record of
// every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloud_standin {

// Which certificate the server shows.
enum class Certificate {
  Trusted,           // localhost and 127.0.0.1, signed by the test authority
  UnknownAuthority,  // localhost, signed by an authority nobody trusts
  OtherHost,         // signed by the test authority for another host name
};

// One scripted reply. Status 0 means "serve the request normally".
struct Reply {
  int status = 0;
  std::string body;                    // sent as application/json
  std::string location;                // for a 3xx reply
  std::chrono::milliseconds delay{0};  // before answering
  Reply(int s = 0) : status(s) {}      // NOLINT: a status alone is a reply
  static Reply json(int s, std::string b) {
    Reply r(s);
    r.body = std::move(b);
    return r;
  }
  static Reply redirect(int s, std::string where) {
    Reply r(s);
    r.location = std::move(where);
    return r;
  }
};

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as httplib folds them
  std::size_t body_size = 0;
  std::string upload_field, upload_name;  // multipart file part
  std::string rpc_method;                 // the job service's: the call's methodName
  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;  // "" when absent
};

struct Account {
  std::string email;
  std::string password_md5;
  std::string userid;
  std::string token;
};

class Standin {
 public:
  explicit Standin(Certificate certificate = Certificate::Trusted);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  // "https://localhost:PORT/v0"
  std::string base_url() const;
  // The test authority's certificate (PEM file), for SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  void add_account(const Account& account);
  // The key string issued at sign-in: base64 of {"userid", "token"} with
  // "server" and "port" when with_server is set.
  std::string key_for(const Account& account) const;
  void set_key_with_server(bool with_server);
  // The port that startrpc hands out.
  void set_rpcport_reply(std::string json_value);
  // The file store of user U is `root`/U, where a job server given `root`
  // as its users directory runs its tools (default: a private folder).
  void set_store_root(const std::string& root);
  // A job service of its own at POST /RPC2 that answers "about" and
  // "version" (the number as given) and a fault to anything else; startrpc
  // then hands out this stand-in's port.
  void serve_job_service(const std::string& version);

  // The next replies of one endpoint ("login", "ping", "htmlreport",
  // "startrpc", "download", "crc32", "upload", "wipe", "terminate"), one
  // per request, after which it serves normally.
  void script(const std::string& endpoint, std::vector<Reply> replies);
  // Silent: requests are accepted and never answered until the stand-in
  // goes or silence ends.
  void set_silent(bool silent);

  // The file store of a user (names as given, folder prefix included).
  void put_file(const std::string& userid, const std::string& name, const std::string& content);
  bool has_file(const std::string& userid, const std::string& name) const;
  std::string file(const std::string& userid, const std::string& name) const;
  // Where a stored file lives on disk (for big files).
  std::string file_path(const std::string& userid, const std::string& name) const;

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path_suffix) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string ca_file_;
};

// The MD5 digest of text in 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& text);

}  // namespace cloud_standin
