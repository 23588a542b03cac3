/*
 * Wraps libcurl, loaded at run time with dlopen, as a small HTTP client. Each request goes from
 * exchange to perform to configure: configure sets every option afresh on a reused easy handle,
 * perform runs the transfer and sends a GET or HEAD once more when its reused connection broke
 * off, and exchange follows redirects itself when only same-origin https redirects are allowed.
 * The on_header and on_body callbacks collect a reply into a Sink: its headers and a size-bounded
 * body, or for a download a 200 body written straight into a file made by create_beside. Session
 * keeps one easy handle across calls so connections are kept; the free functions build a new
 * Session for each call.
 */
#include "quandrivel/https.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/signals.hpp"

namespace fs = std::filesystem;

namespace orvellan::quandrivel::https {
namespace {

// The kind name handed to core::OSError; Failure::Connection falls through to "ConnectionError".
const char* kind_name(Failure f) {
  switch (f) {
    case Failure::Timeout:
      return "Timeout";
    case Failure::TooManyRedirects:
      return "TooManyRedirects";
    case Failure::Connection:
      break;
  }
  return "ConnectionError";
}

// Header lines and URL parts are ASCII; only letter case is folded.
std::string folded(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A header line's part without the blanks and the line end around it.
std::string unpadded(std::string_view s) {
  const std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  // E.g. the part after the colon of "Content-Type:  text/csv\r\n" becomes "text/csv".
  return std::string(s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1));
}

// libcurl and the libraries it pulls in are opened on first use. The names
// are the ABI that <curl/curl.h> describes.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_data_cb)(curl_mimepart*, curl_off_t, curl_read_callback, curl_seek_callback,
                           curl_free_callback, void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
};

struct Loaded {
  std::optional<CurlApi> api;
  std::string error;
};

const Loaded& loaded() {
  // A function-local static, built once even with several threads; a failed load is cached too, so
  // later calls report the same error without trying again.
  static const Loaded result = [] {
    Loaded l;
    // RTLD_NOW resolves every symbol at once, and RTLD_LOCAL keeps libcurl's symbols out of the
    // global namespace.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      l.error = std::string("cannot load the HTTP client: ") + ::dlerror();
      return l;
    }
    CurlApi a{};
    bool complete = true;
    auto find = [&](auto& function, const char* name) {
      void* found = ::dlsym(library, name);
      if (found == nullptr) {
        // Only the first missing symbol is named in the error.
        if (complete) l.error = std::string("the HTTP client has no ") + name;
        complete = false;
        return;
      }
      // The found address is cast to the exact pointer type of the field being filled.
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(found);
    };
    find(a.global_init, "curl_global_init");
    find(a.easy_init, "curl_easy_init");
    find(a.easy_cleanup, "curl_easy_cleanup");
    find(a.easy_reset, "curl_easy_reset");
    find(a.easy_setopt, "curl_easy_setopt");
    find(a.easy_perform, "curl_easy_perform");
    find(a.easy_getinfo, "curl_easy_getinfo");
    find(a.easy_strerror, "curl_easy_strerror");
    find(a.easy_escape, "curl_easy_escape");
    find(a.free, "curl_free");
    find(a.slist_append, "curl_slist_append");
    find(a.slist_free_all, "curl_slist_free_all");
    find(a.mime_init, "curl_mime_init");
    find(a.mime_free, "curl_mime_free");
    find(a.mime_addpart, "curl_mime_addpart");
    find(a.mime_name, "curl_mime_name");
    find(a.mime_filename, "curl_mime_filename");
    find(a.mime_data_cb, "curl_mime_data_cb");
    find(a.url, "curl_url");
    find(a.url_cleanup, "curl_url_cleanup");
    find(a.url_set, "curl_url_set");
    find(a.url_get, "curl_url_get");
    if (!complete) return l;
    // curl_global_init runs once, inside the one-time initialisation, before any handle exists.
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      l.error = "cannot start the HTTP client";
      return l;
    }
    l.api = a;
    return l;
  }();
  return result;
}

const CurlApi& curl() {
  const Loaded& l = loaded();
  // Every request made while libcurl is missing or incomplete fails here as a connection failure
  // carrying the stored load error.
  if (!l.api) throw RequestFailed(Failure::Connection, l.error);
  return *l.api;
}

CURL* new_easy() {
  CURL* h = curl().easy_init();
  if (h == nullptr) throw RequestFailed(Failure::Connection, "cannot start the HTTP client");
  return h;
}

// What one request lends the handle; the handle's options are cleared when
// it ends, so nothing of the request outlives it but the connection.
struct Request {
  CURL* h;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = "";
  explicit Request(CURL* handle) : h(handle) {}
  // The handle is reset before the header list and mime are freed, so it never points at freed
  // memory.
  ~Request() {
    curl().easy_reset(h);
    if (mime != nullptr) curl().mime_free(mime);
    if (headers != nullptr) curl().slist_free_all(headers);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// scheme://host:port of an absolute URL, the port made explicit; empty when
// the URL does not parse.
std::string origin_of(const std::string& url) {
  const CurlApi& c = curl();
  CURLU* u = c.url();
  if (u == nullptr) return {};
  std::string origin;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = folded(scheme) + "://" + folded(host) + ":" + port;
    // curl_free accepts null, so parts that were not fetched can be freed alike.
    c.free(scheme);
    c.free(host);
    c.free(port);
  }
  c.url_cleanup(u);
  return origin;
}

bool token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A name must be a non-empty run of token characters; values must pass header_value_allowed. The
// check runs before anything is sent.
void check_header(const Header& h) {
  bool name_ok = !h.name.empty();
  for (unsigned char c : h.name) name_ok = name_ok && token_char(c);
  if (!name_ok) throw RequestFailed(Failure::Connection, "refused to send a malformed header name");
  if (!header_value_allowed(h.value))
    throw RequestFailed(Failure::Connection, "refused to send header " + h.name +
                                                 ": its value holds a control character");
}

// What one transfer collects.
struct Sink {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool too_long = false;
  Headers headers;
  // A download: the 200 body goes to the open file instead of body.
  int fd = -1;
  bool write_failed = false;
  std::optional<bool> status_is_200;

  // Empty again, before the request is sent (again).
  void restart() {
    body.clear();
    too_long = false;
    headers.clear();
    status_is_200.reset();
    // For a download the file is emptied and rewound, so a resent request does not append to the
    // bytes of the failed attempt.
    if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0))
      throw core::OSError("cannot write the downloaded file");
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string line(data, size * n);
  // A status line also starts each hop of a redirect that libcurl follows itself, so only the last
  // reply's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    s->headers.clear();  // a new reply (after 1xx)
    s->status_is_200.reset();
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      s->headers.push_back({unpadded(line.substr(0, colon)), unpadded(line.substr(colon + 1))});
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t bytes = size * n;
  // The status is read once per reply, on its first body chunk; status_is_200 is cleared by each
  // new status line.
  if (s->fd >= 0 && !s->status_is_200) {
    long code = 0;
    curl().easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &code);
    s->status_is_200 = code == 200;
  }
  if (s->fd >= 0 && *s->status_is_200) {
    size_t done = 0;
    while (done < bytes) {
      ssize_t w = ::write(s->fd, data + done, bytes - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->write_failed = true;
        return 0;  // ends the transfer
      }
      done += static_cast<size_t>(w);
    }
    return bytes;
  }
  // Returning fewer bytes than libcurl passed aborts the transfer; perform then reports the
  // oversize body.
  if (s->body.size() + bytes > s->max_body) {
    s->too_long = true;
    return 0;
  }
  s->body.append(data, bytes);
  return bytes;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; only the main thread
  // reacts to a pending interrupt.
  return core::on_main_thread() && core::interrupt_pending() ? 1 : 0;
}

// The trust rule: OpenSSL's variables, when set, name the trusted
// authorities; libcurl's bundle otherwise.
void set_trust(CURL* h) {
  const CurlApi& c = curl();
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    c.easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    c.easy_setopt(h, CURLOPT_CAPATH, dir);
  // Peer and host-name verification are always on, and TLS 1.2 is the lowest version accepted.
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

enum class Method { Get, Head, Post };

struct Body {
  const std::string* text = nullptr;
  std::string content_type;
  std::string field, file_name;
  std::FILE* file = nullptr;
  curl_off_t file_start = 0;
};

size_t read_file(char* buffer, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t got = std::fread(buffer, 1, size * n, b->file);
  if (got == 0 && std::ferror(b->file)) return CURL_READFUNC_ABORT;
  return got;
}

int seek_file(void* user, curl_off_t offset, int origin) {
  auto* b = static_cast<Body*>(user);
  // Offsets from libcurl count from the start of the part; e.g. with file_start 200, SEEK_SET 0
  // seeks the file to byte 200.
  if (origin == SEEK_SET) offset += b->file_start;
  return ::fseeko(b->file, offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

struct Outcome {
  long status = 0;
  std::string redirect_url;  // the Location a 3xx reply names, made absolute
  std::string final_url;
};

// Every option of one request, set afresh on a handle that keeps only its
// connections and caches from earlier requests.
void configure(Request& request, const std::string& url, Method method, const Headers& headers,
               Body* body, const Options& options, Sink& sink) {
  const CurlApi& c = curl();
  CURL* h = request.h;
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, request.errbuf);
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  // The same list bounds the first URL and any redirect target, so a URL with another scheme
  // fails.
  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Without this libcurl returns 3xx replies as they are, and exchange decides what to do with
  // them.
  if (options.redirects == Redirects::Any) {
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  }
  set_trust(h);
  // Keeps libcurl from using signals for its timeouts.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.limits.connect.count()));
  // A transfer slower than 1 byte per second for limits.stall seconds is aborted as timed out;
  // e.g. with a stall of 30, half a minute without data ends it.
  c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.stall.count()));
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  for (const Header& hd : headers) {
    // "Name;" is libcurl's form of a header sent with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    curl_slist* grown = c.slist_append(request.headers, line.c_str());
    if (grown == nullptr) throw RequestFailed(Failure::Connection, "out of memory for headers");
    request.headers = grown;
  }
  // Only a text body gets this Content-Type line; a file body's multipart type is set by libcurl
  // itself.
  if (method == Method::Post && body->text != nullptr) {
    const std::string line = "Content-Type: " + body->content_type;
    curl_slist* grown = c.slist_append(request.headers, line.c_str());
    if (grown == nullptr) throw RequestFailed(Failure::Connection, "out of memory for headers");
    request.headers = grown;
  }
  if (request.headers != nullptr) c.easy_setopt(h, CURLOPT_HTTPHEADER, request.headers);
  if (method == Method::Head) c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method == Method::Post) {
    if (body->text != nullptr) {
      // libcurl does not copy POSTFIELDS, so the caller's body string must outlive the transfer;
      // it lives across exchange.
      c.easy_setopt(h, CURLOPT_POSTFIELDS, body->text->data());
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->text->size()));
    } else {
      // The part's size is what remains after the file's current position; e.g. a 1000-byte file
      // read up to byte 200 sends 800 bytes.
      struct stat st {};
      if (::fstat(::fileno(body->file), &st) != 0)
        throw core::OSError("cannot read the file to send");
      body->file_start = ::ftello(body->file);
      if (body->file_start < 0) body->file_start = 0;
      request.mime = c.mime_init(h);
      curl_mimepart* part = c.mime_addpart(request.mime);
      c.mime_name(part, body->field.c_str());
      c.mime_filename(part, body->file_name.c_str());
      c.mime_data_cb(part, static_cast<curl_off_t>(st.st_size) - body->file_start, read_file,
                     seek_file, nullptr, body);
      c.easy_setopt(h, CURLOPT_MIMEPOST, request.mime);
    }
  }
}

// The failures of a connection that went away under the request.
bool broke_off(CURLcode rc) {
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
         rc == CURLE_PARTIAL_FILE;
}

// One request/reply exchange on h, no redirect followed by libcurl itself
// unless the caller allows any. A GET or HEAD whose kept connection broke
// off is sent once more on a new one.
Outcome perform(CURL* h, const std::string& url, Method method, const Headers& headers, Body* body,
                const Options& options, Sink& sink) {
  const CurlApi& c = curl();
  // A POST is never resent, because the server may already have acted on it.
  const bool safe_to_repeat = method != Method::Post;
  for (int attempt = 0;; ++attempt) {
    // A new Request for each attempt, so its destructor clears the options and frees the lists of
    // the attempt before.
    Request request(h);
    configure(request, url, method, headers, body, options, sink);
    if (attempt > 0) c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    sink.handle = h;
    const CURLcode rc = c.easy_perform(h);
    sink.handle = nullptr;
    // An abort from on_progress lets core::check_interrupt act on the pending interrupt before any
    // error text is built.
    if (rc == CURLE_ABORTED_BY_CALLBACK) core::check_interrupt();
    if (rc == CURLE_OK) {
      Outcome o;
      c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &o.status);
      char* where = nullptr;
      if (c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where != nullptr)
        o.redirect_url = where;
      where = nullptr;
      if (c.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where != nullptr)
        o.final_url = where;
      return o;
    }
    if (sink.write_failed) throw core::OSError("cannot write the downloaded file");
    if (sink.too_long)
      throw RequestFailed(Failure::Connection,
                          "reply body longer than " + std::to_string(options.max_body) + " bytes");
    long opened = 0;
    c.easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
    // NUM_CONNECTS 0 means the attempt ran on a kept connection; only then, only once and only for
    // GET or HEAD, it is sent again on a new connection.
    if (attempt == 0 && safe_to_repeat && broke_off(rc) && opened == 0) {
      sink.restart();
      continue;
    }
    // libcurl's detailed error buffer is preferred over the generic text for the code.
    std::string text = request.errbuf[0] != '\0' ? request.errbuf : c.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_HTTP_RETURNED_ERROR)
      throw RequestFailed(Failure::Timeout, text);
    if (rc == CURLE_TOO_MANY_REDIRECTS) throw RequestFailed(Failure::TooManyRedirects, text);
    throw RequestFailed(Failure::Connection, text);
  }
}

Response exchange(CURL* h, const std::string& start_url, Method method, const Headers& headers,
                  Body* body, const Options& options, int fd = -1) {
  // Every header is checked before the first request, so a malformed one sends nothing.
  for (const Header& hd : headers) check_header(hd);
  std::string url = start_url;
  for (int redirects = 0;; ++redirects) {
    Sink sink;
    sink.max_body = options.max_body;
    sink.fd = fd;
    sink.restart();
    // A file body is rewound to its start position for each redirect hop.
    if (body != nullptr && body->file != nullptr && redirects > 0)
      ::fseeko(body->file, body->file_start, SEEK_SET);
    const Outcome o = perform(h, url, method, headers, body, options, sink);
    const bool is_redirect = o.status >= 300 && o.status < 400 && !o.redirect_url.empty();
    if (options.redirects == Redirects::SameOrigin && is_redirect) {
      if (origin_of(o.redirect_url).empty() || origin_of(o.redirect_url) != origin_of(url) ||
          o.redirect_url.rfind("https:", 0) != 0)
        throw RequestFailed(Failure::Connection,
                            "refused to follow a redirect away from " + origin_of(url));
      // kMaxRedirects hops are followed; a redirect beyond them fails.
      if (redirects >= kMaxRedirects)
        throw RequestFailed(Failure::TooManyRedirects,
                            "Exceeded " + std::to_string(kMaxRedirects) + " redirects.");
      url = o.redirect_url;
      continue;
    }
    Response r;
    r.status = o.status;
    r.body = std::move(sink.body);
    r.headers = std::move(sink.headers);
    // The effective URL from libcurl is used when known, else the last URL asked.
    r.url = o.final_url.empty() ? url : o.final_url;
    return r;
  }
}

// A new file beside target, created exclusively with the usual mode (the
// umask applies), named so that a crash leaves a recognisable leftover.
std::pair<int, std::string> create_beside(const std::string& target) {
  // The process id and an atomic serial make names differ across processes and across threads of
  // one process.
  static std::atomic<unsigned> serial{0};
  const fs::path p(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        (p.parent_path() / ("." + p.filename().string() + ".part" + std::to_string(::getpid()) +
                            "." + std::to_string(serial++)))
            .string();
    // O_EXCL makes creation fail rather than reuse an existing file; only EEXIST leads to a new
    // name, for at most 100 names.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, name};
    if (errno != EEXIST) break;
  }
  throw core::OSError("cannot write " + target);
}

}  // namespace

RequestFailed::RequestFailed(Failure failure, const std::string& message)
    : core::OSError(kind_name(failure), message), failure_(failure) {}

// Compared without letter case; the first match wins, and an absent header reads as an empty
// string.
std::string Response::header(const std::string& name) const {
  const std::string wanted = folded(name);
  for (const Header& h : headers)
    if (folded(h.name) == wanted) return h.value;
  return {};
}

// Tab is the only control character allowed; a CR or LF would end the header line early.
bool header_value_allowed(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool available() { return loaded().api.has_value(); }

// The easy handle is created on first use and kept until the Session ends, so later requests can
// reuse its connections.
struct Session::Handle {
  CURL* easy = nullptr;
  Handle() = default;
  ~Handle() {
    if (easy != nullptr) curl().easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() {
    if (easy == nullptr) easy = new_easy();
    return easy;
  }
};

Session::Session() : handle_(std::make_unique<Handle>()) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Response Session::get(const std::string& url, const Headers& headers, const Options& options) {
  return exchange(handle_->get(), url, Method::Get, headers, nullptr, options);
}

Response Session::head(const std::string& url, const Headers& headers, const Options& options) {
  return exchange(handle_->get(), url, Method::Head, headers, nullptr, options);
}

Response Session::post(const std::string& url, const Headers& headers, const std::string& body,
                       const std::string& content_type, const Options& options) {
  Body b;
  b.text = &body;
  b.content_type = content_type;
  return exchange(handle_->get(), url, Method::Post, headers, &b, options);
}

Response Session::post_file(const std::string& url, const Headers& headers,
                            const std::string& field, const std::string& file_name, std::FILE* file,
                            const Options& options) {
  Body b;
  b.field = field;
  b.file_name = file_name;
  b.file = file;
  return exchange(handle_->get(), url, Method::Post, headers, &b, options);
}

Response Session::download(const std::string& url, const Headers& headers,
                           const std::string& target, const Options& options) {
  if (target.empty()) throw core::OSError("no file named to save " + url + " to");
  CURL* h = handle_->get();  // a missing client fails before anything is created
  auto [fd, temporary] = create_beside(target);
  std::error_code ec;
  try {
    // The file descriptor goes into the Sink, so a 200 body is written to the temporary file while
    // any other reply's body is kept in memory within max_body.
    Response r = exchange(h, url, Method::Get, headers, nullptr, options, fd);
    const bool complete = r.status == 200;
    // A failed close matters only for a complete download, whose file is about to be kept.
    if (::close(fd) != 0 && complete) {
      fd = -1;
      throw core::OSError("cannot write " + target);
    }
    fd = -1;
    // For a non-200 reply the temporary is removed and the reply is returned, with its body, for
    // the caller to judge.
    if (!complete) {
      fs::remove(temporary, ec);
      return r;
    }
    fs::rename(temporary, target, ec);
    if (ec) throw core::OSError("cannot write " + target + ": " + ec.message());
    return r;
  } catch (...) {
    // Any failure closes and removes the temporary file, so target is never left half-written.
    if (fd >= 0) ::close(fd);
    fs::remove(temporary, ec);
    throw;
  }
}

// A new Session for every call, so nothing is reused between calls.
Response get(const std::string& url, const Headers& headers, const Options& options) {
  return Session().get(url, headers, options);
}

Response head(const std::string& url, const Headers& headers, const Options& options) {
  return Session().head(url, headers, options);
}

Response post(const std::string& url, const Headers& headers, const std::string& body,
              const std::string& content_type, const Options& options) {
  return Session().post(url, headers, body, content_type, options);
}

Response post_file(const std::string& url, const Headers& headers, const std::string& field,
                   const std::string& file_name, std::FILE* file, const Options& options) {
  return Session().post_file(url, headers, field, file_name, file, options);
}

Response download(const std::string& url, const Headers& headers, const std::string& target,
                  const Options& options) {
  return Session().download(url, headers, target, options);
}

std::string escape(const std::string& value) {
  // A temporary handle serves only the escape call and is cleaned up before the result is checked.
  CURL* h = new_easy();
  char* out = curl().easy_escape(h, value.data(), static_cast<int>(value.size()));
  curl().easy_cleanup(h);
  if (out == nullptr) throw RequestFailed(Failure::Connection, "cannot encode a query value");
  std::string text(out);
  curl().free(out);
  return text;
}

}  // namespace orvellan::quandrivel::https
