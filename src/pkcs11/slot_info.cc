/*
 * Converts a SlotInfo into an ordered JSON object whose keys keep insertion order.
 */
#include "pkcs11/types.h"

namespace pkcs11 {

nlohmann::ordered_json ToJSON(const SlotInfo& s) {
  nlohmann::ordered_json j;
  j["slot_id"] = s.SlotID;
  j["module_index"] = s.ModuleIndex;
  j["description"] = s.Description;
  j["manufacturer"] = s.Manufacturer;
  j["has_token"] = s.HasToken;
  // Slot fields are always written. Empty token text, zero PIN lengths and false flags are left
  // out, so a slot with none of them yields only five keys.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("token_label", s.TokenLabel);
  text("token_model", s.TokenModel);
  text("token_serial_number", s.TokenSerialNumber);
  text("token_manufacturer", s.TokenManufacturer);
  if (s.MinPinLen != 0) j["min_pin_len"] = s.MinPinLen;
  if (s.MaxPinLen != 0) j["max_pin_len"] = s.MaxPinLen;
  if (s.PINLocked) j["pin_locked"] = true;
  if (s.PINFinalTry) j["pin_final_try"] = true;
  if (s.PINCountLow) j["pin_count_low"] = true;
  return j;
}

}  // namespace pkcs11
