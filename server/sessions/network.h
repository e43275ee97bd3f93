// The sessions on the server's service: the hub plugged into the bound TCP and UDP sockets, the
// database side of logins and renames, and the settings that tune them.
#pragma once

#include <memory>

#include "server/core/config.h"
#include "server/core/db.h"
#include "server/core/ini.h"
#include "server/core/log.h"
#include "server/core/service.h"
#include "server/org/org.h"
#include "server/sessions/hub.h"

namespace mirelo::server {

// Session settings from Server.ini: the login answer's FTP and portal values, the network filter,
// and [ServerInfo] Pacing (1, or 0 for none), OnlineCheckInterval, GuardTime and SilenceLimit
// (milliseconds; shorter values are for tests), MaxQueueKB (unsent bytes after which a client is
// cut off), LoginTimeout (milliseconds a connection may take to log in, its TLS handshake
// included; 0: no limit), TlsHandshakes (TLS handshakes in progress at most; 0: no bound).
SessionSettings readSessionSettings(const TServerConfig& cfg, const IniFile& ini);

// Where the passwords of some accounts are checked instead of the database (the company
// directory). Called on a login thread; may block.
class PasswordAuthority {
 public:
  enum class Verdict {
    NotMine,      // not an account it manages: the stored hash decides
    Accepted,     // the password is right; it becomes the stored hash
    Refused,      // a wrong password (or the entry is gone)
    Unreachable,  // no answer: the stored hash (the last password it accepted) decides
  };
  virtual ~PasswordAuthority() = default;
  virtual Verdict verify(std::int32_t userId, const std::string& entered) = 0;
};

// Logins check the stored password in memory (upgrading clear text to a hash in the database);
// renames update TUser.
class DbAccountStore : public AccountStore {
 public:
  explicit DbAccountStore(Database& db) : db_(db) {}
  bool verifyPassword(std::int32_t userId, const std::string& stored, const std::string& entered,
                      std::string* replacement) override;
  void verifyNobody(const std::string& entered) override;
  std::optional<std::string> changeNamePassword(std::int32_t userId, const std::string& name,
                                                const std::optional<std::string>& password) override;
  std::optional<std::string> storedPassword(std::int32_t userId) override;
  // Set before the service starts.
  void setAuthority(std::shared_ptr<PasswordAuthority> a) { authority_ = std::move(a); }

 private:
  Database& db_;
  std::shared_ptr<PasswordAuthority> authority_;
};

class SessionNetwork : public NetworkHandler {
 public:
  // Failed requests go to `errors` (the daily log, rate-limited).
  SessionNetwork(ServerService& service, const Organisation& org, SessionSettings settings,
                 std::shared_ptr<ErrorSink> errors = nullptr);
  ~SessionNetwork() override { hub_->shutdown(); }

  void onListening(ServerService& service) override;
  void onAccept(asio::ip::tcp::socket socket) override;
  void onAcceptTls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) override;
  void whenTlsAcceptable(std::function<void()> next) override;
  void onDatagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) override;
  void onStopListening() override;
  void onOnlineCheck() override;
  void onDirectoryLoaded() override;

  SessionHub& hub() { return *hub_; }
  // Passwords of the accounts `a` manages are checked there. Set before the service starts.
  void setPasswordAuthority(std::shared_ptr<PasswordAuthority> a) { store_->setAuthority(std::move(a)); }
  // One node of a cluster: the hub tells the link, and a reload here is passed on to the others.
  void setCluster(std::shared_ptr<ClusterLink> link) {
    cluster_ = link;
    hub_->setCluster(std::move(link));
  }

 private:
  const Organisation& org_;
  std::shared_ptr<DbAccountStore> store_;
  std::shared_ptr<SessionHub> hub_;
  std::shared_ptr<ClusterLink> cluster_;
};

}  // namespace mirelo::server
