// The tray agent's logic over the real stores and a SoftHSM2 token, with
// only the dialogs, the browser and the tray view faked: the API's PIN
// reaches the token once through the supervisor, a rejected PIN is not
// taken from a page again, the menu's PIN opens the session, Lock closes it.
#include "cmd/chipkey-tray/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cmd/chipkey-tray/real_deps.h"
#include "fakes.h"
#include "relay/stores.h"
#include "testpki/testpki.h"

namespace tray {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr char kPIN[] = "246810";

class AppOnToken : public ::testing::Test {
 protected:
  AppOnToken() : token_("Chipkey Tray", kPIN) {
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath().c_str(), 1);
    setenv("CHIPKEY_ADDR", "127.0.0.1:0", 1);
    testsupport::IssueOptions leaf;
    leaf.commonName = "Ion Popescu";
    leaf.keyType = testsupport::KeyType::EC;
    leaf.keyUsage = "critical,digitalSignature,nonRepudiation";
    token_.Import(testsupport::Issue(leaf, nullptr), "Semnătură calificată", "\x01");
  }
  ~AppOnToken() override {
    if (app_) app_->Quit();
    app_.reset();
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("CHIPKEY_PKCS11_MODULES");
    unsetenv("CHIPKEY_ADDR");
  }

  void Start() {
    Deps deps = RealDeps();
    Deps fakes = world_->MakeDeps();
    deps.dialogs = fakes.dialogs;
    deps.OpenBrowser = fakes.OpenBrowser;
    deps.timing = fakes.timing;
    deps.timing.noPIN = 50ms;
    deps.timing.badPIN = 50ms;
    deps.timing.localPoll = 50ms;
    app_ = std::make_unique<App>(deps);
    view_ = std::make_shared<testing::FakeView>();
    app_->Start(view_);
    ASSERT_TRUE(Eventually([&] { return app_->api().Port() != 0; }));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", app_->api().Port());
    client_->set_read_timeout(std::chrono::seconds(30));
  }

  httplib::Result Login(const std::string& pin) {
    return client_->Post("/api/authenticate", httplib::Params{{"pin", pin}, {"slot_id", "0"}});
  }

  std::string Title(MenuItem item) { return view_->Now().Titles[item]; }

  testsupport::TempDir home_;
  testsupport::SoftHsmToken token_;
  std::shared_ptr<testing::World> world_ = std::make_shared<testing::World>();
  std::unique_ptr<App> app_;
  std::shared_ptr<testing::FakeView> view_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AppOnToken, WebAndMenuUnlockOnTheRealTokenAndStores) {
  Start();
  ASSERT_TRUE(Eventually([&] { return app_->sup().state() == stNotEnrolled; }));
  ASSERT_TRUE(Eventually([&] { return Title(MenuItem::Token) == "Token: Chipkey Tray"; })) << Title(MenuItem::Token);

  // A wrong PIN from a page: stored, tried once by the supervisor, erased.
  auto wrong = Login("111111");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(nlohmann::json::parse(wrong->body).value("error", ""), "PIN greșit") << wrong->body;
  EXPECT_FALSE(relay::HasStoredPIN());
  EXPECT_TRUE(app_->sup().pinRejected());

  // After a rejection a page's PIN is not taken, even the right one.
  auto again = Login(kPIN);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_NE(again->body.find("deblochează tokenul din meniul agentului"), std::string::npos) << again->body;
  EXPECT_FALSE(relay::HasStoredPIN());

  // The user gives the PIN from the menu: the session opens.
  {
    std::lock_guard lock(world_->mu);
    world_->pinAnswers.push_back(gui::PINAnswer{common::SecretString(kPIN), true});
  }
  app_->Unlock();
  ASSERT_TRUE(Eventually([&] { return app_->sup().state() == stLocalOnly; }));
  EXPECT_TRUE(app_->liveClient()->HasSession());
  EXPECT_EQ(app_->sup().certCN(), "Ion Popescu");
  auto stored = relay::LoadPIN();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->view(), kPIN);

  // A page's PIN is now compared with the stored one.
  auto ok = Login(kPIN);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  const std::string bearer = nlohmann::json::parse(ok->body).value("token", "");
  auto certs = client_->Get("/api/certificates", {{"Authorization", "Bearer " + bearer}});
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->status, 200);
  EXPECT_NE(certs->body.find("Ion Popescu"), std::string::npos) << certs->body;

  // Lock: the PIN is forgotten and the session closed.
  app_->Lock();
  ASSERT_TRUE(Eventually([&] { return app_->sup().state() == stNotEnrolled; }));
  EXPECT_FALSE(app_->liveClient()->HasSession());
  EXPECT_FALSE(relay::HasStoredPIN());

  EXPECT_TRUE(app_->Quit());
  EXPECT_EQ(app_->api().Port(), 0);
}

}  // namespace
}  // namespace tray
