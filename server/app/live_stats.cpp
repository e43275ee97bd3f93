/*
 * Gathers the session hub's counts and the process's own figures into one ordered list of name and
 * value pairs, and renders such a list as a single log line.
 */
#include "server/app/live_stats.h"

#include "server/core/process_figures.h"
#include "server/core/tls.h"

namespace mirelo::server {

std::vector<LiveFigure> liveFigures(const SessionHub& hub) {
  // Read once, so the hub's figures below all come from the same result.
  const auto n = hub.liveCounts();
  const auto p = readProcessFigures();
  // Brace initialisation rejects an implicit conversion from size_t to a signed type, hence the
  // explicit cast.
  auto ll = [](std::size_t v) { return static_cast<long long>(v); };
  return {
      {"connections", ll(n.connections)},
      {"tls_connections", ll(n.tlsConnections)},
      {"sessions", ll(n.sessions)},
      {"pending_logins", ll(n.pendingLogins)},
      {"login_timers", ll(n.loginTimers)},
      {"tls_handshakes", ll(n.tlsHandshakes)},
      {"connection_list", ll(n.registered)},
      {"flush_waiting", ll(n.flushWaiting)},
      {"online", ll(n.online)},
      // What OpenSSL holds (sessions, their buffers, the contexts); -1 when not counted.
      {"tls_memory_kib", tlsMemoryBytes() < 0 ? -1 : tlsMemoryBytes() / 1024},
      {"rss_kib", p.rssKiB},
      {"open_files", p.openFiles},
      {"threads", p.threads},
  };
}

std::string liveFiguresLine(const std::vector<LiveFigure>& figures) {
  std::string line = "运行统计：";
  // The space goes before every figure but the first, so connections 3 and online 2 end the line
  // as "connections=3 online=2".
  for (std::size_t i = 0; i < figures.size(); ++i)
    line += (i ? " " : "") + figures[i].name + "=" + std::to_string(figures[i].value);
  return line;
}

}  // namespace mirelo::server
