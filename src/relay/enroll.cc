/*
 * Pairs the agent with the relay in one request and one reply: a fresh key pair is made, the
 * broker is dialed, an enroll frame carries the code, the base64 public key and the agent name,
 * and one frame is read within cfg.limits.answer. The key is stored only after an "enrolled"
 * reply, and the expected token serial is forgotten only once that store succeeds.
 */
#include "relay/enroll.h"

#include "relay/connection.h"
#include "relay/frame.h"
#include "relay/stores.h"

namespace relay {
using common::Errorf;
using common::Fail;
using common::W;

common::Result<Identity> Enroll(const std::string& code, const Config& cfg) {
  auto id = NewIdentity();
  if (!id) return Fail(Errorf("nu s-a putut genera cheia: {}", W(id.error())));
  auto conn = Connection::Dial(cfg.dialer(), cfg.BrokerURL);
  if (!conn) return Fail(Errorf("nu s-a putut conecta la releu: {}", W(conn.error())));

  Frame enroll;
  enroll.t = "enroll";
  enroll.code = code;
  enroll.a_pub = id->PubB64();
  enroll.name = cfg.AgentName;
  if (auto st = (*conn)->Write(EncodeFrame(enroll), cfg.limits.answer); !st) return Fail(st.error());

  (*conn)->SetReadDeadline(cfg.limits.answer);
  auto msg = (*conn)->Read();
  if (!msg) return Fail(Errorf("releul nu a răspuns: {}", W(msg.error())));
  auto answer = DecodeFrame(*msg);
  if (!answer) return Fail(Errorf("releul nu a răspuns: {}", W(answer.error())));
  // Any other frame type fails with the frame's msg text and leaves no key on disk.
  if (answer->t != "enrolled") return Fail(Errorf("împerechere respinsă: {}", answer->msg));

  if (auto st = id->Store(); !st) {
    return Fail(Errorf("împerecherea a reușit, dar cheia nu s-a putut salva: {}", W(st.error())));
  }
  (void)ForgetExpectedTokenSerial();
  return id;
}

}  // namespace relay
