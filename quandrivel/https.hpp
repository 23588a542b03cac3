// The one HTTPS client of the program (libcurl, opened on first use so that
// runs that send nothing never load it).
//
// Every request verifies the peer and the host name against the trust
// store: the file named by SSL_CERT_FILE and the folder named by
// SSL_CERT_DIR when set (OpenSSL's convention; Debian's libcurl ignores the
// variables), else libcurl's own bundle. Nothing turns verification off.
// TLS 1.2 or later, https only unless a caller allows plain http.
//
// Redirects are followed only as the caller says: none (the 3xx reply is the
// answer), within the same https origin (scheme, host and port; the custom
// headers never reach another host), or anywhere (no secrets sent).
//
// A header whose name is not a token or whose value holds a control
// character is refused before anything is sent.
//
// Failures are RequestFailed, in three rows: a time-out (or an HTTP error
// where a caller asks for them), too many redirects, and every other failure
// (refused, name lookup, certificate, bad URL, refused redirect or header).
// A Ctrl-C during a transfer on the main thread ends it with
// core::KeyboardInterrupt (or the installed interrupt handler).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace orvellan::quandrivel::https {

enum class Failure { Timeout, TooManyRedirects, Connection };

// Kind names "Timeout", "TooManyRedirects" and "ConnectionError".
class RequestFailed : public core::OSError {
 public:
  RequestFailed(Failure failure, const std::string& message);
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

struct Header {
  std::string name;
  std::string value;  // sent even when empty
};
using Headers = std::vector<Header>;

enum class Redirects { None, SameOrigin, Any };

// Connect: longest wait for the connection (TLS included). Stall: longest
// stretch without a byte received or sent; there is no overall limit, so a
// transfer that keeps moving is never cut off.
struct Limits {
  std::chrono::seconds connect;
  std::chrono::seconds stall;
};
inline constexpr Limits kQuickLimits{std::chrono::seconds(5), std::chrono::seconds(5)};
inline constexpr Limits kTransferLimits{std::chrono::seconds(30), std::chrono::seconds(300)};

inline constexpr int kMaxRedirects = 10;

struct Options {
  Limits limits = kTransferLimits;
  Redirects redirects = Redirects::None;
  bool allow_plain_http = false;
  // Largest reply body held in memory; a longer one fails the request.
  std::size_t max_body = std::size_t{64} << 20;
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;  // of the final reply, in order
  std::string url;  // where the final reply came from
  // The first header of that name (any letter case); "" when absent.
  std::string header(const std::string& name) const;
};

// Each of these makes its own connection, closed once the reply is in.
Response get(const std::string& url, const Headers& headers = {}, const Options& options = {});
// A HEAD request; the body stays empty.
Response head(const std::string& url, const Headers& headers = {}, const Options& options = {});
// A POST of body with the given Content-Type.
Response post(const std::string& url, const Headers& headers, const std::string& body,
              const std::string& content_type, const Options& options = {});
// A multipart/form-data POST of one file part (field name, file name),
// streamed from the open file from its current position to its end.
Response post_file(const std::string& url, const Headers& headers, const std::string& field,
                   const std::string& file_name, std::FILE* file, const Options& options = {});
// A GET whose reply body goes to target: written to a new temporary file
// beside it and renamed over it only after a complete reply with status
// 200, so a failed, refused or interrupted transfer leaves target as it was.
// Any other status comes back with its body (bounded) and target untouched.
// A target that cannot be written is a core::OSError.
Response download(const std::string& url, const Headers& headers, const std::string& target,
                  const Options& options = {});

// A run of requests over kept connections: one libcurl handle whose
// connections and TLS sessions stay open between calls (TCP keep-alive on),
// so a second request to the same server skips the connect and the
// handshake. Each call follows the same rules as the free functions above,
// with its own Options: a connection is kept for reuse only by a later call
// with the same trust store and scheme, and the peer is checked on every new
// connection.
//
// A kept connection that the server has closed is replaced within the call:
// libcurl connects afresh, and sends again, when the request drew nothing at
// all from the reused connection (the server never took it, so this holds
// for a POST too). When a reply breaks off on a reused connection, a GET or
// HEAD is sent once more on a new connection; a POST is not, since the
// server may have acted on it: that failure is the caller's.
//
// The handle is made on the first request (a missing HTTP client fails
// there, as a free function would). One thread at a time.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  Response get(const std::string& url, const Headers& headers = {}, const Options& options = {});
  Response head(const std::string& url, const Headers& headers = {}, const Options& options = {});
  Response post(const std::string& url, const Headers& headers, const std::string& body,
                const std::string& content_type, const Options& options = {});
  Response post_file(const std::string& url, const Headers& headers, const std::string& field,
                     const std::string& file_name, std::FILE* file, const Options& options = {});
  Response download(const std::string& url, const Headers& headers, const std::string& target,
                    const Options& options = {});

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Percent-encoding of a query value (every byte but A-Z a-z 0-9 - . _ ~).
std::string escape(const std::string& value);

// Whether the HTTPS client can be loaded (loads it on first call).
bool available();

// Whether a header value may be sent: no control character (tab allowed).
bool header_value_allowed(const std::string& value);

}  // namespace orvellan::quandrivel::https
