// Shared pieces of the engine tests: one test PKI per process, signing
// options over it, and the independent validators every signed output goes
// through.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "pdfs/pdfs.h"
#include "pdfsign/sign/sign.h"
#include "testpki/testpki.h"

namespace signtest {

// Created once per test process (key generation is slow); its files (root,
// intermediate, leaf, chain) sit in Dir().
const testsupport::TestPKI& PKI();
const std::filesystem::path& Dir();

// Approval signature options over the test PKI's leaf, chain leaf →
// intermediate → root, software key.
pdfsign::sign::SignData ApprovalData();
// The same with a visible appearance drawn for name at page, 210 × 70 box.
pdfsign::sign::SignData VisibleData(const std::string& name, uint32_t page = 1);

// Parses and signs; the error text on failure.
common::Result<std::string> SignBytes(const std::string& input, pdfsign::sign::SignData data);

// The last signature's byte range and its CMS DER (padding removed).
using testpdfs::LastByteRange;
using testpdfs::LastCMS;

// "" when every validator accepts the document with `signatures`
// signatures, the last covering the whole document and the bytes before the
// update identical to input; otherwise what failed.
std::string Validate(const std::string& input, const std::string& signedPdf, int signatures = 1);

// Each validator on its own ("" = accepted).
std::string CheckPdfsig(const std::string& pdf, int signatures);
std::string CheckMutool(const std::string& pdf, int signatures);
std::string CheckQpdf(const std::string& pdf);
std::string CheckOpenSSL(const std::string& pdf);

}  // namespace signtest
