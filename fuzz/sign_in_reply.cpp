// The sign-in reply reader: any body either reads or raises an error of its
// kind; the fields taken are only those the client may use, and a reply
// made of them reads as the same fields.
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "quandrivel/cloud_key.hpp"
#include "quandrivel/https.hpp"

using namespace orvellan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  quandrivel::SignInReply reply;
  try {
    reply = quandrivel::read_sign_in_reply(core::json_loads(fuzz::as_text(data, size)));
  } catch (const core::PyError&) {
    return 0;
  }
  fuzz::require(!reply.userid || quandrivel::plain_path_segment(*reply.userid),
                "the user id is one path segment");
  for (const auto* secret : {&reply.token, &reply.key})
    fuzz::require(!*secret || quandrivel::https::header_value_allowed(**secret),
                  "the token and key can be sent as headers");

  core::Dict fields;
  for (const auto& [name, value] : {std::pair{"userid", &reply.userid},
                                    std::pair{"token", &reply.token}, std::pair{"key", &reply.key}})
    if (*value) fields.set(core::Value(name), core::Value(**value));
  const quandrivel::SignInReply again =
      quandrivel::read_sign_in_reply(core::json_loads(core::json_dumps(core::Value(fields))));
  fuzz::require(
      again.userid == reply.userid && again.token == reply.token && again.key == reply.key,
      "a reply made of the fields reads back as them");
  return 0;
}
