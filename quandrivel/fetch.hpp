// Fetching of input tables: http/https downloads (libcurl, certificates
// verified, redirects only to http/https) and gzip unpacking (zlib) with a
// bound on the unpacked size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvellan::quandrivel {

// Largest unpacked size accepted by gunzip_file unless told otherwise.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{64} << 30;

// The file name a response announces: the filename parameter of
// Content-Disposition (RFC 2231 filename* preferred), else the name
// parameter of Content-Type; nothing when neither announces one.
std::optional<std::string> announced_file_name(const std::string& content_disposition,
                                               const std::string& content_type);

// Reduces a name to a safe base name: the part after the last "/" (or "\"),
// leading dots and control characters removed. Empty when nothing is left.
std::string safe_base_name(const std::string& name);

// HEAD request for url; returns the safe download name (announced, else the
// url's last "/" segment). Throws core::OSError "URL cannot be opened: "
// + url when the request fails or the scheme is not http/https.
std::string probe_url(const std::string& url);

// GET url into localfile (written under a temporary name, then renamed).
void download_url(const std::string& url, const std::string& localfile);

// Unpacks the gzip file src into dst (temporary name, then renamed); errors
// for data that is not gzip, is truncated or unpacks beyond max_bytes.
void gunzip_file(const std::string& src, const std::string& dst,
                 std::uint64_t max_bytes = kMaxUnpackedBytes);

}  // namespace orvellan::quandrivel
