// The one set-up of a client test suite against the real mirelo-server: the server is launched
// once for the suite, with the options the suite names, and may be asked for a login before the
// first test; every test then starts only when that worked (MIRELO_REQUIRE_SERVER: a server that
// was built but cannot be started or logged into fails the test). The server is stopped after the
// suite's last test.
//
//   class Chat : public client::testing::RealServerSuite<Chat> {
//    public:
//     static client::testing::ServerOptions serverOptions() { return ServerOptions::withUsers(20); }
//     static bool answersLogin(client::testing::RealServer& s);  // optional: a probe login
//   };
//   TEST_F(Chat, ...) { ... server_->port() ... }
//
// A suite with a SetUp() of its own calls RealServerSuite::SetUp() first, or asserts on
// `failure_` itself. Threading: the test's thread (the launcher runs its event loop).
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include "client/testing/real_server.h"

namespace mirelo::client::testing {

template <class Suite>
class RealServerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!Suite::wanted()) return;
    server_ = new RealServer;
    failure_.clear();
    if (!server_->launch(Suite::serverOptions(), failure_)) return;
    if (!Suite::answersLogin(*server_)) failure_ = QStringLiteral("mirelo-server does not answer a login");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // What a suite that names nothing gets: the server launched, the default organisation, no
  // probe login. A suite that needs another component first says in wanted() whether it is there;
  // without it no server is launched, and the suite's SetUp() reports what is missing.
  static bool wanted() { return true; }
  static ServerOptions serverOptions() { return {}; }
  static bool answersLogin(RealServer&) { return true; }

 protected:
  void SetUp() override { MIRELO_REQUIRE_SERVER(failure_); }

  static inline RealServer* server_ = nullptr;
  static inline QString failure_;  // why the server is not there; empty when it runs
};

}  // namespace mirelo::client::testing
