// The service's parts, put together the same way by mirelo-server and mirelo-server-gui: the
// sessions with the office store behind them, the sink of failed requests, and the FTP service.
// Called once at start-up, before the service starts; the returned network is what the
// administration asks for the online count.
#pragma once

#include <memory>
#include <vector>

#include "server/admin/control.h"
#include "server/core/ini.h"
#include "server/core/log.h"
#include "server/core/service.h"
#include "server/org/org.h"
#include "server/sessions/network.h"

namespace mirelo::server {

struct AssembledService {
  std::shared_ptr<SessionNetwork> network;
  std::shared_ptr<ErrorSink> errors;
};

// What "admin online" lists: the accounts online on this server now.
std::vector<OnlineUser> onlineUsers(SessionNetwork& network);

AssembledService assembleService(ServerService& service, Organisation& org, SessionSettings sessionSettings,
                                 const IniFile& serverIni, DailyLog& log);

}  // namespace mirelo::server
