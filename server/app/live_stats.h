// The running server's live figures, for the operator: the session hub's live-object counts and
// what the process holds (resident memory, descriptors, threads). "admin stats" asks for them;
// a line with them goes to the daily log at a fixed interval ([ServerInfo] StatsLogInterval,
// milliseconds, one hour by default, 0: never), so that a slow leak shows before it hurts.
//
// Threads: from any thread (the periodic line is written by a PeriodicTask, see assemble.cpp).
#pragma once

#include <string>
#include <vector>

#include "server/admin/control.h"
#include "server/sessions/hub.h"

namespace mirelo::server {

std::vector<LiveFigure> liveFigures(const SessionHub& hub);

// The daily log's line for `figures`.
std::string liveFiguresLine(const std::vector<LiveFigure>& figures);

}  // namespace mirelo::server
