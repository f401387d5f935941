// File helpers: whole-file reads, and writes that are never seen half-done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes data to path + ".tmp" (mode 0600 unless another is given), flushes
// it to disk and renames it over path.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

}  // namespace common
