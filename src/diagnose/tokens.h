// What the PKCS#11 modules of the search list see, read without a login:
// each module's own description, its slots, the token in each with its PIN
// flags, and the certificates the token shows without a login. Nothing is
// signed and no PIN is asked for or sent.
#pragma once

#include <string>
#include <vector>

namespace diagnose {

struct CertificateFacts {
  std::string label;
  std::string subject;  // common name
  std::string issuer;   // common name
  std::string notAfter;  // "2027-03-01" (UTC)
  bool expired = false;
  std::string error;  // when the object could not be read or parsed
};

struct SlotFacts {
  unsigned long id = 0;
  std::string description;
  bool tokenPresent = false;
  // The token's, when one is present.
  bool initialized = false;
  std::string label, model, serial, manufacturer;
  bool pinCountLow = false, pinFinalTry = false, pinLocked = false;
  std::vector<CertificateFacts> certificates;
  std::string error;  // token information or the certificate search failed
};

struct ModuleFacts {
  std::string path;
  bool exists = false;
  bool loaded = false;  // loaded and initialised
  std::string error;    // why not
  std::string library;  // manufacturer, description and version from C_GetInfo
  std::vector<SlotFacts> slots;
};

// Loads each module in turn, reads it and finalises it again, so nothing is
// left initialised. A module another owner in this process has initialised
// is reported and left alone.
std::vector<ModuleFacts> ReadTokens(const std::vector<std::string>& paths);

// A token someone can sign with: present and initialised (SoftHSM2, for
// one, always shows an empty, uninitialised token in a free slot).
bool UsableToken(const SlotFacts& slot);

}  // namespace diagnose
