// Message digests of the crypto library (MD5, SHA-1, SHA-256) and its
// constant-time comparison. The library is opened on first use
// (libcrypto, core::SharedLibrary): loading and relocating it was a large part of
// the start of a run, which now overlaps it with the interpreter probes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvellan::core {

enum class DigestKind { MD5, SHA1, SHA256 };

// The digest's bytes. RuntimeError when the crypto library cannot be opened
// or the digest fails.
std::string digest_bytes(DigestKind kind, std::string_view data);
// The same as lower-case hexadecimal digits.
std::string digest_hex(DigestKind kind, std::string_view data);
// Whether the size bytes at a and b are equal, in a time that does not
// depend on where they differ.
bool equal_in_constant_time(const void* a, const void* b, std::size_t size);
// Overwrites memory that held a secret (explicit_bzero: the compiler keeps it).
void cleanse(void* data, std::size_t size);
// Opens the crypto library now, with the set-up its first digest would do
// (its configuration file and providers); false (and no error) when it cannot
// be opened, which the first digest then reports.
bool open_crypto_library();

}  // namespace orvellan::core
