// Internal to the relay package: how the sign request handlers find the
// document and what binds a stored result to a request.
#pragma once

#include <string>

#include "common/error.h"
#include "relay/config.h"
#include "relay/signer.h"

namespace relay {

// The request's PDF: decoded from "pdf_b64", else taken from the content
// store by "content_sha256". The error texts are the answers to the broker.
[[nodiscard]] common::Result<std::string> pdfDinCerere(const Config& cfg, const SignPayload& p);

// What a stored result is bound to: the document and the placement as
// received (not the document name or the expected certificate). Empty when
// the request names no document.
std::string bindCerere(const SignPayload& p);

}  // namespace relay
