// The current user's personal certificates. On this platform they are the
// certificate files (PEM or DER) in "<config>/TindralZarozad/certs/", the
// counterpart of the Windows store "MY".
#pragma once

#include <filesystem>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"

namespace platformcert {

// The parsable certificates of the user's store; files that hold no
// certificate are skipped. A store that does not exist yet is empty.
common::Result<std::vector<common::Certificate>> UserCertificates();

// The same over a given directory (the store's location is a platform
// detail; tests point this at their own directory).
common::Result<std::vector<common::Certificate>> CertificatesInDirectory(const std::filesystem::path& dir);

// The store's directory: "<config>/TindralZarozad/certs".
common::Result<std::filesystem::path> UserCertificateDir();

}  // namespace platformcert
