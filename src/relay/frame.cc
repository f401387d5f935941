/*
 * Converts frames to and from the tunnel's JSON text. Both directions walk the same kTextMembers
 * table of key and pointer-to-member pairs, so the written order and the set of text members read
 * stay in step. Payload and approval are copied as raw JSON text, not as strings. DecodeFrame runs
 * the cheap TooDeep bracket count before parsing only the first value.
 */
#include "relay/frame.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "relay/json_util.h"

namespace relay {
namespace {

struct TextMember {
  const char* key;
  std::string Frame::*field;
};

// The written order.
constexpr TextMember kTextMembers[] = {
    {"t", &Frame::t},         {"code", &Frame::code},   {"a_pub", &Frame::a_pub},
    {"name", &Frame::name},   {"agent_id", &Frame::agent_id}, {"p_pub", &Frame::p_pub},
    {"nonce", &Frame::nonce}, {"sig", &Frame::sig},     {"id", &Frame::id},
    {"msg", &Frame::msg},     {"cert_sha256", &Frame::cert_sha256},
};

// Nesting deeper than any frame needs is refused before parsing: the
// parser copes, but writing such a value back out recurses once per level.
constexpr int kMaxDepth = 64;

// Counts bracket depth outside string literals, and tracks escapes so that \" does not end a
// string. For example, 65 nested '[' return true at the 65th. Extra closers only lower the count;
// the parser reports malformed text afterwards.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Compact JSON in which invalid UTF-8 is replaced instead of raising an exception.
std::string Raw(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string EncodeFrame(const Frame& f) {
  std::string out = "{";
  bool first = true;
  auto add = [&](const char* key, const std::string& rawValue) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(key).dump();
    out += ':';
    out += rawValue;
  };
  for (const auto& m : kTextMembers) {
    const std::string& v = f.*m.field;
    // t is written even when empty, so every frame carries a type member.
    if (v.empty() && m.field != &Frame::t) continue;
    add(m.key, Raw(nlohmann::json(v)));
  }
  if (!f.payload.empty()) add("payload", f.payload);
  if (!f.approval.empty()) add("approval", f.approval);
  out += "}\n";
  return out;
}

common::Result<Frame> DecodeFrame(std::string_view message) {
  if (TooDeep(message)) return common::Fail("frame nested too deeply");
  nlohmann::json j;
  try {
    // A stream parse stops after the first value; what follows is ignored.
    std::istringstream in{std::string(message)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string(e.what()));
  }
  if (!j.is_object()) return common::Fail(fmt::format("frame is a JSON {}, not an object", j.type_name()));
  Frame f;
  for (const auto& m : kTextMembers) {
    auto v = detail::StringMember(j, m.key);
    if (!v) return common::Fail(v.error());
    f.*m.field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"payload", &Frame::payload}, std::pair{"approval", &Frame::approval}}) {
    // A null payload or approval counts as absent, just as null text members do.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) f.*field = Raw(*it);
  }
  return f;
}

}  // namespace relay
