/*
 * Runs an HTTPS server on a loopback port from a background thread, serving login, ping, report,
 * RPC start, wipe and terminate, download, CRC and upload routes, plus an optional XML-RPC job
 * service at /RPC2. Every handler shares one Impl whose mutex guards the accounts, scripted
 * replies, settings and request record, and the public Standin methods change that state under the
 * same lock while server threads read it. Most routes record the request, then take the next
 * scripted Reply for their endpoint, and fall back to built-in behaviour checked against the
 * account's token only when none is due or its status is 0. Files live on disk in a folder per
 * user, named by the MD5 of the user id unless a store root is set. The constructor builds the
 * folder, certificate and server and waits until it runs; the destructor wakes waiting handlers
 * before stopping the server and joining its thread.
 */
#include "tests/support/cloud_standin/cloud_standin.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <strings.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_ca.hpp"

namespace fs = std::filesystem;

namespace cloud_standin {
namespace {

// Turns a failed setup step into an exception carrying the reason, so the constructor fails
// instead of leaving a half-built server.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cloud stand-in: ") + what);
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per three input bytes, padded, plus a terminating NUL;
  // for 5 bytes that is 4*2+1 = 9 characters of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n counts the encoded characters without the NUL (8 in that example), so the resize drops the
  // terminator.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Escapes only quotes and backslashes; control characters pass through unescaped.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A name the file store accepts: relative, no "..", no control character.
bool plain_name(const std::string& name) {
  // An empty name or an absolute path is refused before any splitting.
  if (name.empty() || name.front() == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  std::stringstream parts(name);
  std::string part;
  // Every slash-separated part must be non-empty and neither . nor .., so a//b, ./x and ../x fail
  // while dir/file.txt passes.
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

}  // namespace

// Names compare case-insensitively, so a lookup of token finds a header recorded as Token.
bool Recorded::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

// The first matching entry of the multimap wins; an absent header and an empty one both read as
// "".
std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest length, 16 for MD5; each byte then becomes two hex digits, high nibble
  // first, giving 32 characters.
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

struct Standin::Impl {
  orvellan::testing::TestCA authority;
  orvellan::testing::ServerIdentity identity;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::string folder;  // private: the authority's PEM and the file store

  // Guards every field below it; handler threads and the test's thread both take it.
  mutable std::mutex lock;
  // Notified when silence ends or stopping is set, releasing handlers parked in scripted().
  std::condition_variable wake;
  bool silent = false;
  bool stopping = false;
  bool key_with_server = true;
  std::string rpcport_json = "40123";
  std::string store_root;           // empty: folder + "/store", user folders by digest
  std::string job_service_version;  // empty: no job service at /RPC2
  int port = 0;
  std::vector<Account> accounts;
  // Per-endpoint queue of pending replies; each request to that endpoint consumes the front one.
  std::map<std::string, std::vector<Reply>> scripts;
  std::vector<Recorded> record;

  ~Impl() {
    std::error_code ec;
    // The error-code form of remove_all keeps a failed removal from throwing inside a destructor.
    if (!folder.empty()) fs::remove_all(folder, ec);
  }

  // With a store root the user's folder is the user id itself, otherwise the user id's MD5 hex
  // under the private store; an empty name yields the folder itself, which is what wipe removes.
  std::string store_path(const std::string& userid, const std::string& name) const {
    if (!store_root.empty()) return store_root + "/" + userid + "/" + name;
    return folder + "/store/" + md5_hex(userid) + "/" + name;
  }

  // The job service's answer to one XML-RPC call: about, version, or a fault.
  void serve_rpc(const httplib::Request& req, httplib::Response& res) {
    // Finds the method name by plain text search: the text between the first opening and first
    // closing methodName tag, or empty when either is missing or they are out of order.
    const std::string open = "<methodName>", close = "</methodName>";
    const auto at = req.body.find(open);
    const auto end = req.body.find(close);
    const std::string method = at == std::string::npos || end == std::string::npos || end < at
                                   ? std::string()
                                   : req.body.substr(at + open.size(), end - at - open.size());
    std::string version;
    {
      std::lock_guard<std::mutex> hold(lock);
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      r.body_size = req.body.size();
      r.rpc_method = method;
      record.push_back(std::move(r));
      // The version is copied under the lock so the reply can be built after releasing it.
      version = job_service_version;
    }
    std::string value;
    if (method == "about")
      value = "<string>stand-in job service</string>";
    else if (method == "version")
      value = "<double>" + version + "</double>";
    // Neither known method matched, an empty name included, so the answer is an XML-RPC fault with
    // code 1.
    if (value.empty()) {
      res.set_content(
          "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
          "<member><name>faultCode</name><value><int>1</int></value></member>"
          "<member><name>faultString</name><value><string>no such operation</string></value>"
          "</member></struct></value></fault></methodResponse>",
          "text/xml");
      return;
    }
    res.set_content("<?xml version=\"1.0\"?><methodResponse><params><param><value>" + value +
                        "</value></param></params></methodResponse>",
                    "text/xml");
  }

  // Linear search in which the first account with this token wins; every caller already holds the
  // lock.
  const Account* account_by_token(const std::string& token) const {
    for (const Account& a : accounts)
      if (a.token == token) return &a;
    return nullptr;
  }

  // With userid u, token t and port 4443 this encodes {"userid": "u", "token": "t", "server":
  // "localhost", "port": 4443}; without the server flag the last two members are left out. Callers
  // hold the lock.
  std::string key_for(const Account& a) const {
    std::string json = "{\"userid\": " + json_text(a.userid) + ", \"token\": " + json_text(a.token);
    if (key_with_server) json += ", \"server\": \"localhost\", \"port\": " + std::to_string(port);
    return base64(json + "}");
  }

  // Records the request, waits while silent, and answers a scripted reply
  // when one is due (true).
  bool scripted(const std::string& endpoint, const httplib::Request& req, httplib::Response& res,
                const std::string& upload_field = {}, const std::string& upload_name = {},
                std::size_t body_size = 0) {
    Reply reply;
    {
      std::unique_lock<std::mutex> hold(lock);
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      r.query = {req.params.begin(), req.params.end()};
      r.headers = {req.headers.begin(), req.headers.end()};
      // Uploads pass their streamed byte count, because a streamed body never lands in req.body.
      r.body_size = body_size ? body_size : req.body.size();
      r.upload_field = upload_field;
      r.upload_name = upload_name;
      record.push_back(std::move(r));
      // The entry is already recorded, so a silent server still shows the request; wait releases
      // the lock until silence is lifted or stopping is set.
      wake.wait(hold, [&] { return !silent || stopping; });
      auto it = scripts.find(endpoint);
      if (it == scripts.end() || it->second.empty()) return false;
      reply = it->second.front();
      // Popping the front makes each request consume exactly one reply; a missing or empty queue
      // means normal service.
      it->second.erase(it->second.begin());
    }
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> hold(lock);
      // The delay waits on the condition variable so the destructor can cut it short.
      wake.wait_for(hold, reply.delay, [&] { return stopping; });
    }
    // Status 0 uses up the queue entry but lets the route's own handler answer.
    if (reply.status == 0) return false;
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    // An empty body still sends {}, so clients that parse JSON get an object.
    res.set_content(reply.body.empty() ? "{}" : reply.body, "application/json");
    return true;
  }

  // The account a per-user request names, when its token belongs to it.
  const Account* user_of(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(lock);
    const Account* a = account_by_token(req.get_header_value("token"));
    // The route's first capture is the user id in the path, and the token must belong to that same
    // user; otherwise the 401 is already set when nullptr returns.
    if (a == nullptr || a->userid != req.matches[1].str()) {
      res.status = 401;
      res.set_content("{\"error\": \"token\"}", "application/json");
      return nullptr;
    }
    return a;
  }

  void serve_login(const httplib::Request& req, httplib::Response& res) {
    if (scripted("login", req, res)) return;
    std::lock_guard<std::mutex> hold(lock);
    auto reply_account = [&](const Account& a) {
      res.set_content("{\"userid\": " + json_text(a.userid) + ", \"token\": " + json_text(a.token) +
                          ", \"key\": " + json_text(key_for(a)) + "}",
                      "application/json");
    };
    // Password change: the token picks the account, oldmd5 must equal its stored hash, and newmd5
    // replaces it; a mismatch or unknown token ends in 400 with changed false.
    if (req.has_header("oldmd5") || req.has_header("newmd5")) {
      for (Account& a : accounts)
        if (a.token == req.get_header_value("token")) {
          if (a.password_md5 != req.get_header_value("oldmd5")) break;
          a.password_md5 = req.get_header_value("newmd5");
          res.set_content("{\"changed\": true}", "application/json");
          return;
        }
      res.status = 400;
      res.set_content("{\"changed\": false}", "application/json");
      return;
    }
    // Email login needs the login header to match the email and the hash header to match the
    // stored MD5 of the same account.
    if (req.get_header_value("activity") == "email_login") {
      for (const Account& a : accounts)
        if (a.email == req.get_header_value("login") &&
            a.password_md5 == req.get_header_value("hash")) {
          reply_account(a);
          return;
        }
    } else if (req.get_header_value("activity") == "token_login") {
      if (const Account* a = account_by_token(req.get_header_value("Token"))) {
        reply_account(*a);
        return;
      }
    }
    res.status = 400;
    res.set_content("{\"error\": \"refused\"}", "application/json");
  }

  void routes() {
    using httplib::Request;
    using httplib::Response;
    server->Get("/v0/login", [this](const Request& q, Response& r) { serve_login(q, r); });
    server->Post("/RPC2", [this](const Request& q, Response& r) {
      // The service flag is read under the lock and serve_rpc runs after releasing it, since
      // serve_rpc takes the lock itself; without a version the route answers 404.
      bool serving = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        serving = !job_service_version.empty();
      }
      if (serving)
        serve_rpc(q, r);
      else
        r.status = 404;
    });
    server->Get("/v0/ping", [this](const Request& q, Response& r) {
      if (!scripted("ping", q, r)) r.set_content("{}", "application/json");
    });
    server->Get("/v0/htmlreport", [this](const Request& q, Response& r) {
      if (!scripted("htmlreport", q, r)) r.set_content("{}", "application/json");
    });
    server->Get(R"(/v0/users/([^/]*)/startrpc)", [this](const Request& q, Response& r) {
      // A scripted reply wins before any token check; otherwise user_of has already written the
      // 401 for a bad token.
      if (scripted("startrpc", q, r) || user_of(q, r) == nullptr) return;
      std::lock_guard<std::mutex> hold(lock);
      // rpcport_json is inserted raw, so a test may set a number, a quoted string or any other
      // JSON value.
      r.set_content("{\"rpcport\": " + rpcport_json + "}", "application/json");
    });
    // The second capture names both the script queue and the action; only wipe touches the disk,
    // removing the user's whole folder, while terminate just answers {}.
    server->Get(R"(/v0/users/([^/]*)/(wipe|terminate))", [this](const Request& q, Response& r) {
      if (scripted(q.matches[2].str(), q, r)) return;
      const Account* a = user_of(q, r);
      if (a == nullptr) return;
      if (q.matches[2].str() == "wipe") {
        std::error_code ec;
        fs::remove_all(store_path(a->userid, ""), ec);
      }
      r.set_content("{}", "application/json");
    });
    server->Get(R"(/v0/users/([^/]*)/(download|crc32))", [this](const Request& q, Response& r) {
      if (scripted(q.matches[2].str(), q, r)) return;
      const Account* a = user_of(q, r);
      if (a == nullptr) return;
      const std::string name = q.get_param_value("file");
      // A bad name gets 400 with no body before the disk is consulted.
      if (!plain_name(name)) {
        r.status = 400;
        return;
      }
      const std::string path = store_path(a->userid, name);
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) {
        r.status = 404;
        r.set_content("{}", "application/json");
        return;
      }
      if (q.matches[2].str() == "crc32") {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(1 << 16);
        uLong value = 0;
        // Feeds zlib's crc32 in 64 KiB blocks; the gcount test lets the loop also run for the
        // short last block, which read reports as a failure.
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
          value = crc32(value, reinterpret_cast<const Bytef*>(block.data()),
                        static_cast<uInt>(in.gcount()));
        char text[9];
        // Exactly eight zero-padded lower-case hex digits, such as 0000abcd for a small value.
        std::snprintf(text, sizeof text, "%08lx", value & 0xffffffffUL);
        r.set_content(std::string("{\"crc32\": \"") + text + "\"}", "application/json");
        return;
      }
      const std::uintmax_t size = fs::file_size(path, ec);
      auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
      // The provider keeps the stream alive through its shared_ptr and serves each range by
      // seeking to offset and reading at most 64 KiB, so a large file is never loaded whole.
      r.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
                               return true;
                             });
    });
    // This overload takes a ContentReader, so the body arrives through callbacks instead of in
    // q.body.
    server->Post(R"(/v0/users/([^/]*)/upload)", [this](const Request& q, Response& r,
                                                       const httplib::ContentReader& content) {
      // The file part streams to disk; nothing of it is held in memory.
      std::string field, name, folder_name = q.get_param_value("dirname");
      std::unique_ptr<std::ofstream> out;
      std::string part_path;
      std::size_t size = 0;
      bool refused = false;
      const Account* a = nullptr;
      {
        std::lock_guard<std::mutex> hold(lock);
        a = account_by_token(q.get_header_value("token"));
        // The token is settled before the body is read, so a refused part is still read and
        // counted but never written.
        if (a != nullptr && a->userid != q.matches[1].str()) a = nullptr;
      }
      content(
          [&](const httplib::MultipartFormData& part) {
            field = part.name;
            name = part.filename;
            // The remote name joins the dirname parameter and the part's filename: dirname runs
            // with a.csv gives runs/a.csv, which plain_name checks whole.
            const std::string remote = folder_name.empty() ? name : folder_name + "/" + name;
            refused = a == nullptr || !plain_name(remote);
            if (!refused) {
              part_path = store_path(a->userid, remote);
              fs::create_directories(fs::path(part_path).parent_path());
              // Bytes go to a .part file, so an incomplete upload never appears under its final
              // name.
              out = std::make_unique<std::ofstream>(part_path + ".part", std::ios::binary);
            }
            return true;
          },
          [&](const char* data, std::size_t length) {
            // The size counts every byte received, written or not, and is what the record shows.
            size += length;
            if (out) out->write(data, static_cast<std::streamsize>(length));
            return true;
          });
      // Scripting is checked only after the body is consumed, so a scripted upload still records
      // field, name and size, and its partial file is removed.
      if (scripted("upload", q, r, field, name, size)) {
        std::error_code ec;
        if (out) fs::remove(part_path + ".part", ec);
        return;
      }
      // A bad token answers 401 ahead of any 400 for a refused name, a missing part or a part not
      // named file.
      if (a == nullptr) {
        r.status = 401;
        return;
      }
      if (refused || !out || field != "file") {
        r.status = 400;
        return;
      }
      out->close();
      // Closing flushes the stream before the rename makes the file visible.
      fs::rename(part_path + ".part", part_path);
      r.set_content("{}", "application/json");
    });
  }
};

Standin::Standin(Certificate certificate) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // mkdtemp replaces the X's in place, so the array must be writable.
  char folder[] = "/tmp/cloud-standin-XXXXXX";
  require(::mkdtemp(folder) != nullptr, "cannot make its folder");
  m.folder = folder;
  const std::string local_names = "DNS:localhost,IP:127.0.0.1";
  switch (certificate) {
    case Certificate::Trusted:
      m.identity = m.authority.issue("localhost", local_names);
      break;
    case Certificate::UnknownAuthority:
      m.identity = orvellan::testing::TestCA("unknown authority").issue("localhost", local_names);
      break;
    case Certificate::OtherHost:
      // Issued for another host name with no local names passed, so the certificate does not name
      // localhost.
      m.identity = m.authority.issue("elsewhere.invalid");
      break;
  }
  ca_file_ = m.folder + "/test-ca.pem";
  // The authority is written even for UnknownAuthority, so a client trusting this file sees a
  // certificate from an issuer it does not know.
  m.authority.write_authority(ca_file_);
  m.server = std::make_unique<httplib::SSLServer>(m.identity.cert.get(), m.identity.key.get());
  require(m.server->is_valid(), "the TLS server is not valid");
  m.routes();
  // Binding before listening fixes the port, so base_url is usable as soon as the constructor
  // returns.
  port_ = m.server->bind_to_any_port("127.0.0.1");
  require(port_ > 0, "cannot bind");
  m.port = port_;
  // The thread holds a reference to Impl, which stays alive because the destructor joins it; the
  // constructor then polls every 2 ms until the server reports running.
  m.thread = std::thread([&m] { m.server->listen_after_bind(); });
  while (!m.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Setting stopping and notifying before stop() releases handlers parked in silence or a reply
// delay, so the server can finish and join can return.
Standin::~Standin() {
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::string Standin::base_url() const {
  return "https://localhost:" + std::to_string(port_) + "/v0";
}

void Standin::add_account(const Account& account) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->accounts.push_back(account);
}

std::string Standin::key_for(const Account& account) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->key_for(account);
}

void Standin::set_key_with_server(bool with_server) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->key_with_server = with_server;
}

void Standin::set_rpcport_reply(std::string json_value) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->rpcport_json = std::move(json_value);
}

void Standin::set_store_root(const std::string& root) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->store_root = root;
}

void Standin::serve_job_service(const std::string& version) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->job_service_version = version;
  // Turning the service on also points startrpc at this server's own port, replacing any earlier
  // set_rpcport_reply value; a later call replaces it again.
  impl_->rpcport_json = std::to_string(port_);
}

void Standin::script(const std::string& endpoint, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Replaces the endpoint's queue rather than adding to it.
  impl_->scripts[endpoint] = std::move(replies);
}

void Standin::set_silent(bool silent) {
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->silent = silent;
  }
  // Notifies after unlocking so parked handlers recheck silent.
  impl_->wake.notify_all();
}

// Writes straight to disk and creates the user's folders; the name skips plain_name, unlike
// uploads.
void Standin::put_file(const std::string& userid, const std::string& name,
                       const std::string& content) {
  const std::string path = impl_->store_path(userid, name);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool Standin::has_file(const std::string& userid, const std::string& name) const {
  std::error_code ec;
  return fs::is_regular_file(impl_->store_path(userid, name), ec);
}

// A missing file reads as an empty string, since a failed stream yields no characters.
std::string Standin::file(const std::string& userid, const std::string& name) const {
  std::ifstream in(impl_->store_path(userid, name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string Standin::file_path(const std::string& userid, const std::string& name) const {
  return impl_->store_path(userid, name);
}

std::vector<Recorded> Standin::requests() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Returns a copy taken under the lock, so the caller may inspect it while the server keeps
  // recording.
  return impl_->record;
}

// Matches the end of the recorded path, so /upload selects every user's upload requests.
std::vector<Recorded> Standin::requests_to(const std::string& path_suffix) const {
  std::vector<Recorded> out;
  for (const Recorded& r : requests())
    if (r.path.size() >= path_suffix.size() &&
        r.path.compare(r.path.size() - path_suffix.size(), path_suffix.size(), path_suffix) == 0)
      out.push_back(r);
  return out;
}

void Standin::clear_requests() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->record.clear();
}

}  // namespace cloud_standin
