// Shared pieces of the engine tests: one test PKI per process, signing
// options over it, and the independent validators every signed output goes
// through.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfsign/sign/sign.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"

namespace signtest {

// Created once per test process (key generation is slow).
const testsupport::TestPKI& PKI();

// The validators, trusting the test PKI's root.
const signcheck::Validators& Check();

// Approval signature options over the test PKI's leaf, chain leaf →
// intermediate → root, software key.
pdfsign::sign::SignData ApprovalData();
// The same with a visible appearance drawn for name at page, 210 × 70 box.
pdfsign::sign::SignData VisibleData(const std::string& name, uint32_t page = 1);

// Parses and signs; the error text on failure.
common::Result<std::string> SignBytes(const std::string& input, pdfsign::sign::SignData data);

// A suite over one long-term PKI (its OCSP responders, CRL server and
// timestamp authority running) and the validators that trust its root,
// made once for the suite: starting the services is slow.
struct LongTermEnv {
  explicit LongTermEnv(int keyBits) : pki(keyBits) {}
  ocsp_tsa::LongTermPKI pki;
  signcheck::Validators check{pki.root.certPEM};
};

template <int KeyBits>
class LongTermSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new LongTermEnv(KeyBits); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  static inline LongTermEnv* env = nullptr;
};

// The last signature's byte range and its CMS DER (padding removed).
using testpdfs::LastByteRange;
using testpdfs::LastCMS;

}  // namespace signtest
