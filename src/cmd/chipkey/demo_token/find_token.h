// chipkey-demo-token find-token: whether any module of the agent's search
// list (CHIPKEY_PKCS11_MODULES when set) reports an initialised token. Prints
// "MODULE<TAB>LABEL" of the first one and ends with 0; ends with 1 when none
// does. A module file that exists but sees no token (OpenSC without a card)
// does not count, nor does SoftHSM2's empty free slot.
#pragma once

namespace demotoken {

int FindToken();

}  // namespace demotoken
