/*
 * Turns the configuration into session settings, checks and changes passwords against the TUser
 * table, and links the server service's events to the session hub. SessionNetwork creates the
 * account store and gives it to the hub, which calls it from its worker pools during logins and
 * password changes. Sockets, datagrams and timer events go from the service to the hub, while the
 * hub's datagrams go back through the service. Directory snapshots reach the hub when listening
 * starts and after each reload.
 */
#include "server/sessions/network.h"

#include <algorithm>
#include <random>

#include "server/org/password.h"

namespace mirelo::server {

SessionSettings readSessionSettings(const TServerConfig& cfg, const IniFile& ini) {
  SessionSettings s;
  s.pacing = ini.readInteger("ServerInfo", "Pacing", 1) != 0;
  s.onlineCheckInterval = std::chrono::milliseconds(std::max(1, ini.readInteger("ServerInfo", "OnlineCheckInterval", 300000)));
  s.guardTime = std::chrono::milliseconds(std::max(0, ini.readInteger("ServerInfo", "GuardTime", 60000)));
  // Derived from the value after its lower bound was applied, so it has to follow that line:
  // 300000 ms gives 600000 ms.
  s.onlineGuardTime = 2 * s.onlineCheckInterval;
  s.silenceLimit = std::chrono::milliseconds(std::max(0, ini.readInteger("ServerInfo", "SilenceLimit", 70000)));
  s.loginTimeout = std::chrono::milliseconds(std::max(0, ini.readInteger("ServerInfo", "LoginTimeout", 60000)));
  // Negative values are raised to 0 before the cast, which would otherwise turn them into a huge
  // limit. The hub takes 0 as no limit.
  s.tlsHandshakes = static_cast<std::size_t>(std::max(0, ini.readInteger("ServerInfo", "TlsHandshakes", static_cast<int>(s.tlsHandshakes))));
  // Given in KB and kept in bytes: 8192 becomes 8388608, and anything below 64 becomes 65536. The
  // cast comes before the multiplication, so the product is not computed in int.
  s.maxQueueBytes = static_cast<std::size_t>(std::max(64, ini.readInteger("ServerInfo", "MaxQueueKB", 8192))) * 1024;
  s.loginThreads = static_cast<unsigned>(std::clamp(ini.readInteger("ServerInfo", "LoginThreads", static_cast<int>(s.loginThreads)), 1, 64));
  // Unlike the login threads, 0 is allowed here: the calling thread then does all the shares
  // itself.
  s.fanOutThreads = static_cast<unsigned>(std::clamp(ini.readInteger("ServerInfo", "FanOutThreads", static_cast<int>(s.fanOutThreads)), 0, 64));
  s.allowedIP = cfg.UserInfo.AllowedIP;
  s.deniedIP = cfg.UserInfo.DeniedIP;
  s.serverFtp = cfg.UserInfo.ServerFtp;
  s.clientFtp = cfg.UserInfo.ClientFtp;
  s.urlName = cfg.UrlName;
  s.updateFile = cfg.UserInfo.UpdateFile;
  s.ftpUser = cfg.UserInfo.FtpUser;
  s.ftpPassword = cfg.UserInfo.FtpPassword;
  s.ftpHost = cfg.UserInfo.FtpIP;
  s.ftpPath = cfg.UserInfo.FtpPath;
  s.ftpPort = cfg.UserInfo.FtpPort;
  return s;
}

namespace {

// What an unknown name and a clear-text password are checked against, so that they take as long
// as a real check: a hash of a random password at the current cost.
const std::string& dummyHash() {
  // Made on first use and then shared; the language guarantees one initialisation even when
  // several login threads arrive together. The first caller also pays for the hashing.
  static const std::string hash = [] {
    std::random_device rd;
    std::string random;
    for (int i = 0; i < 16; ++i) random += static_cast<char>('a' + rd() % 26);
    return hashPassword(random);
  }();
  return hash;
}

}  // namespace

// The result is dropped on purpose, since just the time spent matters. checkLogin() calls this
// when no account has the entered name.
void DbAccountStore::verifyNobody(const std::string& entered) { (void)checkPassword(dummyHash(), entered); }

// An authority, if set, is asked first. Its refusal is final even if the stored value would match;
// when the account is not its own or it cannot be reached, the stored value decides. The
// replacement is filled in after a database write that did not throw, and the caller then updates
// its copy in memory.
bool DbAccountStore::verifyPassword(std::int32_t userId, const std::string& stored, const std::string& entered,
                                    std::string* replacement) {
  if (authority_) {
    switch (authority_->verify(userId, entered)) {
      case PasswordAuthority::Verdict::NotMine:
      case PasswordAuthority::Verdict::Unreachable:
        break;
      case PasswordAuthority::Verdict::Refused:
        return false;
      case PasswordAuthority::Verdict::Accepted:
        // Kept as the hash of the last password the directory accepted: what logins fall back
        // on while it cannot be reached. Rewritten only when it changed.
        if (!checkPassword(stored, entered).ok) {
          std::string hash = hashPassword(entered);
          try {
            db_.with([&](soci::session& s) { replaceStoredPassword(s, userId, stored, hash); });
            // Comes after the write: if that throws, the account in memory keeps the old value, as
            // the row does.
            if (replacement) *replacement = hash;
          } catch (const std::exception&) {
            // The login stands; the hash is written at a later one.
          }
        }
        return true;
    }
  }
  // A clear-text value compares at once: the hash's time is spent all the same.
  if (!isPasswordHash(stored)) verifyNobody(entered);
  PasswordCheck check = checkPassword(stored, entered);
  if (check.ok && check.replacement) {
    // Only if the row still holds what was checked: a concurrent change of password wins.
    try {
      // Passes the old value along with the new one, so that the update can be tied to what was
      // checked.
      db_.with([&](soci::session& s) { replaceStoredPassword(s, userId, stored, *check.replacement); });
      if (replacement) *replacement = *check.replacement;
    } catch (const std::exception&) {
      // The login stands; the value is upgraded at a later one.
    }
  }
  return check.ok;
}

// Returns the new hash for the caller to keep in memory, or nothing when just the name changed. A
// failure is thrown, and the hub then announces no new name.
std::optional<std::string> DbAccountStore::changeNamePassword(std::int32_t userId, const std::string& name,
                                                              const std::optional<std::string>& password) {
  std::optional<std::string> hash;
  // Hashing is slow, so it is done before a database session is taken.
  if (password) hash = hashPassword(*password);
  db_.with([&](soci::session& s) {
    // SOCI binds by reference, so this copy and the hash must live until the statement has run.
    int id = userId;
    soci::statement st = hash ? (s.prepare << "UPDATE TUser SET UserName=:n, Psw=:p WHERE UserID=:id",
                                 soci::use(name), soci::use(*hash), soci::use(id))
                              : (s.prepare << "UPDATE TUser SET UserName=:n WHERE UserID=:id",
                                 soci::use(name), soci::use(id));
    st.execute(true);
    // No row matched the id: without the throw, a deleted user would be reported as renamed.
    if (st.get_affected_rows() == 0) throw std::runtime_error("Record Not Found");
  });
  return hash;
}

// Empty both for a missing row and for a NULL password, so callers cannot tell the two apart.
std::optional<std::string> DbAccountStore::storedPassword(std::int32_t userId) {
  std::optional<std::string> out;
  db_.with([&](soci::session& s) {
    int id = userId;
    std::string psw;
    soci::indicator ind = soci::i_null;
    s << "SELECT " + textColumn(s, db_.dialect().kind, "Psw") + " FROM TUser WHERE UserID=:id", soci::into(psw, ind),
        soci::use(id);
    // Clears the result at the start of the read, so a repeated run of this lambda could not leave
    // an earlier value behind.
    out.reset();
    if (s.got_data() && ind == soci::i_ok) out = psw;
  });
  return out;
}

SessionNetwork::SessionNetwork(ServerService& service, const Organisation& org, SessionSettings settings,
                               std::shared_ptr<ErrorSink> errors)
    : org_(org) {
  store_ = std::make_shared<DbAccountStore>(service.database());
  // Has to be owned by a shared_ptr, because accept() calls shared_from_this(). The datagram
  // callback holds the service by reference, so the service must outlive the hub's use of it.
  hub_ = std::make_shared<SessionHub>(
      std::move(settings), store_,
      [&service](const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> data) {
        service.sendDatagram(to, std::move(data));
      });
  // The callback shares ownership of the sink. Without a sink no log is set, and the hub's
  // failed() returns at once.
  if (errors)
    hub_->setFailureLog([errors](int code, const std::string& account, const std::string& error) {
      errors->failed(code, account, error);
    });
}

// Logins find no account until this has run. If the snapshot is already in place, the hub leaves
// its table as it is.
void SessionNetwork::onListening(ServerService&) { hub_->setDirectory(org_.snapshot()); }
void SessionNetwork::onAccept(asio::ip::tcp::socket socket) { hub_->accept(std::move(socket)); }
void SessionNetwork::onAcceptTls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  hub_->accept(std::move(socket), std::move(tls));
}
void SessionNetwork::whenTlsAcceptable(std::function<void()> next) { hub_->whenHandshakeFree(std::move(next)); }
void SessionNetwork::onDatagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
  hub_->datagram(data, from);
}
// Closes the connections but leaves the worker pools running; those are joined in the hub's
// shutdown().
void SessionNetwork::onStopListening() { hub_->closeAll(); }
void SessionNetwork::onOnlineCheck() { hub_->onlineCheck(); }
void SessionNetwork::onDirectoryLoaded() {
  // The hub gets the new table before the cluster is told, so whatever the cluster then looks up
  // there is current.
  hub_->setDirectory(org_.snapshot());
  if (cluster_) cluster_->directoryReloaded();
}

}  // namespace mirelo::server
