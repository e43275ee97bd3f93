// mirelo-bench's command line: the scenario, where the server is (its own in a home folder, or
// running ones), the load's knobs and the output form. parse() prints the usage and exits with
// status 2 on anything it does not take. Main thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirelo::bench {

struct Options {
  std::string scenario;
  std::string host = "127.0.0.1";
  int port = 0;
  pid_t serverPid = 0;
  std::string home;
  std::string serverBin;
  bool fresh = false;
  int users = 0;
  int accounts = 0;  // size of the seeded directory (default: what the scenario needs)
  int departments = 10;
  double rate = 0;       // relay: messages per second in total (0: as fast as the window allows)
  double duration = 10;  // seconds of load
  int size = 64;         // chat text bytes
  int window = 8;        // relay without a rate: messages in flight per sender
  int changes = 20;      // presence: state changes
  int messages = 5;      // offline: messages per offline user
  int storm = 0;         // offline: wrong-password logins in flight before the messages are sent
  int pacing = -1;       // Pacing written to Server.ini (-1: the scenario's choice)
  int clients = 50;      // paced: the other clients
  int probes = 3;
  int probeMs = 20;
  int batch = 0;         // login/hold/mixed: logins in flight at once (0: all)
  double timeout = 300;  // seconds any phase may take at most
  std::string password = "pass";
  std::string serverInfo;  // more [ServerInfo] lines for the server's own Server.ini
  bool json = false;
  long long cycles = 0;       // soak: connection cycles to run (0: for the duration)
  double sampleSeconds = 5;   // soak: seconds between rows
  std::string adminHome;      // soak: the running server's folder, for its live counts
  bool tls = false;  // the simulated clients use the TLS port (the probe stays on the plain one)
  bool tickets = false;  // login --tls: every client resumes with a ticket got by an earlier connection
  int tlsPort = 0;
  // Several running servers (the nodes of a cluster): client k connects to ports[k % n].
  std::vector<int> ports;
  std::vector<pid_t> serverPids;  // failover: the nodes' processes, in the order of `ports`
};

Options parse(int argc, char** argv);

}  // namespace mirelo::bench
