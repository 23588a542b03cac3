#include "quandrivel/fetch.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace orvellan::quandrivel {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of parameter `key` in a header value such as
// `attachment; filename="a.csv"`; RFC 2231 `key*=charset''value` decoded.
std::optional<std::string> header_param(const std::string& value, const std::string& key) {
  std::optional<std::string> plain, extended;
  std::size_t pos = value.find(';');
  while (pos != std::string::npos) {
    std::size_t start = pos + 1;
    std::size_t eq = value.find('=', start);
    if (eq == std::string::npos) break;
    std::string name = lower(trim(value.substr(start, eq - start)));
    std::size_t vstart = eq + 1;
    while (vstart < value.size() && value[vstart] == ' ') ++vstart;
    std::string v;
    std::size_t next;
    if (vstart < value.size() && value[vstart] == '"') {
      std::size_t i = vstart + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      next = value.find(';', i);
    } else {
      next = value.find(';', vstart);
      v = trim(value.substr(vstart, next == std::string::npos ? std::string::npos : next - vstart));
    }
    if (name == key) plain = trim(v);
    if (name == key + "*") {
      std::size_t q = v.find("''");
      extended = trim(percent_decode(q == std::string::npos ? v : v.substr(q + 2)));
    }
    pos = next;
  }
  if (extended) return extended;
  return plain;
}

// libcurl and the thirty libraries it pulls in are opened on the first URL,
// so that runs on local files never load them. The name is the ABI that
// <curl/curl.h> describes.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
};

const CurlApi& curl() {
  static const CurlApi api = [] {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
      throw core::OSError(std::string("cannot load the HTTP client: ") + ::dlerror());
    auto find = [library](auto& function, const char* name) {
      void* found = ::dlsym(library, name);
      if (found == nullptr) throw core::OSError(std::string("the HTTP client has no ") + name);
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(found);
    };
    CurlApi a{};
    find(a.global_init, "curl_global_init");
    find(a.easy_init, "curl_easy_init");
    find(a.easy_cleanup, "curl_easy_cleanup");
    find(a.easy_setopt, "curl_easy_setopt");
    find(a.easy_perform, "curl_easy_perform");
    find(a.easy_strerror, "curl_easy_strerror");
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

struct Curl {
  CURL* h;
  Curl() {
    h = curl().easy_init();
    if (h == nullptr) throw core::OSError("cannot start the HTTP client");
  }
  ~Curl() { curl().easy_cleanup(h); }
};

void common_options(CURL* h, const std::string& url) {
  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
}

struct Headers {
  std::string disposition, type;
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Headers*>(user);
  std::string line(data, size * n);
  std::size_t colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) *h = Headers{};  // a new response after a redirect
  if (colon != std::string::npos) {
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-disposition") h->disposition = value;
    if (name == "content-type") h->type = value;
  }
  return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(user)) * size;
}

std::string temp_beside(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".part" + std::to_string(::getpid())))
      .string();
}

}  // namespace

std::optional<std::string> announced_file_name(const std::string& content_disposition,
                                               const std::string& content_type) {
  if (auto v = header_param(content_disposition, "filename")) return v;
  if (auto v = header_param(content_type, "name")) return v;
  return std::nullopt;
}

std::string safe_base_name(const std::string& name) {
  std::size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  std::string out;
  for (char c : base)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  std::size_t dots = 0;
  while (dots < out.size() && out[dots] == '.') ++dots;
  return out.substr(dots);
}

std::string probe_url(const std::string& url) {
  Curl c;
  Headers headers;
  common_options(c.h, url);
  curl().easy_setopt(c.h, CURLOPT_NOBODY, 1L);
  curl().easy_setopt(c.h, CURLOPT_HEADERFUNCTION, header_cb);
  curl().easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
  if (curl().easy_perform(c.h) != CURLE_OK) throw core::OSError("URL cannot be opened: " + url);
  std::optional<std::string> announced = announced_file_name(headers.disposition, headers.type);
  std::string name = announced ? *announced : url.substr(url.rfind('/') + 1);
  return safe_base_name(name);
}

void download_url(const std::string& url, const std::string& localfile) {
  if (localfile.empty()) throw core::OSError("URL " + url + " names no file to save");
  const std::string tmp = temp_beside(localfile);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) throw core::OSError("cannot write " + localfile);
  Curl c;
  common_options(c.h, url);
  curl().easy_setopt(c.h, CURLOPT_WRITEFUNCTION, write_cb);
  curl().easy_setopt(c.h, CURLOPT_WRITEDATA, f);
  CURLcode rc = curl().easy_perform(c.h);
  bool ok = std::fclose(f) == 0 && rc == CURLE_OK;
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    throw core::OSError(std::string("download of ") + url + " failed: " + curl().easy_strerror(rc));
  }
  fs::rename(tmp, localfile, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw core::OSError("cannot write " + localfile);
  }
}

void gunzip_file(const std::string& src, const std::string& dst, std::uint64_t max_bytes) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) throw core::FileNotFoundError("No such file: " + src);
  const std::string tmp = temp_beside(dst);
  std::FILE* out = std::fopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    throw core::OSError("cannot write " + dst);
  }
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);
  std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
  std::uint64_t total = 0;
  std::string fault;
  int zrc = Z_OK;
  bool any_input = false;
  while (fault.empty()) {
    std::size_t n = std::fread(ibuf.data(), 1, ibuf.size(), in);
    if (n == 0) break;
    any_input = true;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && fault.empty()) {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      zrc = inflate(&zs, Z_NO_FLUSH);
      if (zrc != Z_OK && zrc != Z_STREAM_END) {
        fault = "Not a gzipped file (" + src + ")";
        break;
      }
      std::size_t produced = obuf.size() - zs.avail_out;
      total += produced;
      if (total > max_bytes)
        fault = "unpacked size of " + src + " exceeds the limit";
      else if (std::fwrite(obuf.data(), 1, produced, out) != produced)
        fault = "cannot write " + dst;
      if (zrc == Z_STREAM_END) {
        // A concatenated member may follow.
        if (zs.avail_in > 0)
          inflateReset(&zs);
        else
          break;
      }
    }
  }
  if (fault.empty() && (!any_input || zrc != Z_STREAM_END))
    fault = "Compressed file ended before the end-of-stream marker was reached";
  inflateEnd(&zs);
  std::fclose(in);
  std::error_code ec;
  if (std::fclose(out) != 0 && fault.empty()) fault = "cannot write " + dst;
  if (!fault.empty()) {
    fs::remove(tmp, ec);
    throw core::OSError(fault);
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw core::OSError("cannot write " + dst);
  }
}

}  // namespace orvellan::quandrivel
