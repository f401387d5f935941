// The tunnel's frame: one JSON object per WebSocket text message.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

// Members in the order they are written. Every member but t is left out
// when empty; payload and approval hold raw JSON text ("" when absent).
struct Frame {
  std::string t;
  std::string code;
  std::string a_pub;
  std::string name;
  std::string agent_id;
  std::string p_pub;
  std::string nonce;
  std::string sig;
  std::string id;
  std::string msg;
  std::string cert_sha256;
  std::string payload;
  std::string approval;
};

// The frame's JSON followed by one line feed.
std::string EncodeFrame(const Frame& f);

// Reads the first JSON value of a message and ignores what follows it. Text
// members must be strings (null counts as absent); payload and approval may
// be any JSON value. Anything else is an error, never an exception.
[[nodiscard]] common::Result<Frame> DecodeFrame(std::string_view message);

}  // namespace relay
