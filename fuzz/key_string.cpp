// The stored sign-in key reader: any text either reads or raises an error
// of its kind; a key read holds only fields the client may use, and the key
// written back from them reads as the same fields.
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "quandrivel/cloud_key.hpp"
#include "quandrivel/https.hpp"

using namespace orvellan;

namespace {

// Standard base64 with '=' padding. The round trip below wraps the JSON of the fields in it before
// handing them to read_key_string.
std::string base64(const std::string& s) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // Up to three bytes are packed into the top 24 bits of v, and each group of three gives four
    // characters. For example, "ab" gives "YWI=".
    std::uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // A group short of bytes ends in '=' for each missing byte, so the output length is always a
    // multiple of four.
    out += i + 1 < s.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  quandrivel::StoredKey key;
  try {
    key = quandrivel::read_key_string(std::string(fuzz::as_text(data, size)));
  } catch (const core::PyError&) {
    return 0;
  }
  // Each check must hold for every key the reader accepts; a failed require ends the run.
  fuzz::require(quandrivel::plain_path_segment(key.userid), "the user id is one path segment");
  fuzz::require(!key.token.empty() && quandrivel::https::header_value_allowed(key.token),
                "the token can be sent as a header");
  fuzz::require(!key.server || quandrivel::host_name(*key.server), "the server is a host name");
  fuzz::require(!key.port || (*key.port >= 1 && *key.port <= 65535), "the port is a port");

  // Only fields that were read are written, so an absent server or port must stay absent after
  // reading back.
  core::Dict fields;
  fields.set(core::Value("userid"), core::Value(key.userid));
  fields.set(core::Value("token"), core::Value(key.token));
  if (key.server) fields.set(core::Value("server"), core::Value(*key.server));
  if (key.port) fields.set(core::Value("port"), core::Value(*key.port));
  const quandrivel::StoredKey again =
      quandrivel::read_key_string(base64(core::json_dumps(core::Value(std::move(fields)))));
  fuzz::require(again.userid == key.userid && again.token == key.token &&
                    again.server == key.server && again.port == key.port,
                "a key written from the fields reads back as them");
  return 0;
}
