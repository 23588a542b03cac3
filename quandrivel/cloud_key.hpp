// The two readers of what the cloud service hands the client: the stored
// sign-in key string and the sign-in reply. Both read data only and check
// every field before the client takes it: the user id enters per-user paths
// unencoded, the token and key are sent as header values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/value.hpp"

namespace orvellan::quandrivel {

// One plain path segment: not empty, not "." or "..", no blank, control
// character, "/", "\\", "?", "#" or "%".
bool plain_path_segment(const std::string& s);
// Letters, digits, "." and "-", 1 to 253 characters.
bool host_name(const std::string& s);
// Padded base64 of the standard alphabet, nothing else.
std::string strict_base64_decode(const std::string& text);

struct StoredKey {
  std::string userid;
  std::string token;
  std::optional<std::string> server;
  std::optional<std::int64_t> port;
};

// A key string: base64 of a JSON object with the text fields "userid" (a
// plain path segment) and "token" (not empty, a sendable header value),
// optionally "server" (a host name) and "port" (an integer 1 to 65535).
// Anything else raises a PyError whose text never quotes the key.
StoredKey read_key_string(const std::string& key_contents);

struct SignInReply {
  std::optional<std::string> userid, token, key;
};

// The fields of a sign-in reply (a JSON object): those present must be
// text, the user id a plain path segment, the token and key sendable header
// values; ValueError otherwise. A reply that is no object holds none.
SignInReply read_sign_in_reply(const core::Value& reply);

}  // namespace orvellan::quandrivel
