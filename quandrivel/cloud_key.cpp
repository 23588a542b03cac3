/*
 * Checks what the cloud service hands the client before any of it is used. strict_base64_decode
 * turns a stored key string into JSON text, read_key_string parses that text and tests each field
 * with plain_path_segment, host_name and the HTTPS header-value check, and read_sign_in_reply
 * applies the same tests to an already parsed sign-in reply. A failed check raises ValueError or
 * KeyError. The decoded key text is overwritten when read_key_string leaves, whether it returns or
 * throws.
 */
#include "quandrivel/cloud_key.hpp"

#include <cctype>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "quandrivel/https.hpp"

namespace orvellan::quandrivel {

using core::Value;

bool plain_path_segment(const std::string& s) {
  // "." and ".." are refused because the segment is placed into per-user paths unencoded.
  if (s.empty() || s == "." || s == "..") return false;
  // Bytes up to 0x20 cover the blank and every control character. Bytes from 0x80 up pass, so
  // UTF-8 text is allowed.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%')
      return false;
  return true;
}

bool host_name(const std::string& s) {
  // Only the total length and the characters are checked. Label lengths and the placement of dots
  // and hyphens are not.
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  return true;
}

std::string strict_base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length must be a whole number of 4-character blocks: "QQ==" passes, "QQ" fails.
  if (text.empty() || text.size() % 4 != 0) throw core::ValueError("not padded base64");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t block = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::size_t v = 0;
      // '=' counts as padding only in the final block, and only in its third or fourth place. So
      // "QQ==" has pad 2, and "A=AA" is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else {
        v = alphabet.find(c);
        // pad > 0 refuses a data character that follows '=', as in "QQ=A".
        if (v == std::string::npos || pad > 0) throw core::ValueError("not base64");
      }
      // A padding place adds six zero bits, so each block always holds 24 bits.
      block = (block << 6) | static_cast<std::uint32_t>(v);
    }
    // Trace of "QQ==": block is 0x410000, and pad 2 keeps only the first byte, 0x41.
    out += static_cast<char>((block >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((block >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(block & 0xff);
  }
  return out;
}

StoredKey read_key_string(const std::string& key_contents) {
  std::string json = strict_base64_decode(key_contents);
  // Cleanse holds a reference to json and overwrites its bytes on every exit, including a throw
  // from json_loads or from the field checks.
  struct Cleanse {
    std::string& text;
    ~Cleanse() { core::cleanse(text.data(), text.size()); }
  } cleanse{json};
  const Value key = core::json_loads(json);
  if (!key.is_dict()) throw core::ValueError("the key is not an object");
  // The KeyError names only the field, never its value, both for a missing field and for a field
  // that is not text.
  auto text = [&](const char* name) -> const std::string& {
    const Value* v = key.get(Value(name));
    if (v == nullptr || !v->is_str()) throw core::KeyError(name);
    return v->as_str();
  };
  StoredKey out{text("userid"), text("token"), std::nullopt, std::nullopt};
  if (!plain_path_segment(out.userid) || out.token.empty() ||
      !https::header_value_allowed(out.token))
    throw core::ValueError("malformed user id or token");
  // A present "server" must be text, because text() throws otherwise.
  if (key.get(Value("server")) != nullptr) {
    out.server = text("server");
    if (!host_name(*out.server)) throw core::ValueError("malformed server");
  }
  if (const Value* p = key.get(Value("port")); p != nullptr) {
    // Booleans are refused even where is_int accepts them.
    if (!p->is_int() || p->is_bool() || p->as_int() < 1 || p->as_int() > 65535)
      throw core::ValueError("malformed port");
    out.port = p->as_int();
  }
  return out;
}

SignInReply read_sign_in_reply(const Value& reply) {
  SignInReply out;
  // A reply that is not an object yields three empty fields and no error.
  if (!reply.is_dict()) return out;
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    const Value* v = reply.get(Value(name));
    // An absent field stays nullopt. A present field that is not text raises.
    if (v == nullptr) return std::nullopt;
    if (!v->is_str())
      throw core::ValueError(std::string("the sign-in reply's ") + name + " is not text");
    return v->as_str();
  };
  out.token = text_of("token");
  out.userid = text_of("userid");
  out.key = text_of("key");
  if (out.userid && !plain_path_segment(*out.userid))
    throw core::ValueError("the sign-in reply's user id is not one plain path segment");
  // Both optionals get the same header-value check. The user id is held instead to the stricter
  // path-segment rule above.
  for (const auto* v : {&out.token, &out.key})
    if (*v && !https::header_value_allowed(**v))
      throw core::ValueError("the sign-in reply holds a control character");
  return out;
}

}  // namespace orvellan::quandrivel
