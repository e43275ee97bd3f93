// mirelo-bench's command line (see options.h).
#include "bench/mirelo_bench/options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <iterator>

namespace mirelo::bench {

namespace {

// Turns the command line into an Options in one pass and then checks how the options fit together,
// so their order matters only when one is repeated. Defaults sit in Options; a zero in users or
// accounts is left for main() to fill in by scenario. Refused input ends in usage(), which exits
// with status 2. As it does not return, the code after a call may rely on the refused condition
// being false.
[[noreturn]] void usage(const std::string& why = {}) {
  if (!why.empty()) std::cerr << "mirelo-bench: " << why << "\n";
  std::cerr << "usage: mirelo-bench SCENARIO [options]\n"
               "  scenarios: login | relay | presence | offline | hold | mixed | paced | failover | soak\n"
               "  server:    --home DIR [--server PATH] [--fresh] [--accounts N] [--departments M]\n"
               "             [--pacing 0|1] [--set Key=Value (more [ServerInfo])]\n"
               "             or   --host H --port P [--server-pid PID]\n"
               "             or   --host H --ports P1,P2,P3 [--server-pids PID1,PID2,PID3] (cluster nodes)\n"
               "  load:      --users N --duration S --rate R --size B --window W --changes K\n"
               "             --messages K --storm L --clients C --batch B --password PW --timeout S\n"
               "  soak:      --cycles N --sample S [--admin DIR (a running server's folder)]\n"
               "             (and --users residents, --window cycles at once)\n"
               "  probe:     --probes N --probe-ms MS\n"
               "  TLS:       --tls [--tls-port P (of a running server)] [--tickets (login: resume with a ticket\n"
               "             from an earlier connection)]\n"
               "  output:    --json\n";
  std::exit(2);
}

// Splits at the commas: "7001,7002" has its comma at 4, gives 7001, goes on at 5 and ends with
// 7002.
std::vector<long long> numberList(const std::string& text) {
  std::vector<long long> out;
  std::size_t at = 0;
  // The test is <= so that an empty text or a trailing comma still yields an empty part, which is
  // refused below instead of being dropped.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    long long v = std::strtoll(part.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so 80x leaves `end` on the x and is
    // refused. Zero and negative numbers are refused as well, since ports and process ids are
    // positive.
    if (part.empty() || *end != '\0' || v <= 0) usage("'" + text + "' is not a list of numbers");
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) usage();
  o.scenario = argv[1];
  static const char* known[] = {"login", "relay", "presence", "offline", "hold", "mixed", "paced", "failover", "soak"};
  if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return o.scenario == k; }) ==
      std::end(known))
    usage("unknown scenario '" + o.scenario + "'");
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own `i`, so that the value is not read as an option on the next round. The
    // next argument is taken as it stands, even if it begins with dashes.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    // Whole-number options come through here too and are cut by the cast at the caller: 1e3 gives
    // 1000, 2.7 gives 2.
    auto num = [&]() -> double {
      std::string v = val();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // An `end` still at the start means no number was found, and one short of the terminator
      // means trailing text. As negative values are refused, the -1 default of pacing cannot be
      // typed and keeps meaning that the option was absent.
      if (end == v.c_str() || *end || !std::isfinite(d) || d < 0) usage("bad value for " + a + ": " + v);
      return d;
    };
    // Repeating an option with a single value keeps the last one, while --set, --ports and
    // --server-pids add to what came before.
    if (a == "--host") o.host = val();
    else if (a == "--port") o.port = static_cast<int>(num());
    else if (a == "--server-pid") o.serverPid = static_cast<pid_t>(num());
    else if (a == "--home") o.home = val();
    else if (a == "--server") o.serverBin = val();
    else if (a == "--fresh") o.fresh = true;
    else if (a == "--users") o.users = static_cast<int>(num());
    else if (a == "--accounts") o.accounts = static_cast<int>(num());
    else if (a == "--departments") o.departments = static_cast<int>(num());
    else if (a == "--rate") o.rate = num();
    else if (a == "--duration") o.duration = num();
    else if (a == "--size") o.size = static_cast<int>(num());
    else if (a == "--window") o.window = static_cast<int>(num());
    else if (a == "--changes") o.changes = static_cast<int>(num());
    else if (a == "--messages") o.messages = static_cast<int>(num());
    else if (a == "--storm") o.storm = static_cast<int>(num());
    else if (a == "--pacing") o.pacing = static_cast<int>(num());
    else if (a == "--clients") o.clients = static_cast<int>(num());
    else if (a == "--probes") o.probes = static_cast<int>(num());
    else if (a == "--probe-ms") o.probeMs = static_cast<int>(num());
    else if (a == "--batch") o.batch = static_cast<int>(num());
    else if (a == "--timeout") o.timeout = num();
    else if (a == "--password") o.password = val();
    else if (a == "--set") o.serverInfo += val() + "\r\n";
    else if (a == "--json") o.json = true;
    else if (a == "--cycles") o.cycles = static_cast<long long>(num());
    else if (a == "--sample") o.sampleSeconds = std::max(0.2, num());
    else if (a == "--admin") o.adminHome = val();
    else if (a == "--tls") o.tls = true;
    else if (a == "--tickets") o.tickets = true;
    else if (a == "--tls-port") o.tlsPort = static_cast<int>(num());
    else if (a == "--ports") for (long long p : numberList(val())) o.ports.push_back(static_cast<int>(p));
    else if (a == "--server-pids") for (long long p : numberList(val())) o.serverPids.push_back(static_cast<pid_t>(p));
    else usage("unknown option '" + a + "'");
  }
  // Has to precede the checks below: --ports 7001,7002 sets port to 7001, so the test for a
  // missing port passes. An explicit --port is kept.
  if (!o.ports.empty() && o.port == 0) o.port = o.ports[0];
  // main() measures serverPid, so with --server-pids alone its memory and CPU figures are those of
  // the first node.
  if (!o.serverPids.empty() && o.serverPid == 0) o.serverPid = o.serverPids[0];
  if (!o.ports.empty() && !o.home.empty()) usage("--ports names running servers; it does not go with --home");
  if (!o.ports.empty() && o.tls) usage("--ports is for the plain port");
  if (o.home.empty() && o.port == 0) usage("give --home DIR (own server) or --port P (running server)");
  // The lower bound is the 8 bytes of send time plus the 8 of sequence number that
  // ChatTemplate::make() writes over the text.
  if (o.size < 16 || o.size > 370) usage("--size must be 16..370 (the text carries a time stamp)");
  if (o.departments < 1) usage("--departments must be at least 1");
  if (o.duration > 3600 || o.timeout > 3600) usage("--duration and --timeout are limited to an hour");
  // Raised instead of refused: --window 0, or 0.5 which the cast cuts to 0, becomes 1.
  if (o.window < 1) o.window = 1;
  return o;
}

}  // namespace mirelo::bench
