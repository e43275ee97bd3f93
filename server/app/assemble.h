// The service's parts, put together the same way by mirelo-server and mirelo-server-gui: the
// sessions with the office store behind them, the sink of failed requests, and the FTP service.
// Called once at start-up, before the service starts; the returned network is what the
// administration asks for the online count.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "server/admin/control.h"
#include "server/app/live_stats.h"
#include "server/core/periodic.h"
#include "server/cluster/redis_cluster.h"
#include "server/core/ini.h"
#include "server/core/log.h"
#include "server/core/service.h"
#include "server/ldap/sync.h"
#include "server/org/org.h"
#include "server/sessions/network.h"

namespace mirelo::server {

struct AssembledService {
  std::shared_ptr<SessionNetwork> network;
  std::shared_ptr<ErrorSink> errors;
  // Set when Server.ini names a Redis ([Cluster] Redis=host:port): stop it before the service
  // shuts down, so that the other nodes see this node's users leave at once.
  std::shared_ptr<cluster::RedisCluster> cluster;
  // The periodic line of live figures in the daily log.
  std::shared_ptr<PeriodicTask> statsLog;
  // [LDAP] SyncInterval > 0: the organisation mirrored from the company directory.
  std::shared_ptr<PeriodicDirectorySync> directorySync;
};

// The administration socket of a running server ("admin online", "admin stats", "admin apply"):
// the online count and list and the live figures from the sessions, "apply" as a stop and start
// sequence. nullptr, with a line in
// the log, when the socket cannot be opened (the server runs on without it).
std::unique_ptr<AdminControl> openAdminControl(const std::filesystem::path& home, ServerService& service,
                                               std::shared_ptr<SessionNetwork> network, DailyLog& log);

// `home`: where a relative [LDAP] CAFile is found.
AssembledService assembleService(ServerService& service, Organisation& org, SessionSettings sessionSettings,
                                 const IniFile& serverIni, DailyLog& log, const std::filesystem::path& home = {});

}  // namespace mirelo::server
