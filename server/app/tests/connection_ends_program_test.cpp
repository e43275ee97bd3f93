// mirelo-server as a long-running process: however a connection ends (before, during or after its
// login; plain or TLS; closed, reset, refused, taken over or timed out), it leaves nothing behind.
// Read from the server's own live-object counts ("admin stats"), not from memory figures: after
// a round of each kind every count is back where it started.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "server/admin/control.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using mirelo::testing::WireClient;
using namespace std::chrono_literals;

namespace {

using Figures = std::map<std::string, long long>;

// Every figure of "stats" but those of the process (memory, files, threads, what OpenSSL holds)
// and the broadcast flush's list, which holds receivers for a few milliseconds at a time.
Figures liveCounts(const std::filesystem::path& home) {
  std::istringstream in(adminRequest(home, "stats"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ok");
  Figures f;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    if (name == "rss_kib" || name == "tls_memory_kib" || name == "open_files" || name == "threads" ||
        name == "flush_waiting")
      continue;
    f[name] = std::stoll(line.substr(tab + 1));
  }
  return f;
}

std::string show(const Figures& f) {
  std::string s;
  for (auto& [k, v] : f) s += k + "=" + std::to_string(v) + " ";
  return s;
}

class ConnectionEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    tlsPort_ = test::freePort();
    test::ProgramOptions opt;
    // A short login limit, so that the case of a connection that never logs in ends quickly.
    opt.serverInfo = "Pacing=0\r\nLoginTimeout=1500\r\nTlsPort=" + std::to_string(tlsPort_) + "\r\n";
    server_ = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), "sqlite", opt, "mirelo_ends_");
    ASSERT_TRUE(server_) << "the server's home could not be prepared";
    ASSERT_EQ(server_->process().capture({"make-cert"}).status, 0);
    server_->start();
    port_ = server_->port();
    // A resident account that sees every login and logout, as colleagues do.
    resident_ = std::make_unique<WireClient>();
    ASSERT_TRUE(resident_->connect("127.0.0.1", port_));
    ASSERT_TRUE(resident_->login("user1", "pass", 30s).complete);
  }

  std::unique_ptr<WireClient> open(bool tls) {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", tls ? tlsPort_ : port_));
    if (tls) {
      EXPECT_FALSE(c->startTls().empty());
    }
    return c;
  }

  // Waits until the counts are `want` again; returns the last ones read.
  Figures settle(const Figures& want) {
    Figures now;
    for (int i = 0; i < 200; ++i) {
      now = liveCounts(server_->home());
      if (now == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return now;
  }

  std::unique_ptr<test::ServerProgram> server_;
  unsigned short port_ = 0, tlsPort_ = 0;
  std::unique_ptr<WireClient> resident_;
};

TEST_F(ConnectionEnds, EveryKindOfEndGivesBackWhatTheConnectionHeld) {
  struct Case {
    const char* name;
    std::function<void()> cycle;
  };
  std::vector<Case> cases = {
      {"connect and close, nothing sent", [&] { open(false)->close(); }},
      {"TLS handshake, then close", [&] { open(true)->close(); }},
      {"reset by the client",
       [&] {
         int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(port_);
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::close(fd);
       }},
      {"wrong password",
       [&] {
         auto c = open(false);
         auto out = c->login("user2", "wrong", 30s);
         EXPECT_FALSE(out.result.Success);
       }},
      {"login and logout",
       [&] {
         auto c = open(false);
         ASSERT_TRUE(c->login("user2", "pass", 30s).complete);
       }},
      {"login and logout over TLS",
       [&] {
         auto c = open(true);
         ASSERT_TRUE(c->login("user3", "pass", 30s).complete);
       }},
      {"login dropped before its answer",
       [&] {
         auto c = open(false);
         TLoginInfo li;
         li.UserCode = "user4";
         li.Password = "pass";
         li.StateText = std::string(presence::kOnline);
         li.Version = ProtocolVersion;
         ASSERT_TRUE(c->send(cmdLogin, li));
         c->close();
       }},
      {"taken over by a second login",
       [&] {
         auto first = open(false);
         ASSERT_TRUE(first->login("user5", "pass", 30s).complete);
         auto second = open(false);
         ASSERT_TRUE(second->login("user5", "pass", 30s).complete);
         // The first is told (and closes, as a client does); the server keeps no part of it.
         auto told = first->receiveCode(cmdLoginResult, 20s);
         ASSERT_TRUE(told.has_value());
         EXPECT_FALSE(told->as<TLoginResult>().Success);
       }},
      {"closed by the login time limit",
       [&] {
         auto c = open(false);
         EXPECT_TRUE(c->waitClosed(20s));
       }},
  };
  const Figures base = settle(liveCounts(server_->home()));
  // The resident's connection and session.
  EXPECT_EQ(base.at("connections"), 1) << show(base);
  EXPECT_EQ(base.at("sessions"), 1) << show(base);
  EXPECT_EQ(base.at("online"), 1) << show(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 12; ++i) c.cycle();
    Figures after = settle(base);
    EXPECT_EQ(after, base) << "before: " << show(base) << "\nafter:  " << show(after);
  }
  // The resident heard of every login and logout and is still served.
  ASSERT_TRUE(resident_->send(cmdHeartbeat, THeartbeat{0}));
  EXPECT_TRUE(resident_->receiveCode(cmdHeartbeat, 10s).has_value());
}

}  // namespace
