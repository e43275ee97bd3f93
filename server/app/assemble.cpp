/*
 * Wires one server together from its configuration: sessions, the office services behind them, the
 * optional Redis cluster, the statistics log, the optional LDAP parts and the FTP factory.
 * assembleService builds the network first, because the later parts are attached to it or capture
 * it, and returns the shared handles its caller must keep. openAdminControl then exposes the same
 * network and service to administration requests. Many callbacks hold the service and log by plain
 * reference, so both must outlive the objects returned here.
 */
#include "server/app/assemble.h"

#include <stdexcept>
#include <string>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "server/ftp/ftp_service.h"
#include "server/ldap/auth.h"
#include "server/office/office.h"

namespace mirelo::server {
namespace {

// Bridges two classes that are both called FtpService: the interface the service works with and
// the implementation in mirelo::ftp. The implementation reports a failed start in its result,
// which start() turns into an exception carrying the error text.
class FtpAdapter : public FtpService {
 public:
  FtpAdapter(asio::io_context& io, mirelo::ftp::FtpConfig cfg) : ftp_(io, std::move(cfg)) {}
  void start() override {
    auto r = ftp_.start();
    if (!r) throw std::runtime_error(r.error);
  }
  void stop() noexcept override { ftp_.stop(); }

 private:
  mirelo::ftp::FtpService ftp_;
};

// [Cluster] Redis=host:port makes this server one node of several on the same database; absent,
// it is a single server and never touches Redis. NodeName defaults to host name and port.
std::shared_ptr<cluster::RedisCluster> joinCluster(ServerService& service, SessionNetwork& network,
                                                   const IniFile& ini, DailyLog& log) {
  const std::string redis = ini.readString("Cluster", "Redis", "");
  if (redis.empty()) return nullptr;
  cluster::ClusterSettings cs;
  // A malformed address is logged and gives nullptr instead of throwing, so assembly carries on
  // without a cluster.
  if (!cluster::parseRedisAddress(redis, cs.redisHost, cs.redisPort)) {
    log.log("[Cluster] Redis=" + redis + " 不是 主机:端口 的形式；本服务器单独运行，不加入集群");
    return nullptr;
  }
  cs.redisUser = ini.readString("Cluster", "RedisUser", "");
  cs.redisPassword = ini.readString("Cluster", "RedisPassword", "");
  cs.nodeName = ini.readString("Cluster", "NodeName", "");
  if (cs.nodeName.empty()) {
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so even a truncated host name stays
    // terminated. If the call fails or the name is empty, "mirelo" stands in; host "alpha" with
    // port 8000 gives "alpha:8000".
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "mirelo");
    cs.nodeName = std::string(host) + ":" + std::to_string(service.config().ServerPort);
  }
  // Reads an interval in milliseconds, with the default already in the settings when the key is
  // absent. Values below 100 are raised: 20, 0 or a negative number all become 100.
  auto ms = [&](const char* key, std::chrono::milliseconds def) {
    return std::chrono::milliseconds(std::max(100, ini.readInteger("Cluster", key, static_cast<int>(def.count()))));
  };
  cs.ownerTtl = ms("OwnerTtl", cs.ownerTtl);
  cs.refresh = ms("RefreshInterval", cs.refresh);
  cs.sweep = ms("SweepInterval", cs.sweep);
  auto c = std::make_shared<cluster::RedisCluster>(
      service.ioContext().get_executor(), cs, [&log](const std::string& line) { log.log(line); },
      [&service] { service.reloadDirectory(); });
  // Events and network are connected before start(), so the cluster does not begin running without
  // its receivers.
  c->setEvents(network.hub().clusterEvents());
  network.setCluster(c);
  c->start();
  log.log("集群节点 " + cs.nodeName + "，总线 Redis " + cs.redisHost + ":" + std::to_string(cs.redisPort));
  return c;
}

}  // namespace

std::unique_ptr<AdminControl> openAdminControl(const std::filesystem::path& home, ServerService& service,
                                               std::shared_ptr<SessionNetwork> network, DailyLog& log) {
  // The handlers share ownership of the network but refer to the service by reference, so the
  // control must be destroyed before the service.
  AdminHandlers admin;
  admin.onlineCount = [network] { return network->hub().onlineCount(); };
  admin.onlineUsers = [network] {
    std::vector<OnlineUser> out;
    for (auto& e : network->hub().onlineAccounts()) out.push_back({e.userId, e.userCode, e.userName});
    return out;
  };
  admin.stats = [network] { return liveFigures(network->hub()); };
  admin.reload = [&service] { service.reloadDirectory(); };
  // The state text is read only after start() has returned, so the reply describes the service
  // after the restart, not before it.
  admin.apply = [&service] {
    service.stop(false);
    service.start();
    return service.status().stateText;
  };
  try {
    return std::make_unique<AdminControl>(home, std::move(admin));
  } catch (const std::exception& e) {
    log.log(std::string("管理通道未能打开：") + e.what());
    return nullptr;
  }
}

AssembledService assembleService(ServerService& service, Organisation& org, SessionSettings sessionSettings,
                                 const IniFile& serverIni, DailyLog& log, const std::filesystem::path& home) {
  AssembledService a;
  a.errors = std::make_shared<ErrorSink>(log);
  a.network = std::make_shared<SessionNetwork>(service, org, std::move(sessionSettings), a.errors);
  OfficeSettings office;
  office.msgKey = serverIni.readString("ServerInfo", "MsgKey", office.msgKey);
  office.cluster = !serverIni.readString("Cluster", "Redis", "").empty();
  // The office services are in place before the network is handed to the service as its handler.
  a.network->hub().setServices(std::make_shared<OfficeServices>(service.database(), org, std::move(office)));
  service.setNetworkHandler(a.network);
  a.cluster = joinCluster(service, *a.network, serverIni, log);
  a.statsLog = std::make_shared<PeriodicTask>(
      std::chrono::milliseconds(serverIni.readInteger("ServerInfo", "StatsLogInterval", 3600000)),
      [network = a.network, &log] { log.log(liveFiguresLine(liveFigures(network->hub()))); });
  const LdapSettings ldap = readLdapSettings(serverIni, home.string());
  // Password checking and mirroring are switched separately: with authenticate on and an interval
  // of 0, the authority is installed but no periodic sync is created.
  if (ldap.enabled) {
    auto logLine = [&log](const std::string& line) { log.log(line); };
    if (ldap.authenticate)
      a.network->setPasswordAuthority(std::make_shared<LdapAuthenticator>(ldap, service.database(), logLine));
    if (ldap.syncIntervalMinutes > 0)
      a.directorySync = std::make_shared<PeriodicDirectorySync>(ldap, service.database(), logLine, [&service, logLine] {
        // A failed reload becomes a log line, so the exception does not escape into the sync that
        // called back.
        try {
          service.reloadDirectory();
        } catch (const std::exception& e) {
          logLine(std::string("重新读取组织结构失败：") + e.what());
        }
      }, std::chrono::minutes(ldap.syncIntervalMinutes));
    log.log("公司目录 " + ldap.url + (ldap.authenticate ? "：目录帐号的密码由目录验证" : "") +
            (ldap.syncIntervalMinutes > 0 ? "；每 " + std::to_string(ldap.syncIntervalMinutes) + " 分钟同步一次" : ""));
  }
  // The factory reads port, user and password from the configuration passed to each call, not from
  // values captured during assembly.
  service.setFtpFactory([&service, errors = a.errors](const TServerConfig& c, const std::filesystem::path& dir,
                                                      DailyLog& lg) -> std::unique_ptr<FtpService> {
    mirelo::ftp::FtpConfig fc;
    // Checked before the cast to 16 bits, which would otherwise wrap silently: 65537 would become
    // port 1.
    if (c.UserInfo.FtpPort <= 0 || c.UserInfo.FtpPort > 65535)
      throw std::runtime_error("port " + std::to_string(c.UserInfo.FtpPort) + " is out of range");
    fc.port = static_cast<std::uint16_t>(c.UserInfo.FtpPort);
    fc.user = c.UserInfo.FtpUser;
    fc.password = c.UserInfo.FtpPassword;
    fc.homeDir = dir / "FILES" / "FILES";
    fc.tls = service.tlsContext();  // the TLS port's certificate, when it is on
    fc.log = [&lg](std::string_view line) { lg.log(line); };
    // The prefix sets FTP failures apart from others in the shared sink: "STOR" is recorded as
    // "FTP STOR".
    fc.failure = [errors](std::string_view command, std::string_view user, std::string_view reply) {
      errors->failed("FTP " + std::string(command), user, reply);
    };
    return std::make_unique<FtpAdapter>(service.ioContext(), std::move(fc));
  });
  return a;
}

}  // namespace mirelo::server
