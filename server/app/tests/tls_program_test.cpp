// mirelo-server with TLS: its certificate from make-cert, clients on the TLS port beside clients
// on the plain port, PlainPort=0, a missing certificate, the FTP service with AUTH TLS through
// curl, and what a listener on the path sees of a login.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/admin/control.h"
#include "server/core/tls.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using mirelo::testing::WireClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Forwards one connection to the server and keeps a copy of every byte in both directions: what
// a listener on the network path would capture.
class RecordingProxy {
 public:
  explicit RecordingProxy(unsigned short target)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), target_(target) {
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingProxy() {
    std::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard l(m_);
      if (down_) down_->shutdown(asio::socket_base::shutdown_both, ec);
      if (up_) up_->shutdown(asio::socket_base::shutdown_both, ec);
    }
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string bytes() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  void run() {
    std::error_code ec;
    asio::ip::tcp::socket down(io_), up(io_);
    acceptor_.accept(down, ec);
    if (ec) return;
    up.connect({asio::ip::make_address_v4("127.0.0.1"), target_}, ec);
    if (ec) return;
    {
      std::lock_guard l(m_);
      down_ = &down;
      up_ = &up;
    }
    std::thread back([&] { copy(up, down); });
    copy(down, up);
    back.join();
    std::lock_guard l(m_);
    down_ = up_ = nullptr;
  }
  void copy(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    char buf[16384];
    std::error_code ec;
    for (;;) {
      std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      {
        std::lock_guard l(m_);
        seen_.append(buf, n);
      }
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    to.shutdown(asio::socket_base::shutdown_send, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short target_;
  std::thread thread_;
  std::mutex m_;
  std::string seen_;
  asio::ip::tcp::socket *down_ = nullptr, *up_ = nullptr;
};

// A TLS client made with OpenSSL directly (a version of our choice, what it asks of the server
// after the handshake), on a blocking socket whose every wait ends after `limit`.
class RawTlsClient {
 public:
  RawTlsClient(unsigned short port, int maxVersion, std::chrono::seconds limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~RawTlsClient() {
    // Ended with a close alert: OpenSSL keeps a session's ticket usable only then.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool handshake() { return connected_ && SSL_connect(ssl_) == 1; }
  // Sends one message and reads what comes back (a TLS 1.3 server's tickets arrive on the way).
  bool exchange(const std::vector<std::uint8_t>& msg) {
    if (SSL_write(ssl_, msg.data(), static_cast<int>(msg.size())) != static_cast<int>(msg.size())) return false;
    char buf[512];
    return SSL_read(ssl_, buf, sizeof buf) > 0;
  }
  SSL* ssl() { return ssl_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0 ? 0 : 1; }

class TlsProgram : public ::testing::Test {
 protected:
  // A server with TlsPort on (and the FTP service, when asked), its certificate from make-cert.
  void startServer(const std::string& moreInfo = "", bool makeCert = true, bool ftp = false) {
    tlsPort_ = test::freePort();
    ftpPort_ = test::freePort();
    test::ProgramOptions opt;
    opt.users = 40;
    opt.serverInfo = "Pacing=0\r\nTlsPort=" + std::to_string(tlsPort_) + "\r\n" + moreInfo;
    if (ftp)
      opt.moreSections = "[UserInfo]\r\nServerFtp=开\r\nFtpPort=" + std::to_string(ftpPort_) +
                         "\r\nUsername=hint\r\nPassword=ftp-Secret9\r\n";
    server_ = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), "sqlite", opt, "mirelo_tls_");
    ASSERT_TRUE(server_);
    if (makeCert) {
      auto out = server_->process().capture({"make-cert"});
      ASSERT_EQ(out.status, 0) << out.output;
      auto at = out.output.find("SHA-256 ");
      ASSERT_NE(at, std::string::npos) << out.output;
      fingerprint_ = out.output.substr(at + 8, 95);
      EXPECT_EQ(fingerprint_, certificateFingerprint(server_->home() / "mirelo.crt"));
      // A second make-cert keeps the pair clients have trusted.
      EXPECT_NE(server_->process().capture({"make-cert"}).status, 0);
      EXPECT_EQ(fingerprint_, certificateFingerprint(server_->home() / "mirelo.crt"));
    }
    const bool plainOff = moreInfo.find("PlainPort=0") != std::string::npos;
    server_->process().start(plainOff ? tlsPort_ : server_->port());
    if (makeCert && !plainOff) waitForPort(tlsPort_);
  }

  static void waitForPort(unsigned short port) {
    for (int i = 0; i < 200; ++i) {
      WireClient c;
      if (c.connect("127.0.0.1", port)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "nothing listens on " << port;
  }

  std::unique_ptr<WireClient> loginTls(const std::string& user, unsigned short port = 0) {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", port ? port : tlsPort_));
    EXPECT_EQ(c->startTls(), fingerprint_);
    auto out = c->login(user, "pass", 60s);
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_TRUE(out.complete);
    directory_ = out;
    return c;
  }
  std::unique_ptr<WireClient> loginPlain(const std::string& user) {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", server_->port()));
    auto out = c->login(user, "pass", 60s);
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    directory_ = out;
    return c;
  }
  std::int32_t idOf(const std::string& user) const {
    for (const auto& e : directory_.accounts)
      if (e.UserCode == user) return e.UserID;
    return -1;
  }
  static std::vector<std::uint8_t> typing(std::int32_t from, std::int32_t to) {
    std::vector<std::uint8_t> m(81, 0);
    m[0] = cmdTyping;
    pokeInt32(std::span(m).subspan(1), 0, to);
    pokeInt32(std::span(m).subspan(1), 4, from);
    return m;
  }

  // One figure of the running server's "admin stats".
  long long figure(const std::string& name) {
    std::istringstream in(adminRequest(server_->home(), "stats"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + "\t", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    ADD_FAILURE() << "no figure " << name;
    return -1;
  }

  std::unique_ptr<test::ServerProgram> server_;
  unsigned short tlsPort_ = 0, ftpPort_ = 0;
  std::string fingerprint_;
  mirelo::testing::LoginOutcome directory_;
};

// The same sessions on both ports: a TLS client and a plain (older) client see each other, relay
// to each other, and the FTP service speaks TLS with the same certificate.
TEST_F(TlsProgram, TlsAndPlainClientsShareTheServer) {
  startServer("", true, true);
  auto tls = loginTls("user1");
  auto plain = loginPlain("user2");
  ASSERT_TRUE(tls->receiveState(idOf("user2"), 10s)) << "the TLS client hears of the plain one";
  ASSERT_TRUE(tls->send(typing(idOf("user1"), idOf("user2"))));
  EXPECT_TRUE(plain->receiveCode(cmdTyping, 10s));
  ASSERT_TRUE(plain->send(typing(idOf("user2"), idOf("user1"))));
  EXPECT_TRUE(tls->receiveCode(cmdTyping, 10s));
  // A second login of user1 over TLS takes over the first, as on the plain port.
  auto again = loginTls("user1");
  auto kicked = tls->receiveCode(cmdLoginResult, 10s);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->as<TLoginResult>().Message, "相同的用户在其它位置刚刚登录！");

  // A client that speaks plain protocol to the TLS port gets nowhere (and the server goes on).
  WireClient confused;
  ASSERT_TRUE(confused.connect("127.0.0.1", tlsPort_));
  EXPECT_FALSE(confused.login("user3", "pass", 3s).result.Success);
  loginTls("user3");

  // FTP over explicit TLS with curl: upload, list, download.
  if (run("command -v curl") != 0) MIRELO_MISSING("curl is not installed");
  const fs::path local = server_->home() / "up.txt", back = server_->home() / "back.txt";
  {
    std::ofstream(local) << std::string(100000, 'x') << "end";
  }
  const std::string base = "curl -q -s -S --max-time 60 --ssl-reqd -k -u hint:ftp-Secret9 ftp://127.0.0.1:" +
                           std::to_string(ftpPort_) + "/";
  EXPECT_EQ(run(base + "up.txt -T " + local.string()), 0);
  const fs::path listing = server_->home() / "list.txt";
  EXPECT_EQ(run(base + " -o " + listing.string()), 0);
  std::ifstream l(listing);
  std::string text((std::istreambuf_iterator<char>(l)), {});
  EXPECT_NE(text.find("up.txt"), std::string::npos) << text;
  EXPECT_EQ(run(base + "up.txt -o " + back.string()), 0);
  EXPECT_EQ(fs::file_size(back), 100003u);
  // Without TLS the same service still answers older clients.
  EXPECT_EQ(run("curl -q -s --max-time 60 -u hint:ftp-Secret9 ftp://127.0.0.1:" + std::to_string(ftpPort_) + "/"), 0);
}

// What a listener on the path captures of a login: the password on the plain port (so the
// capture works), nothing of it, nor the user name, on the TLS port.
TEST_F(TlsProgram, CaptureOfALoginShowsNoPasswordOnTheTlsPort) {
  startServer();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS port" : "plain port");
    std::string seen;
    {
      RecordingProxy proxy(tls ? tlsPort_ : server_->port());
      WireClient c;
      ASSERT_TRUE(c.connect("127.0.0.1", proxy.port()));
      if (tls) {
        EXPECT_EQ(c.startTls(), fingerprint_);
      }
      auto out = c.login("user7", "pass", 30s);
      EXPECT_TRUE(out.result.Success);
      seen = proxy.bytes();
    }
    EXPECT_GT(seen.size(), 1000u);
    EXPECT_EQ(seen.find("user7") != std::string::npos, !tls);
    EXPECT_EQ(seen.find(std::string("pass\0", 5)) != std::string::npos, !tls) << "the password";
    EXPECT_EQ(seen.find("Dept 1") != std::string::npos, !tls) << "the directory travels encrypted too";
  }
}

TEST_F(TlsProgram, PlainPortOffRefusesPlainConnections) {
  startServer("PlainPort=0\r\n");
  WireClient plain;
  EXPECT_FALSE(plain.connect("127.0.0.1", server_->port()));
  auto tls = loginTls("user4");
  tls->send(cmdHeartbeat, THeartbeat{1});
  EXPECT_TRUE(tls->receiveCode(cmdHeartbeat, 5s));
}

// Without its certificate the TLS port stays closed, the plain port serves, the log says why.
TEST_F(TlsProgram, MissingCertificateLeavesThePlainPortServing) {
  startServer("", false);
  loginPlain("user5");
  WireClient c;
  EXPECT_FALSE(c.connect("127.0.0.1", tlsPort_));
  std::string logs = test::readLogs(server_->home());
  EXPECT_NE(logs.find("未能打开加密端口：" + std::to_string(tlsPort_)), std::string::npos) << logs;
  EXPECT_NE(logs.find("mirelo.crt"), std::string::npos) << logs;
}

// A TLS session that is logged in and idle holds no record buffers: after the directory and the
// presence of every login went out, what OpenSSL holds (the server's own count) grows by the
// session's own state (some 13 KiB, most of it what SSL_new makes), not by the 17 KiB record
// buffers a session would keep otherwise (two to four of them).
TEST_F(TlsProgram, HeldTlsSessionsHoldNoRecordBuffers) {
  startServer();
  auto first = loginTls("user1");  // the contexts and caches OpenSSL makes once
  const long long before = figure("tls_memory_kib");
  ASSERT_GE(before, 0) << "the server counts what OpenSSL holds";
  constexpr int kSessions = 30;
  std::vector<std::unique_ptr<WireClient>> held;
  for (int i = 2; i < 2 + kSessions; ++i) held.push_back(loginTls("user" + std::to_string(i)));
  // Each login's presence reached the others: everything queued was written.
  for (auto& c : held) {
    c->send(cmdHeartbeat, THeartbeat{1});
    ASSERT_TRUE(c->receiveCode(cmdHeartbeat, 10s));
  }
  ASSERT_EQ(figure("tls_connections"), kSessions + 1);
  const double perSession = static_cast<double>(figure("tls_memory_kib") - before) / kSessions;
  EXPECT_LT(perSession, 16.0) << "KiB of OpenSSL memory per held TLS session";
}

// TLS 1.2 renegotiation would let a peer make the server pay for one handshake after another on
// one connection: the server refuses it (the client is told so), and the session goes on.
TEST_F(TlsProgram, RenegotiationIsRefused) {
  startServer();
  RawTlsClient c(tlsPort_, TLS1_2_VERSION, 20s);
  ASSERT_TRUE(c.handshake());
  ASSERT_EQ(SSL_version(c.ssl()), TLS1_2_VERSION);
  ASSERT_EQ(SSL_renegotiate(c.ssl()), 1);
  ERR_clear_error();
  EXPECT_NE(SSL_do_handshake(c.ssl()), 1) << "a second handshake went through";
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION)
      << "not refused but " << ERR_reason_error_string(ERR_peek_last_error());
}

// Strangers who open the TLS port and never finish a handshake hold at most TlsHandshakes of
// them; whoever comes next waits in the accept queue (the server's count never passes the
// bound) and gets through once the login time limit has closed the stalled ones.
TEST_F(TlsProgram, StalledHandshakesAreBoundedAndClosedByTheLoginTimeout) {
  startServer("LoginTimeout=1500\r\nTlsHandshakes=2\r\n");
  WireClient silent, halfHello;
  ASSERT_TRUE(silent.connect("127.0.0.1", tlsPort_));
  ASSERT_TRUE(halfHello.connect("127.0.0.1", tlsPort_));
  ASSERT_TRUE(halfHello.send({0x16, 0x03, 0x01, 0x02}));  // a record header, then nothing
  auto later = std::async(std::launch::async, [this] {
    RawTlsClient c(tlsPort_, 0, 30s);
    return c.handshake();
  });
  long long most = 0;
  while (later.wait_for(20ms) != std::future_status::ready) most = std::max(most, figure("tls_handshakes"));
  EXPECT_TRUE(later.get()) << "the client behind the stalled handshakes got through";
  EXPECT_LE(most, 2) << "TLS handshakes in progress at once";
  EXPECT_TRUE(silent.waitClosed(20s));
  EXPECT_TRUE(halfHello.waitClosed(20s));
  // The count goes down on the connections' own threads, a moment after the sockets closed.
  long long left = -1;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if ((left = figure("tls_handshakes")) == 0) break;
  EXPECT_EQ(left, 0) << "TLS handshakes still counted in progress";
}

// A client that reconnects after a restart of the server resumes its TLS session with the ticket
// it got before: the ticket keys are in the server's folder, readable by its owner only.
TEST_F(TlsProgram, TicketsResumeSessionsAcrossARestart) {
  startServer();
  const auto heartbeat = buildMessage(cmdHeartbeat, THeartbeat{1});
  SSL_SESSION* ticket = nullptr;
  {
    RawTlsClient first(tlsPort_, 0, 20s);
    ASSERT_TRUE(first.handshake());
    EXPECT_FALSE(SSL_session_reused(first.ssl()));
    ASSERT_TRUE(first.exchange(heartbeat));
    ticket = SSL_get1_session(first.ssl());
    ASSERT_TRUE(ticket && SSL_SESSION_is_resumable(ticket)) << "the server sent a ticket";
  }
  const fs::path keys = server_->home() / "mirelo-tickets.key";
  ASSERT_TRUE(fs::exists(keys));
  EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto keysBefore = fs::last_write_time(keys);

  server_->process().stop();
  server_->process().start(server_->port());
  waitForPort(tlsPort_);
  RawTlsClient again(tlsPort_, 0, 20s);
  SSL_set_session(again.ssl(), ticket);
  SSL_SESSION_free(ticket);
  ASSERT_TRUE(again.handshake());
  EXPECT_TRUE(SSL_session_reused(again.ssl())) << "a full handshake after the restart";
  EXPECT_TRUE(again.exchange(heartbeat));
  EXPECT_EQ(fs::last_write_time(keys), keysBefore) << "the restart kept the day's key";
}

}  // namespace
