// Where the relay keeps its per-user caches, and the environment settings
// that force a slot or a certificate.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "signing/content_store.h"

namespace agent {

// An index setting such as CHIPKEY_RELAY_SLOT_INDEX: -1 (choose
// automatically) when the variable is unset or empty, its value when it is
// a decimal number from 0 up to the largest int, and otherwise the error
// "<name> invalid: <quoted value>". Negative values are refused rather than
// taken as "automatic": the variable exists to force a choice.
common::Result<int> EnvIndex(const std::string& name);

// "<config>/TindralZarozad/prepared": the two-phase signer's prepared states.
common::Result<std::filesystem::path> CacheDir();
// "<config>/TindralZarozad/continut": the document store.
common::Result<std::filesystem::path> ContentDir();

// The relay's document store on ContentDir, with its default ages and
// budget (limits for tests).
[[nodiscard]] common::Result<std::shared_ptr<signing::ContentStore>> NewContentStore(signing::ContentLimits limits = {});

}  // namespace agent
