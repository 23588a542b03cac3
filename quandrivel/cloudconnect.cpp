/*
 * Implements the Gauzix cloud client: sign-in, key files, the ping headers and the per-user
 * requests (start, terminate, wipe, download, upload and CRC checks). Sign-in takes a key from
 * QMXLOGIN, the local KEYFN or the home copy, then tries the demo account, and prompts only when
 * none of these signs in. A successful reply sets token_, userid_ and key_, and the key is then
 * written to both key files. Per-user URLs are built from url_ and userid_, so rebuild_url must
 * run after server_ or port_ changes. Timing and the version source are process-wide statics
 * shared by every Gauzix.
 */
#include "quandrivel/cloudconnect.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/line_input.hpp"
#include "core/pytext.hpp"
#include "core/scan_detail.hpp"
#include "core/signals.hpp"
#include "log/logging.hpp"
#include "log/report.hpp"
#include "quandrivel/cloud_key.hpp"
#include "quandrivel/cloud_settings.hpp"
#include "quandrivel/fetch.hpp"

namespace fs = std::filesystem;

namespace orvellan::quandrivel {
namespace {

using core::Value;

const log::Logger& logger() { return log::get_logger("quandrivel.cloudconnect"); }

// Empty until set_version_source runs. While it is empty, the ping sends "unknown-unidentified" as
// the version.
std::function<std::string()>& version_source() {
  static std::function<std::string()> source;
  return source;
}

// Read by quick_options, per_user_options and the startrpc queue wait.
CloudTiming& timing_state() {
  static CloudTiming t;
  return t;
}

// Overwrites a secret before its memory goes.
void forget(std::string& secret) {
  // The bytes are overwritten first, because clear only changes the length.
  if (!secret.empty()) core::cleanse(secret.data(), secret.size());
  secret.clear();
}

// Wipes the referenced secret on scope exit, so an exception leaving the scope still clears it.
struct Forget {
  std::string& secret;
  ~Forget() { forget(secret); }
};

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string port_suffix(const std::optional<std::int64_t>& port) {
  // Port 8443 gives ":8443". Both nullopt and 0 give "".
  return port && *port != 0 ? ":" + std::to_string(*port) : "";
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = core::detail::decode_utf8(s, i, cp, false);
    // A return of 0 marks a sequence decode_utf8 rejects, and one such sequence fails the whole
    // text.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The reply as text for a diagnostic line, its token and key hidden.
std::string masked(const std::optional<Value>& reply) {
  if (!reply) return "None";
  // A value that is not an object has no token or key field, so it is shown whole.
  if (!reply->is_dict()) return core::py_repr(*reply);
  core::Dict shown = reply->as_dict();
  for (const char* secret : {"token", "key"})
    if (shown.contains(Value(secret))) shown.set(Value(secret), Value("<hidden>"));
  return core::py_repr(Value(std::move(shown)));
}

std::optional<Value> json_or_none(const std::string& body) {
  try {
    // Any parse failure becomes nullopt, so a body that is not JSON reaches the unpack methods as
    // no reply at all.
    return core::json_loads(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Local date and time, "-" between date and time, microseconds only when
// not zero.
std::string timestamp() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[40];
  // 40 bytes leave ample room for the 19-character date-and-time text.
  std::strftime(text, sizeof text, "%Y-%m-%d-%H:%M:%S", &local);
  std::string out = text;
  if (now.tv_usec != 0) {
    char micro[8];
    // Six digits, zero-padded: 5 microseconds gives ".000005".
    std::snprintf(micro, sizeof micro, ".%06ld", static_cast<long>(now.tv_usec));
    out += micro;
  }
  return out;
}

void set_header(https::Headers& headers, const std::string& name, const std::string& value) {
  // The name must match exactly, including case. The first header with that name is replaced;
  // otherwise one is appended. A later value therefore overrides instead of duplicating.
  for (https::Header& h : headers)
    if (h.name == name) {
      h.value = value;
      return;
    }
  headers.push_back({name, value});
}

// Text is kept as it is. Anything else goes through py_str, so the integer 12 becomes "12".
std::string whole_text(const Value& v) { return v.is_str() ? v.as_str() : core::py_str(v); }

// The prefix of a failure's row in the ping's and the sign-in's warnings.
std::string row_prefix(const std::exception& e) {
  // Timeout and redirect failures get their own prefixes. Every other exception, including ones
  // that are not request failures, is reported as a connection failure.
  if (const auto* r = dynamic_cast<const https::RequestFailed*>(&e)) {
    if (r->failure() == https::Failure::Timeout)
      return "HTTPError or Timeout failed login connection";
    if (r->failure() == https::Failure::TooManyRedirects)
      return "TooManyRedirects failed login connection";
  }
  return "ConnectionError failed http error login";
}

https::Failure row_of(const std::exception& e) {
  // Uses the same split as row_prefix; the sign-in methods use it to pick which ConnectionError
  // text to raise.
  if (const auto* r = dynamic_cast<const https::RequestFailed*>(&e)) return r->failure();
  return https::Failure::Connection;
}

https::Options quick_options() {
  https::Options o;
  // Sign-in, ping and report requests use the quick limits and follow redirects only within the
  // same origin.
  o.limits = Gauzix::timing().quick;
  o.redirects = https::Redirects::SameOrigin;
  return o;
}

// Per-user requests carry a token: they follow no redirect at all.
https::Options per_user_options() {
  https::Options o;
  o.limits = Gauzix::timing().transfer;
  return o;
}

bool entry_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so read_private_file gets the entry and
  // refuses it instead of it being skipped.
  return fs::exists(fs::symlink_status(path, ec));
}

// A key file: a regular file of at most 64 KiB, not a link, owned by the
// user, no group or other permissions; its line breaks removed.
std::string read_private_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the final path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw core::OSError(std::string(std::strerror(errno)) + ": '" + path + "'");
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks run on the open descriptor, so they describe the very file that is read. mode & 077
  // must be zero: 0600 and 0400 pass, 0640 fails.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > 65536)
    throw core::PermissionError("refused key file '" + path +
                                "': not a private regular file of at most 64 KiB");
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw core::OSError(std::string(std::strerror(errno)) + ": '" + path + "'");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is checked again while reading, since the file can grow after fstat.
    if (text.size() > 65536) throw core::PermissionError("refused key file '" + path + "'");
  }
  // The whole text must be valid UTF-8 before its line breaks are dropped.
  if (!is_utf8(text))
    throw core::UnicodeDecodeError("'utf-8' codec can't decode the key file '" + path + "'");
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  forget(text);
  return out;
}

// Written to a new 0600 file beside path and renamed over it: a planted
// link is replaced, never followed.
void write_private_file(const std::string& path, const std::string& contents) {
  const fs::path p(path);
  // A bare file name gets folder ".", so the temporary is made in the current directory, beside
  // the target.
  const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::string temporary = (folder / (p.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the XXXXXX suffix and creates a new file, so an existing entry with that name
  // is never opened.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw core::OSError(std::string(std::strerror(errno)) + ": '" + path + "'");
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // fsync and close are written before "&& ok" so they run even after a failed write, and the
  // descriptor is always closed.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // rename swaps the new file in for path in one step. An entry already at path, a link included,
  // is replaced.
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return;
  // errno is saved because unlink can change it before the exception is built.
  const int saved = errno;
  ::unlink(temporary.c_str());
  throw core::OSError(std::string(std::strerror(saved)) + ": '" + path + "'");
}

std::string home_folder() {
  // HOME takes precedence over the password database. An empty HOME yields an empty folder, and
  // HOMEKEYFN then becomes the bare KEYFN.
  if (const char* home = std::getenv("HOME"); home != nullptr) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  throw core::KeyError("the home folder cannot be determined");
}

// The rpcport of a start reply: an integer 1 to 65535, as a number or as
// decimal text.
std::int64_t rpcport_of(const Value& reply) {
  const Value* v = reply.is_dict() ? reply.get(Value("rpcport")) : nullptr;
  std::optional<std::int64_t> port;
  // Integers count, booleans do not.
  if (v != nullptr && v->is_int() && !v->is_bool()) port = v->as_int();
  // Only 1 to 5 decimal digits are accepted, so stoll cannot overflow. "8080" becomes 8080,
  // "99999" then fails the range check, and "+80" or " 80" are refused.
  if (v != nullptr && v->is_str() && !v->as_str().empty() && v->as_str().size() <= 5 &&
      v->as_str().find_first_not_of("0123456789") == std::string::npos)
    port = std::stoll(v->as_str());
  if (!port || *port < 1 || *port > 65535)
    throw core::KeyError("the start reply lacks rpcport (an integer 1 to 65535)");
  return *port;
}

}  // namespace

const std::string& HOMEKEYFN() {
  // Computed once, on the first call. Without a home folder it falls back to the bare KEYFN, the
  // same path as the local key file.
  static const std::string path = [] {
    try {
      return (fs::path(home_folder()) / KEYFN).string();
    } catch (const std::exception&) {
      return std::string(KEYFN);
    }
  }();
  return path;
}

namespace {
std::pair<std::string, std::string>& demo_account() {
  // Starts from the configure-time macros. set_demo_account replaces it for the rest of the
  // process, and the references returned by the accessors then show the new values.
  static std::pair<std::string, std::string> account{ORV_STOCK_DEMO_USER, ORV_STOCK_DEMO_USER_MD5};
  return account;
}
}  // namespace

const std::string& STOCK_DEMO_USER() { return demo_account().first; }

const std::string& STOCK_DEMO_USER_MD5() { return demo_account().second; }

void set_demo_account(std::string email, std::string password_md5) {
  demo_account() = {std::move(email), std::move(password_md5)};
}

std::string md5_hex(const std::string& text) {
  return core::digest_hex(core::DigestKind::MD5, text);
}

double passwd_strength(const std::string& utf8) {
  std::vector<std::uint32_t> codes;
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    std::size_t n = core::detail::decode_utf8(utf8, i, cp, true);
    // A byte that does not decode is taken alone as its byte value instead of failing.
    if (n == 0) {
      cp = static_cast<unsigned char>(utf8[i]);
      n = 1;
    }
    codes.push_back(cp);
    i += n;
  }
  double codinglen = 0.0;
  // With fewer than two code points there are no neighbouring pairs, and the score is 0.
  if (codes.size() < 2) return 0.0;
  for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
    const double d = std::fabs(static_cast<double>(codes[i]) - static_cast<double>(codes[i + 1]));
    // Each neighbouring pair adds log2(|difference| + 1). A difference of 63 adds 6.
    codinglen += std::log(d + 1) / std::log(2.0);
  }
  // The sum is scaled so that 6 bits per pair is 100. For "ab": difference 1 gives log2(2) = 1,
  // and 100 / 6 gives a score of about 16.7.
  const double r = (codinglen * 100.0) / static_cast<double>(6 * (codes.size() - 1));
  // The code points are zeroed before the vector releases them.
  std::fill(codes.begin(), codes.end(), 0);
  return r;
}

bool check_passwd_complexity(const std::string& password) {
  constexpr int MINLENGTH = 10;
  constexpr int MINSTRENGTH = 51;
  std::size_t length = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++length;
  if (length < static_cast<std::size_t>(MINLENGTH)) {
    log::report("Minimum password length must be " + std::to_string(MINLENGTH) + " characters.", 0);
    return false;
  }
  // Strength is computed only for passwords that pass the length check. Both failures report
  // through log::report and return false.
  const double strength = passwd_strength(password);
  if (strength < MINSTRENGTH) {
    log::report("Minimum password strength is " + std::to_string(MINSTRENGTH) + "%. Yours is " +
                    core::py_repr(strength) + "%",
                0);
    return false;
  }
  return true;
}

// ---- the client ----

Gauzix::Gauzix(std::string server, std::optional<std::int64_t> port)
    : server_(std::move(server)), port_(port) {
  // url_ is built here. keylogin and autologin rebuild it after changing server_ or port_.
  rebuild_url();
}

void Gauzix::set_version_source(std::function<std::string()> source) {
  version_source() = std::move(source);
}

void Gauzix::set_timing(CloudTiming timing) { timing_state() = std::move(timing); }

const CloudTiming& Gauzix::timing() { return timing_state(); }

void Gauzix::rebuild_url() { url_ = "https://" + server_ + port_suffix(port_) + VERSION; }

std::string Gauzix::user_url(const std::string& operation) const {
  // userid_ is inserted unescaped. Both readers restrict it to one plain path segment, so it
  // cannot add path segments.
  return url_ + "/users/" + userid_ + "/" + operation;
}

https::Headers Gauzix::token_header() const { return {{"token", token_}}; }

std::string Gauzix::get_user_hash() {
  std::string component = fs::path(home_folder()).filename().string();
  // A home path ending in "/" has an empty filename, so the parent's name is used instead.
  // "/home/user/" gives "user".
  if (component.empty()) component = fs::path(home_folder()).parent_path().filename().string();
  const std::size_t dot = component.rfind('.');
  // One extension is stripped: "a.b.c" becomes "a.b". Names with a leading dot, as ".x", or a
  // trailing dot, as "x.", are kept whole.
  if (dot != std::string::npos && dot != 0 && dot + 1 != component.size())
    component = component.substr(0, dot);
  std::string result;
  if (component.empty()) {
    result = "unknown";
  } else if (!is_utf8(component)) {
    logger().warning("UnicodeError hashing " + core::escape_invalid_utf8(component));
    result = "UnicodeError";
  } else {
    // The first 10 hexadecimal digits of the component's MD5.
    result = md5_hex(component).substr(0, 10);
  }
  logger().debug("__get_user_hash() -> " + result);
  return result;
}

std::optional<std::string> Gauzix::get_command() {
  std::vector<std::string> words;
  for (const Value& w : log::get_command())
    if (w.is_str()) words.push_back(w.as_str());
  auto has = [&](std::initializer_list<const char*> any) {
    for (const std::string& w : words)
      for (const char* a : any)
        if (w == a) return true;
    return false;
  };
  // The checks run in priority order: a command line holding both "login" and "-cleanonly" reports
  // "login". With -f but none of NN, DT or RF, nothing is reported, and the ping then drops the
  // empty Command header.
  if (has({"login", "LOGIN"})) return "login";
  if (has({"logout", "LOGOUT"})) return "logout";
  if (has({"chpasswd", "CHPASSWD"})) return "chpasswd";
  if (has({"wipe", "WIPE"})) return "wipe";
  if (has({"-measureonly"})) return "measure";
  if (has({"-cleanonly"})) return "clean";
  if (has({"-f", "-forcemodel"})) {
    if (has({"NN"})) return "build_NN";
    if (has({"DT"})) return "build_DT";
    if (has({"RF"})) return "build_RF";
    return std::nullopt;
  }
  return "build_RF";
}

https::Headers Gauzix::get_csv_specs() {
  const Value meter = log::get_session_value("datameter");
  // Only a truthy object counts. A missing counter is sent as "0", and a missing file size as
  // "None".
  if (!meter.truthy() || !meter.is_dict()) {
    logger().debug("session datameter not found.");
    return {};
  }
  https::Headers specs;
  for (const char* key : {"instances", "attributes", "classes"}) {
    const Value* v = meter.get(Value(key));
    specs.push_back({key, v == nullptr ? "0" : whole_text(*v)});
  }
  const Value size = log::get_session_value("filesize_in_mb");
  specs.push_back({"file-size-MB", size.is_none() ? "None" : whole_text(size)});
  core::Dict shown;
  for (const https::Header& h : specs) shown.set(Value(h.name), Value(h.value));
  logger().debug("session datameter " + core::json_dumps(Value(std::move(shown))));
  return specs;
}

https::Headers Gauzix::prepare_server_ping_payload(const https::Headers& seed_headers) const {
  const Value* errors = log::get_session().find(Value("errors"));
  // Base headers come first, then the CSV specs, then the caller's seed headers, each overriding
  // by name, so the seeds win. Headers with empty values, such as Token before any sign-in, are
  // removed last.
  https::Headers h = {
      {"Token", token_},
      {"User-Hash", get_user_hash()},
      {"Userid", userid_},
      {"Loggedin", loggedin_ ? "YES" : "NO"},
      {"Qmx-Distro", "---"},
      {"Qmx-Version", version_source() ? version_source()() : "unknown-unidentified"},
      {"Timestamp", timestamp()},
      {"Command", get_command().value_or("")},
      {"Error-Count", errors == nullptr ? "0" : whole_text(*errors)},
  };
  for (const https::Header& s : get_csv_specs()) set_header(h, s.name, s.value);
  for (const https::Header& s : seed_headers) set_header(h, s.name, s.value);
  std::erase_if(h, [](const https::Header& e) { return e.value.empty(); });
  return h;
}

void Gauzix::server_ping(const https::Headers& payload, const std::string& server,
                         std::optional<std::int64_t> port) {
  std::string seed_text;
  // Only the header names are logged, never their values, which can include the token.
  for (const https::Header& h : payload) seed_text += (seed_text.empty() ? "" : ", ") + h.name;
  logger().debug("Gauzix.server_ping(" + server + " {" + seed_text + "})");
  try {
    const https::Headers headers = prepare_server_ping_payload(payload);
    // The ping goes to the server and port passed in, not to url_.
    const std::string url = "https://" + server + port_suffix(port) + VERSION + "/ping";
    logger().debug("Gauzix.server_ping() url " + url);
    const https::Response r = https::get(url, headers, quick_options());
    if (r.status == 200)
      logger().debug("Gauzix.server_ping(): " + std::to_string(r.status));
    else
      logger().error("Gauzix.server_ping(): " + std::to_string(r.status) + " error response code");
  } catch (const std::exception& e) {
    // A failure inside the request is only logged as a warning; the ping never raises it.
    log::warning(row_prefix(e) + " with exception " + e.what(), std::current_exception());
  }
}

void Gauzix::open_html_report(const https::Headers& report_payload, const std::string& server,
                              std::int64_t port) {
  try {
    https::Headers seed = {{"activity", "html_report"}};
    for (const https::Header& h : report_payload) set_header(seed, h.name, h.value);
    const https::Headers headers = prepare_server_ping_payload(seed);
    // Unlike the ping, the port is always written into the URL.
    const std::string url =
        "https://" + server + ":" + std::to_string(port) + VERSION + "/htmlreport";
    const https::Response r = https::get(url, headers, quick_options());
    if (r.status == 200)
      logger().debug("Gauzix.open_html_report(): " + std::to_string(r.status));
    else
      logger().error("Gauzix.open_html_report(): " + std::to_string(r.status) +
                     " error response code");
  } catch (const std::exception& e) {
    log::warning(row_prefix(e) + " with exception " + e.what(), std::current_exception());
  }
}

// ---- sign-in ----

std::pair<long, std::optional<Value>> Gauzix::server_login_with_token(const std::string&) {
  const std::string status = "000";
  const std::string login_url = url_ + "/login";
  try {
    // The token travels as the Token header taken from token_, so token_ must be set first, as
    // keylogin does before verifytoken.
    const https::Headers headers = prepare_server_ping_payload({{"activity", "token_login"}});
    const https::Response r = https::get(login_url, headers, quick_options());
    // Any HTTP status returns normally, with the parsed body or nullopt. Only a request that
    // throws raises, as one of three ConnectionError texts.
    return {r.status, json_or_none(r.body)};
  } catch (const std::exception& e) {
    const std::string tail = " " + status + " " + login_url + " with exception " + e.what();
    log::warning(row_prefix(e) + tail, std::current_exception());
    switch (row_of(e)) {
      case https::Failure::Timeout:
        throw core::ConnectionError("Gauzix login(): HTTPError or Timeout failed login connection" +
                                    tail);
      case https::Failure::TooManyRedirects:
        throw core::ConnectionError("Gauzix login(): HTTP TooManyRedirects accessing server" +
                                    tail);
      case https::Failure::Connection:
        break;
    }
    throw core::ConnectionError("Gauzix login(): Network connection error accessing server" + tail);
  }
}

void Gauzix::verifytoken(const std::string& token) {
  const auto [code, reply] = server_login_with_token(token);
  // The reply is unpacked first, so a 2xx body updates the fields before the code is judged. A 400
  // raises AuthenticationError, which login passes on to its caller.
  unpack_login_response(code, reply);
  if (code == 200) {
    logger().debug("token login response 200");
    loggedin_ = true;
    return;
  }
  if (code == 529) {
    logger().warning("too many users " + std::to_string(code) + " response");
    throw core::ConnectionError("Too many users using cloud service. Try again later.");
  }
  if (code == 400) throw AuthenticationError("Authentication error with token");
  throw core::ConnectionError("Gauzix login(): Could not access server wth code " +
                              std::to_string(code) + " " + url_);
}

std::vector<std::string> Gauzix::calculate_autologin_tuple() const {
  const char* override_words = std::getenv("QMXLOGIN");
  // With QMXLOGIN unset or empty, the demo account and the current server are used.
  if (override_words == nullptr || *override_words == '\0')
    return {STOCK_DEMO_USER(), STOCK_DEMO_USER_MD5(), server_};
  std::vector<std::string> parts(1);
  const std::string text = override_words;
  // Splits on spaces, with a run of spaces counting as one: "a  b c" gives three parts. A leading
  // space gives an empty first part (" a b" gives "", "a", "b"), and a trailing space gives an
  // empty last part.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ') {
      parts.back() += text[i];
    } else if (i == 0 || text[i - 1] != ' ') {
      parts.emplace_back();
    }
  }
  return parts;
}

std::pair<long, std::optional<Value>> Gauzix::server_login_with_email(const std::string& email,
                                                                      const std::string& md5) {
  logger().debug("Gauzix.__server_login_with_email()");
  try {
    const https::Headers headers =
        prepare_server_ping_payload({{"login", email}, {"hash", md5}, {"activity", "email_login"}});
    const https::Response r = https::get(url_ + "/login", headers, quick_options());
    logger().debug("Gauzix.login(): " + std::to_string(r.status));
    return {r.status, json_or_none(r.body)};
  } catch (const std::exception& e) {
    log::warning(row_prefix(e) + " with exception " + e.what(), std::current_exception());
    const std::string tail = url_ + " Error:" + e.what();
    switch (row_of(e)) {
      case https::Failure::Timeout:
        throw core::ConnectionError("Gauzix login(): HTTP error or Timeout accessing server " +
                                    tail);
      case https::Failure::TooManyRedirects:
        throw core::ConnectionError("Gauzix login(): HTTP TooManyRedirects accessing server " +
                                    tail);
      case https::Failure::Connection:
        break;
    }
    throw core::ConnectionError("Gauzix login(): Network connection error accessing server " +
                                tail);
  }
}

void Gauzix::take_reply_fields(const Value& reply) {
  // All fields are checked before any member changes, so a rejected reply leaves token_, userid_
  // and key_ as they were. Absent fields keep their old values.
  SignInReply fields = read_sign_in_reply(reply);
  if (fields.token) token_ = std::move(*fields.token);
  if (fields.userid) userid_ = std::move(*fields.userid);
  if (fields.key) key_ = std::move(*fields.key);
}

void Gauzix::unpack_login_response(long code, const std::optional<Value>& response) {
  // A code outside 2xx is only logged, with token and key masked. Nothing changes and nothing is
  // raised.
  if (code < 200 || code >= 300) {
    logger().debug("unpack login response error " + masked(response));
    return;
  }
  // A 2xx reply must be an object holding a userid field, or it raises ValueError.
  if (!response || !response->is_dict() || response->get(Value("userid")) == nullptr)
    throw core::ValueError("the sign-in reply holds no user id");
  const Value& userid = (*response)[Value("userid")];
  logger().debug("unpack login successful response userid=" +
                 (userid.is_str() ? core::escape_invalid_utf8(userid.as_str()) : std::string("?")));
  take_reply_fields(*response);
  loggedin_ = true;
  // The key files are written only when a key is known. key_ may also hold a key from an earlier
  // reply.
  if (!key_.empty()) write_key_file(key_);
}

void Gauzix::unpack_response(long code, const std::optional<Value>& response) {
  logger().debug("unpack response " + masked(response));
  if (code < 200 || code >= 300 || !response || !response->is_dict()) return;
  take_reply_fields(*response);
}

void Gauzix::write_key_file(const std::string& keyfile_contents) {
  int failed = 0;
  // Each of the two paths is tried. A single failure is logged at INFO level, and only a failure
  // of both warns.
  for (const auto& [path, line] :
       {std::pair<std::string, const char*>{KEYFN, "writing local key file"},
        std::pair<std::string, const char*>{HOMEKEYFN(), "writing home key file"}}) {
    try {
      write_private_file(path, keyfile_contents);
      logger().debug(line);
    } catch (const std::exception&) {
      logger().log(log::Level::INFO, "Could not save file " + path, std::current_exception());
      ++failed;
    }
  }
  if (failed == 2)
    log::warning(
        "Can not write key file to neither local dir nor home dir. Please check your directory "
        "file permissions.");
}

void Gauzix::remove_key_file() {
  logger().debug("Gauzix.__remove_key_file()");
  std::string note;
  for (const std::string& path : {std::string(KEYFN), HOMEKEYFN()}) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    // A missing entry is not an error. Any other status error warns and moves to the next path.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warning("error removing quandrivel key file " + path);
      continue;
    }
    if (!fs::exists(st)) continue;
    // The entry checked by symlink_status is removed, so a link is deleted itself, not its target.
    if (!fs::remove(path, ec) || ec) {
      log::warning("error removing quandrivel key file " + path);
      continue;
    }
    // Grows once per removed file: one removal gives "User logged out.", two give "User logged
    // out..".
    note = note.empty() ? "User logged out." : note + ".";
  }
  if (!note.empty()) log::note(note);
}

void Gauzix::logout() { remove_key_file(); }

std::string Gauzix::autologin() {
  std::vector<std::string> credentials = calculate_autologin_tuple();
  struct ForgetAll {
    std::vector<std::string>& v;
    ~ForgetAll() {
      for (std::string& s : v) forget(s);
    }
  } forget_all{credentials};
  if (credentials.size() != 3)
    throw core::ValueError("QMXLOGIN must hold an e-mail address, a password digest and a server");
  if (!host_name(credentials[2])) throw core::ValueError("QMXLOGIN names no valid server");
  // The third QMXLOGIN word becomes the server. port_ is kept.
  server_ = credentials[2];
  rebuild_url();  // the credentials go to the server they name
  const auto [code, reply] = server_login_with_email(credentials[0], credentials[1]);
  unpack_login_response(code, reply);
  // Returns key_, which can be empty when the reply carried no key or the sign-in failed.
  // read_key_file passes it on as the key text.
  return key_;
}

std::string Gauzix::read_key_file(bool disable_demo) {
  logger().debug("Gauzix.__read_key_file()");
  try {
    const char* override_words = std::getenv("QMXLOGIN");
    // QMXLOGIN wins over both key files unless disable_demo is set.
    if (override_words != nullptr && *override_words != '\0' && !disable_demo) return autologin();
    if (entry_exists(KEYFN)) {
      std::string key = read_private_file(KEYFN);
      logger().debug("read LOCAL key file");
      return key;
    }
    if (entry_exists(HOMEKEYFN())) {
      std::string key = read_private_file(HOMEKEYFN());
      logger().debug("read HOME key file");
      return key;
    }
    // The demo account is used only when one is configured and disable_demo is off.
    if (!disable_demo && !STOCK_DEMO_USER().empty()) {
      logger().debug("auto login demo user");
      return autologin();
    }
    logger().debug("forcing user to login");
    return "";
  } catch (const core::OSError&) {
    logger().log(log::Level::ERROR, "error opening/reading key file", std::current_exception());
    return "";
  }
}

void Gauzix::keylogin(const std::string& key_contents) {
  try {
    // Any parse or check failure deletes the key files and raises AuthenticationError.
    StoredKey key = read_key_string(key_contents);
    userid_ = std::move(key.userid);
    token_ = std::move(key.token);
    if (key.server) server_ = std::move(*key.server);
    if (key.port) port_ = key.port;
  } catch (const std::exception&) {
    // The error's text is not attached: it could quote the key.
    log::warning("The stored sign-in key cannot be read.");
    log::warning("Sign in again with the LOGIN command to fetch a new key.");
    remove_key_file();
    throw AuthenticationError("the stored sign-in key cannot be read");
  }
  // Rebuilt after the key may have changed server_ and port_, so verifytoken asks the key's
  // server.
  rebuild_url();
  // Checked after parsing, so an unreadable key is still removed even when no HTTPS library is
  // present.
  if (!https::available()) {
    log::critical(55, "Problem: Login required but necessary library not found.");
    log::warning("Please install libcurl (Debian package libcurl4) to sign in.");
    throw core::RuntimeError("");
  }
  verifytoken(token_);
}

std::string Gauzix::prompt_user_email() {
  std::cout << "Please login on " << server_ << std::endl;
  for (;;) {
    std::cout << "Orvellan user email: " << std::flush;
    std::string answer = core::read_line();
    // Repeats the prompt until the answer is not empty.
    if (!answer.empty()) return answer;
  }
}

std::string Gauzix::prompt_user_password() {
  for (;;) {
    std::string answer = core::read_hidden_line("Password: ");
    Forget forget_answer{answer};
    // Only the MD5 hex leaves this method. Forget wipes the typed answer on every pass and on
    // return.
    if (!answer.empty()) return md5_hex(answer);
  }
}

bool Gauzix::login(std::optional<std::string> user_email, std::optional<std::string> user_pswd,
                   bool disable_demo) {
  // A local copy is taken and the caller's optional is wiped at once. The copy is wiped on every
  // exit.
  std::string password = user_pswd.value_or("");
  Forget forget_password{password};
  if (user_pswd) forget(*user_pswd);
  try {
    const std::string key = read_key_file(disable_demo);
    // keylogin raises AuthenticationError for a bad key or a 400 answer, and it is rethrown below.
    // Any other error is logged, and login returns false.
    if (!key.empty()) keylogin(key);
    if (loggedin_) return true;
    const std::string email =
        user_email && !user_email->empty() ? *user_email : prompt_user_email();
    // A given password is hashed here. Otherwise the prompt already returns the digest.
    std::string digest = !password.empty() ? md5_hex(password) : prompt_user_password();
    Forget forget_digest{digest};
    forget(password);
    const auto [code, reply] = server_login_with_email(email, digest);
    unpack_login_response(code, reply);
    logger().debug(std::string("login() returns ") + (loggedin_ ? "True" : "False"));
    return loggedin_;
  } catch (const AuthenticationError&) {
    throw;
  } catch (const std::exception& e) {
    logger().log(log::Level::ERROR, std::string("login error ") + e.what(),
                 std::current_exception());
    return false;
  }
}

// ---- the session's requests ----

bool Gauzix::change_passwd() {
  // Needs a prior sign-in; otherwise nothing is asked or sent.
  if (!loggedin_) return false;
  for (const char* line :
       {"Orvellan Quandrivel(tm) account change password.",
        "Note: Orvellan does not believe in providing password generation rules as they make "
        "cracking easier.",
        "Instead, we rely on measuring the complexity of a new password. A good password is "
        "complex but easy to remember.",
        "For example, good passwords are the beginning letters of the words of an imaginary "
        "sentence as described here:",
        "https://docs.orvellan.example/passwords",
        "Try to vary upper and lower case and also add special characters or numbers.",
        "The minimum password length is 10 characters.", ""})
    std::cout << line << "\n";
  std::cout << std::flush;
  std::string old_password = core::read_hidden_line("Enter old password: ");
  Forget forget_old{old_password};
  // The old password is hashed once. Its plain text is kept only to compare with the new one.
  std::string oldmd5 = md5_hex(old_password);
  Forget forget_oldmd5{oldmd5};
  std::string newmd5;
  Forget forget_newmd5{newmd5};
  for (;;) {
    std::string candidate = core::read_hidden_line("New password: ");
    Forget forget_candidate{candidate};
    // A new password equal to the old one is refused before the complexity check runs.
    if (candidate == old_password) {
      std::cout << "New password is identical to old one. Please try again." << std::endl;
      continue;
    }
    if (!check_passwd_complexity(candidate)) {
      std::cout << "Please try again." << std::endl;
      continue;
    }
    newmd5 = md5_hex(candidate);
    std::string confirmation = core::read_hidden_line("Confirm password: ");
    Forget forget_confirmation{confirmation};
    // A mismatched confirmation repeats the whole new-password prompt, complexity check included.
    if (confirmation == candidate) break;
    std::cout << "Given passwords do not match. Please try again." << std::endl;
  }
  long code = 0;
  try {
    https::Options o;
    o.limits = timing().quick;
    const https::Response r =
        https::get(url_ + "/login", {{"token", token_}, {"oldmd5", oldmd5}, {"newmd5", newmd5}}, o);
    core::json_loads(r.body);  // a body that is not JSON fails the change
    code = r.status;
    logger().debug("Gauzix.change_password(): <" + std::to_string(code) + ">");
    if (code == 200) {
      std::cout << "Password changed." << std::endl;
      log::note("Password changed.");
    } else if (code == 400) {
      const char* text = "Old password provided did not match database. Did not change anything.";
      std::cout << text << std::endl;
      log::warning(text);
    }
  } catch (const std::exception& e) {
    log::warning(std::string("Connection error ") + e.what(), std::current_exception());
    throw core::ConnectionError("change_password Could not access server " + url_);
  }
  // Codes other than 200 and 400 print nothing. Only 200 returns true.
  return code == 200;
}

bool Gauzix::terminate() {
  try {
    // Both 200 and 400 count as terminated and clear loggedin_. Other codes return false, and a
    // request that throws becomes ConnectionError.
    const https::Response r = https::get(user_url("terminate"), token_header(), per_user_options());
    logger().debug("Gauzix.terminate(): <" + std::to_string(r.status) + ">");
    if (r.status == 200) {
      loggedin_ = false;
      log::note("Terminate command was sent and success was reported back");
      return true;
    }
    if (r.status == 400) {
      loggedin_ = false;
      log::note("Terminate command was sent.");
      return true;
    }
    log::warning("Terminate command failed.");
    return false;
  } catch (const std::exception& e) {
    log::warning(std::string("could not access server ") + e.what());
    throw core::ConnectionError("Gauzix terminate(): Could not access server " + url_);
  }
}

bool Gauzix::startrpc() {
  if (!loggedin_) return false;
  try {
    https::Response r = https::get(user_url("startrpc"), token_header(), per_user_options());
    logger().debug("Gauzix.startrpc(): <" + std::to_string(r.status) + ">");
    if (r.status == 529) {
      std::cout << "Too many users using cloud service. Putting request into queue..."
                << std::flush;
      std::int64_t pause = 1;
      // The wait starts at 1 second and doubles after each answer that is not 200, up to 64: 1, 2,
      // 4 … 64, 64. Any status other than 529 ends the loop.
      while (r.status == 529) {
        // A configured timing().pause replaces the real wait. Otherwise the sleep can be
        // interrupted, and check_interrupt may throw.
        if (timing().pause) {
          timing().pause(std::chrono::seconds(pause));
        } else {
          core::interruptible_sleep(std::chrono::seconds(pause));
          core::check_interrupt();
        }
        r = https::get(user_url("startrpc"), token_header(), per_user_options());
        if (r.status == 200) {
          std::cout << "my turn!" << std::endl;
        } else {
          std::cout << "." << std::flush;
          pause = std::min<std::int64_t>(pause * 2, 64);
        }
      }
      // Fails when standard output could not take the queue messages. Like every error in this
      // block, it becomes a ConnectionError below.
      if (!std::cout) throw core::OSError("cannot write to standard output");
    }
    if (r.status != 200) return false;
    // rpcport_of raises KeyError for a missing or out-of-range port, and that also becomes a
    // ConnectionError.
    rpcport_ = rpcport_of(core::json_loads(r.body));
    return true;
  } catch (const std::exception& e) {
    log::warning(std::string("startrpc exception ") + e.what(), std::current_exception());
    throw core::ConnectionError("startrpc could not access server " + url_);
  }
}

std::int64_t Gauzix::getRPCport() {
  // A port is asked for only once; -1 means none is known, and it is also returned when startrpc
  // fails.
  if (rpcport_ != -1) return rpcport_;
  return startrpc() ? rpcport_ : -1;
}

bool Gauzix::wipe() {
  // There is no handler here: a request failure propagates as https::get raises it. A status other
  // than 200 becomes ConnectionError.
  const https::Response r = https::get(user_url("wipe"), token_header(), per_user_options());
  logger().debug("Gauzix.wipe(): <" + std::to_string(r.status) + ">");
  if (r.status == 200) return true;
  throw core::ConnectionError("Gauzix.wipe(): failed. Error code=" + std::to_string(r.status));
}

void Gauzix::download(const std::string& remotefname, const std::string& localfname) {
  // Without a local name, the safe base name of the remote name is used, and an empty result is
  // refused.
  const std::string target = localfname.empty() ? safe_base_name(remotefname) : localfname;
  if (target.empty()) throw core::OSError("no local name for " + remotefname);
  const https::Response r =
      https::download(user_url("download") + "?file=" + https::escape(remotefname), token_header(),
                      target, per_user_options());
  logger().debug("Gauzix.download(): <" + std::to_string(r.status) + ">");
  if (r.status == 200) return;
  log::warning("download " + remotefname + " failed with code " + std::to_string(r.status));
  throw core::ConnectionError("Gauzix.download(): failed with HTTP error code " +
                              std::to_string(r.status));
}

namespace {
// The CRC text the job directory reports; nothing when it has no such file.
std::optional<std::string> remote_crc32_answer(const std::string& url,
                                               const https::Headers& token) {
  const https::Response r = https::get(url, token, per_user_options());
  logger().debug("Gauzix.crc32(): <" + std::to_string(r.status) + ">");
  // 404 means the job directory has no such file. Any other status except 200 raises.
  if (r.status == 404) return std::nullopt;
  if (r.status != 200)
    throw core::ConnectionError("Gauzix.crc32(): connection failed with code: " +
                                std::to_string(r.status));
  const Value reply = core::json_loads(r.body);
  return reply[Value("crc32")].as_str();
}

// The open local file, closed whatever the outcome.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> open_for_reading(const std::string& fname) {
  std::error_code ec;
  // Existence is checked before the directory test, so a missing file and a directory raise
  // different errors. A failed fopen is reported with its errno text.
  if (!fs::exists(fname, ec))
    throw core::FileNotFoundError("[Errno 2] No such file or directory: '" + fname + "'");
  if (fs::is_directory(fname, ec))
    throw core::OSError("[Errno 21] Is a directory: '" + fname + "'");
  std::FILE* f = std::fopen(fname.c_str(), "rb");
  if (f == nullptr)
    throw core::PermissionError(std::string("[Errno ") + std::to_string(errno) + "] " +
                                std::strerror(errno) + ": '" + fname + "'");
  return {f, &std::fclose};
}
}  // namespace

std::string Gauzix::remote_crc32(const std::string& remotefname) {
  // A file the service does not hold reports "00000000".
  return remote_crc32_answer(user_url("crc32") + "?file=" + https::escape(remotefname),
                             token_header())
      .value_or("00000000");
}

bool Gauzix::exists(const std::string& fname, const std::string& dirname) {
  std::error_code ec;
  if (!fs::is_regular_file(fname, ec)) {
    logger().debug("Gauzix.exists(): local file " + fname + " not found");
    return false;
  }
  const std::string local = file_crc32(fname);
  // Opened only to raise its errors for a missing, directory or unreadable file. The handle is
  // closed at once.
  open_for_reading(fname);
  const std::string remote = dirname.empty() ? base_name(fname) : dirname + "/" + base_name(fname);
  const std::optional<std::string> answer =
      remote_crc32_answer(user_url("crc32") + "?file=" + https::escape(remote), token_header());
  // True only when the service holds the file and its CRC text equals the local one exactly.
  return answer && *answer == local;
}

bool Gauzix::upload(const std::string& fname, const std::string& dirname) {
  return upload_named(fname, dirname, base_name(fname));
}

bool Gauzix::upload_as(const std::string& fname, const std::string& job_name) {
  return upload_named(fname, "", job_name);
}

bool Gauzix::upload_named(const std::string& fname, const std::string& dirname,
                          const std::string& remote_base) {
  const std::string local = file_crc32(fname);
  // The CRC is taken before the open. The file stays open until post_file has sent it, and the
  // unique_ptr closes it on every exit.
  const auto file = open_for_reading(fname);
  std::string url = user_url("upload");
  if (!dirname.empty()) url += "?dirname=" + https::escape(dirname);
  const std::string remote = dirname.empty() ? remote_base : dirname + "/" + remote_base;
  // Skipped only when the job directory holds a file with the same CRC: an
  // empty local file still goes when the service has none.
  const std::optional<std::string> answer =
      remote_crc32_answer(user_url("crc32") + "?file=" + https::escape(remote), token_header());
  if (answer && *answer == local) {
    logger().warning("Gauzix.upload(): " + remote_base + " already on server");
    return false;
  }
  const https::Response r =
      https::post_file(url, token_header(), "file", remote_base, file.get(), per_user_options());
  logger().debug("Gauzix.upload(): <" + std::to_string(r.status) + ">");
  if (r.status == 200) return true;
  throw core::ConnectionError("Gauzix.upload(): failed with HTTP error code " +
                              std::to_string(r.status));
}

}  // namespace orvellan::quandrivel
