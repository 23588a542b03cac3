// The cloud service client: sign-in (stored key, the QMXLOGIN override,
// the demo account, e-mail and password), the two key files, the usage
// ping, the password change, the start of the user's job service and the
// per-user REST file service. Every request goes through quandrivel/https
// (peer verified); no password, digest, token or key reaches a log line, the
// run report or the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "quandrivel/file_backend.hpp"
#include "quandrivel/https.hpp"

namespace orvellan::quandrivel {

// The service refused the credentials or the stored key. Not an OSError,
// so handlers of connection failures never take it.
class AuthenticationError : public core::PyError {
 public:
  explicit AuthenticationError(const std::string& message = "",
                               std::source_location where = std::source_location::current())
      : core::PyError("AuthenticationError", message, where) {}
};

inline constexpr const char* VERSION = "/v0";
// The local key file, relative: it names the file in the current directory.
inline constexpr const char* KEYFN = ".quandrivel.key";
// The key file in the home directory of the process's start.
const std::string& HOMEKEYFN();
// The demo account (build settings; empty: no demo sign-in).
const std::string& STOCK_DEMO_USER();
const std::string& STOCK_DEMO_USER_MD5();
// Replaces the demo account of the build for this process (tests).
void set_demo_account(std::string email, std::string password_md5);

// Strength of a password in percent: the mean of log2(|c[i] - c[i+1]| + 1)
// over neighbouring code points, scaled so that 6 bits per pair is 100.
double passwd_strength(const std::string& utf8);
// At least 10 code points and a strength of at least 51; a refusal hands
// its reason to log::report only.
bool check_passwd_complexity(const std::string& password);

// The MD5 digest of text as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& text);

// Where the client waits and how long its requests may take; tests replace
// the pause so that the admission queue waits no real time.
struct CloudTiming {
  https::Limits quick = https::kQuickLimits;        // ping, sign-in, password change
  https::Limits transfer = https::kTransferLimits;  // job service start, files
  std::function<void(std::chrono::seconds)> pause;  // empty: an interruptible sleep
};

class Gauzix : public FileBackend {
 public:
  Gauzix(std::string server, std::optional<std::int64_t> port);

  // The program's version text for the usage headers (set by the driver;
  // "unknown-unidentified" until then).
  static void set_version_source(std::function<std::string()> source);
  static void set_timing(CloudTiming timing);
  static const CloudTiming& timing();

  // ---- sign-in ----
  // Signs in: the override, a stored key, the demo account, then e-mail
  // and password (asked when not given). AuthenticationError passes; every
  // other error is logged and answers false.
  bool login(std::optional<std::string> user_email = std::nullopt,
             std::optional<std::string> user_pswd = std::nullopt, bool disable_demo = false);
  // Removes both key files (no client needed).
  static void logout();
  // Checks the client's token with the service: AuthenticationError on 400,
  // ConnectionError on 529 and every other status but 200.
  void verifytoken(const std::string& token);
  // The words of QMXLOGIN split at runs of blanks, else the demo account's
  // e-mail, digest and the client's server.
  std::vector<std::string> calculate_autologin_tuple() const;
  // Signs in with a stored key string (data only: base64 of a JSON object
  // with "userid", "token" and optionally "server" and "port"). A key that
  // cannot be read removes both key files and raises AuthenticationError.
  void keylogin(const std::string& key_contents);
  void unpack_login_response(long code, const std::optional<core::Value>& response);
  void unpack_response(long code, const std::optional<core::Value>& response);
  // Ten hexadecimal digits of the MD5 of the home folder's name.
  static std::string get_user_hash();

  // ---- usage ping ----
  // Never raises but for interrupts: a failure is one run-report warning.
  void server_ping(const https::Headers& payload, const std::string& server,
                   std::optional<std::int64_t> port);
  void open_html_report(const https::Headers& report_payload, const std::string& server,
                        std::int64_t port);
  // The usage headers in order, the seed merged, empty entries dropped.
  https::Headers prepare_server_ping_payload(const https::Headers& seed_headers) const;
  // The activity of the run's command words; nothing when "-f" names no model.
  static std::optional<std::string> get_command();
  static https::Headers get_csv_specs();

  // ---- requests of a signed-in session ----
  bool change_passwd() override;
  bool terminate() override;
  bool startrpc();
  std::int64_t getRPCport() override;
  void download(const std::string& remotefname, const std::string& localfname = "") override;
  std::string remote_crc32(const std::string& remotefname) override;
  bool exists(const std::string& fname, const std::string& dirname = "") override;
  bool upload(const std::string& fname, const std::string& dirname = "") override;
  bool upload_as(const std::string& fname, const std::string& job_name) override;
  void prepareTemplates() override {}
  void finishTemplates() override {}
  std::optional<std::int64_t> getPort() const override { return port_; }
  std::string getActualServer() const override { return server_; }
  bool wipe() override;
  const std::string& getToken() const override { return token_; }

  // ---- state (tests and the engine client) ----
  const std::string& url() const { return url_; }
  const std::string& userid() const { return userid_; }
  bool loggedin() const { return loggedin_; }
  const std::string& key() const { return key_; }

 private:
  std::pair<long, std::optional<core::Value>> server_login_with_token(const std::string& token);
  std::pair<long, std::optional<core::Value>> server_login_with_email(const std::string& email,
                                                                      const std::string& md5);
  std::string prompt_user_password();
  std::string prompt_user_email();
  static void write_key_file(const std::string& keyfile_contents);
  static void remove_key_file();
  std::string read_key_file(bool disable_demo);
  std::string autologin();
  void rebuild_url();
  std::string user_url(const std::string& operation) const;
  https::Headers token_header() const;
  bool upload_named(const std::string& fname, const std::string& dirname,
                    const std::string& remote_base);
  void take_reply_fields(const core::Value& reply);

  std::string server_;
  std::string url_;
  std::string userid_;
  bool loggedin_ = false;
  std::string token_;
  std::optional<std::int64_t> port_;
  std::int64_t rpcport_ = -1;
  std::string key_;
};

}  // namespace orvellan::quandrivel
