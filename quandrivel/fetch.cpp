/*
 * Brings input tables in from URLs and gzip files. probe_url asks the server with a HEAD request
 * for the file name it announces, falling back to the URL's last segment, and reduces that name
 * with safe_base_name. download_url then fetches the body to a local name through the https client
 * and treats any status but 200 as failure. gunzip_file streams a compressed file through zlib
 * into a temporary file beside the destination, and renames it into place only after the whole
 * stream has decoded within the size bound; on failure the temporary is removed and dst is not
 * renamed over.
 */
#include "quandrivel/fetch.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/errors.hpp"
#include "quandrivel/https.hpp"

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

// "%xx" with two hex digits becomes one byte; anything else, including a lone '%', is copied as it
// stands. For example "b%20c" becomes "b c".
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
  // plain collects key=..., extended collects key*=...; a repeated parameter keeps its last value,
  // and extended wins whenever it was seen.
  std::optional<std::string> plain, extended;
  // Parameters are looked for only after the first ';', so the leading token (e.g. "attachment")
  // is never read as a parameter.
  std::size_t pos = value.find(';');
  while (pos != std::string::npos) {
    std::size_t start = pos + 1;
    std::size_t eq = value.find('=', start);
    // A segment without '=' ends the scan, so parameters after it are not read.
    if (eq == std::string::npos) break;
    std::string name = lower(trim(value.substr(start, eq - start)));
    std::size_t vstart = eq + 1;
    while (vstart < value.size() && value[vstart] == ' ') ++vstart;
    std::string v;
    std::size_t next;
    // In a quoted value a backslash takes the next character literally, and the next ';' is
    // searched from the closing quote, so a ';' inside quotes does not split the value.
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
      // The charset and language before "''" are dropped; e.g. UTF-8''b%20c.csv yields "b c.csv".
      std::size_t q = v.find("''");
      extended = trim(percent_decode(q == std::string::npos ? v : v.substr(q + 2)));
    }
    pos = next;
  }
  if (extended) return extended;
  return plain;
}

// URL inputs: http or https, redirects anywhere (nothing secret is sent),
// an HTTP error status a failure; the trust rule is the client's own.
https::Options url_input_options() {
  https::Options o;
  o.allow_plain_http = true;
  o.redirects = https::Redirects::Any;
  return o;
}

// Temporary name in dst's own directory, so the final rename stays on one file system; e.g.
// "/d/t.csv" in process 42 gives "/d/.t.csv.part42".
std::string temp_beside(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".part" + std::to_string(::getpid())))
      .string();
}

}  // namespace

std::optional<std::string> announced_file_name(const std::string& content_disposition,
                                               const std::string& content_type) {
  // Content-Disposition is asked first; Content-Type's name parameter is used only when it
  // announces nothing.
  if (auto v = header_param(content_disposition, "filename")) return v;
  if (auto v = header_param(content_type, "name")) return v;
  return std::nullopt;
}

// E.g. "../..\\.hidden\x01.csv" keeps ".hidden\x01.csv" after the last backslash, loses the
// control byte, then the leading dot: "hidden.csv".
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
  https::Response r;
  try {
    r = https::head(url, {}, url_input_options());
  } catch (const https::RequestFailed&) {
    throw core::OSError("URL cannot be opened: " + url);
  }
  // The HEAD exchange follows redirects inside libcurl, so this status is the last reply's.
  if (r.status >= 400) throw core::OSError("URL cannot be opened: " + url);
  std::optional<std::string> announced =
      announced_file_name(r.header("Content-Disposition"), r.header("Content-Type"));
  // rfind returning npos plus one is zero, so a URL without '/' is taken whole; a URL ending in
  // '/' yields an empty name, which download_url refuses.
  std::string name = announced ? *announced : url.substr(url.rfind('/') + 1);
  return safe_base_name(name);
}

void download_url(const std::string& url, const std::string& localfile) {
  if (localfile.empty()) throw core::OSError("URL " + url + " names no file to save");
  https::Response r;
  try {
    r = https::download(url, {}, localfile, url_input_options());
  } catch (const https::RequestFailed& e) {
    throw core::OSError(std::string("download of ") + url + " failed: " + e.what());
  }
  // For a non-200 reply https::download has already removed its temporary file, so no partial file
  // is left at localfile.
  if (r.status != 200)
    throw core::OSError("download of " + url + " failed: HTTP status " + std::to_string(r.status));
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
  // Window bits 15 plus 32 make zlib detect a gzip or zlib header by itself.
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
      // The total is checked before writing, so the chunk that crosses max_bytes is never written.
      if (total > max_bytes)
        fault = "unpacked size of " + src + " exceeds the limit";
      else if (std::fwrite(obuf.data(), 1, produced, out) != produced)
        fault = "cannot write " + dst;
      // After one gzip member ends, leftover input is treated as the next member; the outer loop
      // keeps reading either way.
      if (zrc == Z_STREAM_END) {
        // A concatenated member may follow.
        if (zs.avail_in > 0)
          inflateReset(&zs);
        else
          break;
      }
    }
  }
  // Empty input, or input that stops before a member's end, is reported as truncated.
  if (fault.empty() && (!any_input || zrc != Z_STREAM_END))
    fault = "Compressed file ended before the end-of-stream marker was reached";
  inflateEnd(&zs);
  std::fclose(in);
  std::error_code ec;
  // fclose can report a failure of buffered writes, so its result decides success too.
  if (std::fclose(out) != 0 && fault.empty()) fault = "cannot write " + dst;
  if (!fault.empty()) {
    fs::remove(tmp, ec);
    throw core::OSError(fault);
  }
  // Only a fully decoded stream replaces dst; a failed rename removes the temporary as well.
  fs::rename(tmp, dst, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw core::OSError("cannot write " + dst);
  }
}

}  // namespace orvellan::quandrivel
