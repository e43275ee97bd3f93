// mirelo-bench: a load generator speaking the client side of the protocol for thousands of
// simulated users from one process (one I/O thread), printing what it measured.
//
//   mirelo-bench SCENARIO [options]
//   scenarios: login relay presence offline hold mixed paced failover soak
//
// Server: --home DIR prepares DIR (Server.ini on SQLite, init-db and seed-demo when the database
// is new or seeded with another size) and runs mirelo-server there for the run; or --host/--port
// (and --server-pid for its memory) attach to a running one.
//
// Every run also keeps a few extra connections sending heartbeats every 20 ms on a thread of
// their own and reports the largest gap between two answers: a server that stalls shows there.
#include <asio.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/presence.h"
#include "protocol/codes.h"
#include "protocol/framing.h"
#include "protocol/records.h"
#include "protocol/text.h"
#include "server/admin/control.h"
#include "server/core/tls.h"
#include "server/testing/server_process.h"

namespace fs = std::filesystem;
using namespace mirelo;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------------------------
// Options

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
  int batch = 0;         // hold/mixed: logins at once (0: all)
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

std::vector<long long> numberList(const std::string& text) {
  std::vector<long long> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    long long v = std::strtoll(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || v <= 0) usage("'" + text + "' is not a list of numbers");
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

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
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    auto num = [&]() -> double {
      std::string v = val();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !std::isfinite(d) || d < 0) usage("bad value for " + a + ": " + v);
      return d;
    };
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
  if (!o.ports.empty() && o.port == 0) o.port = o.ports[0];
  if (!o.serverPids.empty() && o.serverPid == 0) o.serverPid = o.serverPids[0];
  if (!o.ports.empty() && !o.home.empty()) usage("--ports names running servers; it does not go with --home");
  if (!o.ports.empty() && o.tls) usage("--ports is for the plain port");
  if (o.home.empty() && o.port == 0) usage("give --home DIR (own server) or --port P (running server)");
  if (o.size < 16 || o.size > 370) usage("--size must be 16..370 (the text carries a time stamp)");
  if (o.departments < 1) usage("--departments must be at least 1");
  if (o.duration > 3600 || o.timeout > 3600) usage("--duration and --timeout are limited to an hour");
  if (o.window < 1) o.window = 1;
  return o;
}

// ---------------------------------------------------------------------------------------------
// Figures

struct Samples {
  std::vector<double> v;  // milliseconds
  void add(double ms) { v.push_back(ms); }
  std::size_t count() const { return v.size(); }
  double pct(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size()));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  }
  double max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

struct Report {
  std::vector<std::pair<std::string, std::string>> rows;
  void add(const std::string& k, double v, int digits = 2) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << v;
    rows.emplace_back(k, s.str());
  }
  void add(const std::string& k, long long v) { rows.emplace_back(k, std::to_string(v)); }
  void add(const std::string& k, int v) { rows.emplace_back(k, std::to_string(v)); }
  void add(const std::string& k, std::size_t v) { rows.emplace_back(k, std::to_string(v)); }
  void text(const std::string& k, const std::string& v) { rows.emplace_back(k, "\"" + v + "\""); }
  void latency(const std::string& k, Samples& s) {
    add(k + "_p50_ms", s.pct(50), 3);
    add(k + "_p99_ms", s.pct(99), 3);
    add(k + "_max_ms", s.max(), 3);
  }
  void print(bool json) {
    if (json) {
      std::cout << "{";
      for (std::size_t i = 0; i < rows.size(); ++i)
        std::cout << (i ? ", " : "") << "\"" << rows[i].first << "\": " << rows[i].second;
      std::cout << "}\n";
      return;
    }
    std::size_t w = 0;
    for (auto& r : rows) w = std::max(w, r.first.size());
    for (auto& r : rows) {
      std::string v = r.second;
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      std::cout << "  " << r.first << std::string(w - r.first.size() + 2, ' ') << v << "\n";
    }
  }
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// VmHWM and VmRSS of a process in KiB (0 when unreadable).
std::pair<long long, long long> memoryOf(pid_t pid) {
  if (pid <= 0) return {0, 0};
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  long long hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atoll(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atoll(line.c_str() + 6);
  }
  return {hwm, rss};
}

double cpuSecondsOf(pid_t pid) {
  if (pid <= 0) return 0;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(stat.substr(p + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::atof(f.c_str());
    if (i == 15) st = std::atof(f.c_str());
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads /proc/PID/task/TID/`name` of every thread of a process (none when `pid` is not one).
template <class F>
void forEachThreadFile(pid_t pid, const char* name, F&& read) {
  if (pid <= 0) return;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(readFile((task.path() / name).string()));
    read(in);
  }
}

// CPU time of all of a process's threads in seconds, to the nanosecond (the scheduler's own
// count; the clock ticks of /proc/PID/stat are too coarse for a second or two of an idle server).
// Threads that ended meanwhile are missing: compare spans in which the server starts none.
double preciseCpuSecondsOf(pid_t pid) {
  double ns = 0;
  forEachThreadFile(pid, "schedstat", [&](std::istringstream& in) {
    double t = 0;
    if (in >> t) ns += t;
  });
  return ns / 1e9;
}

// Context switches of all of a process's threads, voluntary and not (0 when unreadable). A relayed
// message that wakes a sleeping thread costs more than the work it does, and on a shared machine
// this count is steadier than CPU time.
long long contextSwitchesOf(pid_t pid) {
  long long n = 0;
  forEachThreadFile(pid, "status", [&](std::istringstream& in) {
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::atoll(line.c_str() + line.find(':') + 1);
  });
  return n;
}

// ---------------------------------------------------------------------------------------------
// The server: prepared and started here, or attached to

class Server {
 public:
  explicit Server(Options& o) : o_(o) {}
  ~Server() { stop(); }

  void start(int accounts, bool pacing) {
    if (o_.home.empty()) return;  // attached to a running server
    fs::path home = fs::absolute(o_.home);
    fs::create_directories(home);
    fs::path bin = o_.serverBin.empty() ? fs::read_symlink("/proc/self/exe").parent_path() / "mirelo-server"
                                        : fs::path(o_.serverBin);
    if (!fs::exists(bin)) throw std::runtime_error("no server program at " + bin.string() + " (use --server)");
    if (o_.port == 0) o_.port = server::test::freePort();
    if (o_.tls && o_.tlsPort == 0) o_.tlsPort = server::test::freePort();
    fs::path db = home / "mirelo.db";
    fs::path stamp = home / "bench-seed.txt";
    std::string want = std::to_string(accounts) + " " + std::to_string(o_.departments) + " " + o_.password;
    if (o_.fresh || !fs::exists(db) || readFile(stamp.string()) != want) {
      fs::remove(db);
      fs::remove(stamp);
    }
    server::test::IniOptions ini;
    ini.sqliteFile = db;
    ini.port = o_.port;
    // The probe's connections never log in: they stay for the whole run.
    ini.serverInfo = std::string("Pacing=") + (pacing ? "1" : "0") + "\r\nLoginTimeout=86400000\r\n" + o_.serverInfo;
    if (o_.tls) ini.serverInfo += "TlsPort=" + std::to_string(o_.tlsPort) + "\r\n";
    server::test::writeServerIni(home / "Server.ini", ini);
    process_ = std::make_unique<server::test::ServerProcess>(bin, home);
    if (!fs::exists(db)) {
      auto t0 = Clock::now();
      process_->run({"init-db"}, false);
      process_->run({"seed-demo", "--users", std::to_string(accounts), "--departments", std::to_string(o_.departments),
                     "--password", o_.password},
                    false);
      std::ofstream(stamp) << want;
      std::cerr << "prepared " << home.string() << ": " << accounts << " accounts, " << o_.departments
                << " departments in " << secondsSince(t0) << " s\n";
    }
    if (o_.tls && !fs::exists(home / "mirelo.crt")) process_->run({"make-cert"});
    process_->start(static_cast<unsigned short>(o_.port), home / "server-stdout.log");
    o_.serverPid = process_->pid();
  }

  void stop() {
    if (process_) process_->stop();
  }

 private:
  Options& o_;
  std::unique_ptr<server::test::ServerProcess> process_;
};

// ---------------------------------------------------------------------------------------------
// Heartbeat probe: its own thread and io_context, connections that never log in (a heartbeat is
// answered on any connection), one heartbeat every few milliseconds each.

class Probe {
 public:
  Probe(const Options& o) : o_(o) {}
  ~Probe() { stop(); }

  void start() {
    if (o_.probes <= 0) return;
    for (int i = 0; i < o_.probes; ++i) links_.push_back(std::make_unique<Link>(io_));
    for (auto& l : links_) {
      std::error_code ec;
      l->sock.connect({asio::ip::make_address(o_.host), static_cast<unsigned short>(o_.port)}, ec);
      if (ec) throw std::runtime_error("probe connect: " + ec.message());
      l->sock.set_option(asio::ip::tcp::no_delay(true));
      read(*l);
      tick(*l);
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      stopping_ = true;
      for (auto& l : links_) {
        std::error_code ec;
        l->timer.cancel();
        l->sock.close(ec);
      }
    });
    thread_.join();
  }

  // Figures since the last call (started at the beginning of the measured phase).
  void reset() {
    asio::post(io_, [this] {
      for (auto& l : links_) {
        l->maxGap = 0;
        l->rtt.v.clear();
        l->lastAnswer = Clock::now();
      }
    });
  }

  void report(Report& r) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    double gap = 0;
    Samples rtt;
    std::size_t unanswered = 0;
    asio::post(io_, [&] {
      for (auto& l : links_) {
        gap = std::max(gap, std::max(l->maxGap, msBetween(l->lastAnswer, Clock::now())));
        rtt.v.insert(rtt.v.end(), l->rtt.v.begin(), l->rtt.v.end());
        // Heartbeats younger than a second may still be on their way.
        for (auto& t : l->pending)
          if (msBetween(t, Clock::now()) > 1000) ++unanswered;
      }
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      r.text("probe", "no answer from the probe thread");
      return;
    }
    r.add("probe_interval_ms", o_.probeMs);
    r.add("probe_max_gap_ms", gap, 1);
    r.add("probe_rtt_p99_ms", rtt.pct(99), 3);
    r.add("probe_rtt_max_ms", rtt.max(), 3);
    r.add("probe_unanswered", unanswered);
  }

 private:
  struct Link {
    explicit Link(asio::io_context& io) : sock(io), timer(io) {}
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    FrameReader reader{Direction::ServerToClient};
    std::deque<Clock::time_point> pending;
    Clock::time_point lastAnswer = Clock::now();
    double maxGap = 0;
    Samples rtt;
    std::size_t sent = 0, answered = 0;
    Bytes beat = buildMessage(cmdHeartbeat, THeartbeat{-1});
  };

  void tick(Link& l) {
    l.pending.push_back(Clock::now());
    ++l.sent;
    asio::async_write(l.sock, asio::buffer(l.beat), [](std::error_code, std::size_t) {});
    l.timer.expires_after(std::chrono::milliseconds(o_.probeMs));
    l.timer.async_wait([this, &l](std::error_code ec) {
      if (!ec && !stopping_) tick(l);
    });
  }

  void read(Link& l) {
    auto area = l.reader.prepare(256);
    l.sock.async_read_some(asio::buffer(area.data(), area.size()), [this, &l](std::error_code ec, std::size_t n) {
      if (ec) return;
      l.reader.commit(n);
      while (auto m = l.reader.next()) {
        if (m->code != cmdHeartbeat) continue;
        auto now = Clock::now();
        l.maxGap = std::max(l.maxGap, msBetween(l.lastAnswer, now));
        l.lastAnswer = now;
        ++l.answered;
        if (!l.pending.empty()) {
          l.rtt.add(msBetween(l.pending.front(), now));
          l.pending.pop_front();
        }
      }
      read(l);
    });
  }

  const Options& o_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Link>> links_;
  bool stopping_ = false;  // probe thread only
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Simulated clients (all on the main thread's io_context)

struct Client;
using Handler = std::function<void(Client&, std::uint8_t, std::span<const std::uint8_t>)>;

struct Client {
  // GCC 12 takes asio's move of a socket that is not open yet (its reactor data is set only when it
  // opens) for a read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
  Client(asio::io_context& io, int k) : stream(asio::ip::tcp::socket(io)), index(k), code("user" + std::to_string(k + 1)) {}
#pragma GCC diagnostic pop

  server::TcpOrTls stream;  // plain, or TLS once connected (--tls)
  asio::ip::tcp::socket& sock = stream.socket();
  FrameReader reader{Direction::ServerToClient};
  std::vector<Bytes> outq, inflight;
  bool writing = false, connected = false, closed = false;

  int index;         // account k is user(k+1)
  std::string code;
  std::int32_t userId = 0;
  bool collectDirectory = false;  // decode the account list into the bench's map
  std::unordered_map<std::string, std::int32_t>* directory = nullptr;

  bool loginSent = false, loginFailed = false, dirDone = false, ownState = false;
  std::string failText;
  Clock::time_point loginAt, dirAt;
  std::int32_t accountsSeen = 0;
  Handler onMessage;  // scenario's view of every message
  std::deque<Clock::time_point> beats;  // heartbeats waiting for their answer
  std::size_t stateSeen = 0;
  std::vector<std::int32_t> earlyStates;

  // The own ID became known (from another client's copy of the directory).
  void learnId(std::int32_t id) {
    if (userId != 0) return;
    userId = id;
    if (std::find(earlyStates.begin(), earlyStates.end(), id) != earlyStates.end()) ownState = true;
    earlyStates.clear();
  }

  void send(Bytes m) {
    if (closed) return;
    outq.push_back(std::move(m));
    flush();
  }

  void flush() {
    if (writing || outq.empty() || closed) return;
    writing = true;
    inflight.swap(outq);
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(inflight.size());
    for (auto& b : inflight) bufs.emplace_back(b.data(), b.size());
    asio::async_write(stream, bufs, [this](std::error_code ec, std::size_t) {
      writing = false;
      inflight.clear();
      if (ec) {
        fail("write: " + ec.message());
        return;
      }
      flush();
    });
  }

  void fail(const std::string& why) {
    if (closed) return;
    if (failText.empty()) failText = why;
    close();
  }

  void close() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    sock.close(ec);
  }

  void read() {
    auto area = reader.prepare(16384);
    stream.async_read_some(asio::buffer(area.data(), area.size()), [this](std::error_code ec, std::size_t n) {
      if (ec) {
        if (!closed) fail(server::endOfStream(ec) ? "closed by the server" : "read: " + ec.message());
        return;
      }
      reader.commit(n);
      while (auto m = reader.next()) handle(m->code, m->payload);
      if (reader.failed()) {
        fail("unknown code " + std::to_string(reader.badCode()));
        return;
      }
      if (!closed) read();
    });
  }

  void handle(std::uint8_t c, std::span<const std::uint8_t> p) {
    switch (c) {
      case cmdLoginResult:
        if (!p.empty() && p[1] == 0 && !dirDone) {
          loginFailed = true;
          auto r = decode<TLoginResult>(p);
          failText = "login refused: " + r.Message;
        }
        break;
      case cmdUserItem:
        if (collectDirectory && directory) {
          auto item = decode<TEmployeeListItem>(p);
          (*directory)[item.Employee.UserCode] = item.Employee.UserID;
        }
        ++accountsSeen;
        if (peekInt32(p, 0) == peekInt32(p, 4) && !dirDone) {
          dirDone = true;
          dirAt = Clock::now();
          if (directory && userId == 0) {
            auto it = directory->find(code);
            if (it != directory->end()) learnId(it->second);
          }
        }
        break;
      case cmdUserState:
        ++stateSeen;
        if (dirDone && !ownState) {
          if (userId != 0) {
            if (peekInt32(p, 0) == userId) ownState = true;
          } else if (earlyStates.size() < 4096) {
            earlyStates.push_back(peekInt32(p, 0));  // judged once the own ID is known
          }
        }
        break;
      case cmdHeartbeat:
        if (!beats.empty()) beats.pop_front();
        break;
      default:
        break;
    }
    if (onMessage) onMessage(*this, c, p);
  }

  bool loggedIn() const { return dirDone && !loginFailed && !closed; }
};

// The login of a simulated client: account `code`, online, this machine.
Bytes loginMessage(const std::string& code, const std::string& password) {
  TLoginInfo li;
  li.UserCode = code;
  li.Password = password;
  li.StateText = std::string(presence::kOnline);
  li.LocalIP = "127.0.0.1";
  li.LocalPort = 0;
  li.MachineId = "bench";
  li.Version = ProtocolVersion;
  return buildMessage(cmdLogin, li);
}

class Bench {
 public:
  explicit Bench(Options& o) : o_(o) {}

  ~Bench() {
    for (auto& c : clients_) c->close();
    io_.restart();
    io_.poll();
    clients_.clear();
    for (auto& [k, t] : tickets_) SSL_SESSION_free(t);
  }

  // Keeps each TLS client's session (with the server's ticket) for its account's next connection,
  // and ends the connections with a close alert (OpenSSL keeps only such sessions resumable).
  void keepTickets(const std::vector<Client*>& cs) {
    for (auto* c : cs) {
      if (c->stream.tls() && !c->closed) {
        auto lock = c->stream.lockTls();
        SSL* s = c->stream.nativeTls();
        if (SSL_SESSION* t = SSL_get1_session(s)) {
          auto& slot = tickets_[c->index];
          if (slot) SSL_SESSION_free(slot);
          slot = t;
        }
        SSL_shutdown(s);
      }
      c->close();
    }
  }
  // How many of `cs` resumed a session.
  std::size_t resumed(const std::vector<Client*>& cs) {
    std::size_t n = 0;
    for (auto* c : cs)
      if (c->stream.tls() && SSL_session_reused(c->stream.nativeTls())) ++n;
    return n;
  }

  asio::io_context& io() { return io_; }
  std::vector<std::unique_ptr<Client>>& clients() { return clients_; }
  std::unordered_map<std::string, std::int32_t>& directory() { return directory_; }

  // Makes clients for accounts [first, first + n).
  std::vector<Client*> make(int first, int n) {
    std::vector<Client*> out;
    for (int k = first; k < first + n; ++k) {
      clients_.push_back(std::make_unique<Client>(io_, k));
      clients_.back()->directory = &directory_;
      auto it = directory_.find(clients_.back()->code);
      if (it != directory_.end()) clients_.back()->userId = it->second;
      out.push_back(clients_.back().get());
    }
    return out;
  }

  // Runs the I/O until `done` holds or `seconds` passed. Returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    asio::steady_timer t(io_);
    bool ok = false;
    std::function<void()> arm = [&] {
      t.expires_after(std::chrono::milliseconds(2));
      t.async_wait([&](std::error_code ec) {
        if (ec) return;
        if (done()) {
          ok = true;
          io_.stop();
          return;
        }
        if (Clock::now() >= deadline) {
          io_.stop();
          return;
        }
        arm();
      });
    };
    if (done()) return true;
    arm();
    io_.restart();
    io_.run();
    t.cancel();
    io_.restart();
    io_.poll();
    return ok;
  }

  void sleep(double seconds) {
    runUntil([] { return false; }, seconds);
  }

  // Connects, keeping a bounded number of handshakes in flight (the listen backlog is finite).
  void connect(const std::vector<Client*>& cs) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(o_.host),
                               static_cast<unsigned short>(o_.tls ? o_.tlsPort : o_.port));
    auto endpointOf = [&](const Client* c) {
      if (o_.ports.empty()) return ep;
      return asio::ip::tcp::endpoint(ep.address(), static_cast<unsigned short>(o_.ports[c->index % o_.ports.size()]));
    };
    if (o_.tls && !tlsContext_) {
      tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tlsContext_->set_verify_mode(asio::ssl::verify_none);  // the figures are about cost, not trust
    }
    std::size_t next = 0, inFlight = 0, done = 0;
    std::string error;
    std::function<void()> launch = [&] {
      while (inFlight < 256 && next < cs.size()) {
        Client* c = cs[next++];
        ++inFlight;
        c->sock.async_connect(endpointOf(c), [&, c](std::error_code ec) {
          if (ec) {
            --inFlight;
            ++done;
            if (error.empty()) error = ec.message();
            c->closed = true;
            return launch();
          }
          c->sock.set_option(asio::ip::tcp::no_delay(true));
          if (!o_.tls) {
            --inFlight;
            ++done;
            c->connected = true;
            c->read();
            return launch();
          }
          // The TLS handshake counts as part of connecting: logins start on a finished channel.
          c->stream.useTls(*tlsContext_);
          if (auto t = tickets_.find(c->index); t != tickets_.end()) SSL_set_session(c->stream.nativeTls(), t->second);
          c->stream.async_handshake(asio::ssl::stream_base::client, [&, c](std::error_code hec) {
            --inFlight;
            ++done;
            if (hec) {
              if (error.empty()) error = "TLS: " + hec.message();
              c->closed = true;
            } else {
              c->connected = true;
              c->read();
            }
            launch();
          });
        });
      }
    };
    launch();
    if (!runUntil([&] { return done == cs.size(); }, o_.timeout))
      throw std::runtime_error("connecting timed out");
    if (!error.empty()) throw std::runtime_error("connect: " + error + " (file descriptor limit?)");
  }

  void sendLogin(Client& c) {
    c.loginSent = true;
    c.loginAt = Clock::now();
    c.send(loginMessage(c.code, o_.password));
  }

  // Logs the clients in (at most `batch` logins in flight; 0: all at once) and waits until each
  // has its directory and, when its ID is known, its own state. Returns the seconds taken.
  double login(const std::vector<Client*>& cs, int batch = 0) {
    auto t0 = Clock::now();
    std::size_t next = 0;
    auto finished = [&](Client* c) { return c->loginFailed || c->closed || (c->dirDone && (c->userId == 0 || c->ownState)); };
    auto launch = [&] {
      std::size_t busy = 0;
      for (std::size_t i = 0; i < next; ++i)
        if (!finished(cs[i])) ++busy;
      while (next < cs.size() && (batch <= 0 || busy < static_cast<std::size_t>(batch))) {
        sendLogin(*cs[next++]);
        ++busy;
      }
    };
    // The first client brings the account list; the others find their IDs in it.
    if (directory_.empty() && !cs.empty()) cs[0]->collectDirectory = true;
    std::size_t doneUpTo = 0;
    bool ok = runUntil(
        [&] {
          // Pick up the IDs of clients whose directory ended before the map was complete.
          while (doneUpTo < cs.size() && finished(cs[doneUpTo])) ++doneUpTo;
          if (!directory_.empty())
            for (auto* c : cs)
              if (c->userId == 0) {
                auto it = directory_.find(c->code);
                if (it != directory_.end()) c->learnId(it->second);
              }
          launch();
          return next == cs.size() && std::all_of(cs.begin(), cs.end(), [&](Client* c) {
                   return c->loginFailed || c->closed || (c->dirDone && c->ownState);
                 });
        },
        o_.timeout);
    if (!cs.empty()) cs[0]->collectDirectory = false;
    if (!ok) std::cerr << "mirelo-bench: logins did not all complete within " << o_.timeout << " s\n";
    return secondsSince(t0);
  }

  // One login before the measured ones brings the account list, so that every simulated client
  // knows its own user ID from the start. The scout then leaves again.
  void scout() {
    auto c = std::make_unique<Client>(io_, 0);
    c->directory = &directory_;
    c->collectDirectory = true;
    Client* p = c.get();
    clients_.push_back(std::move(c));
    connect({p});
    login({p});
    if (!p->dirDone) throw std::runtime_error("the scout login failed: " + (p->failText.empty() ? std::string("no directory") : p->failText));
    p->close();
    sleep(0.3);
  }

  // Counts of failed clients, with the first reason.
  std::size_t failures(const std::vector<Client*>& cs, std::string* first = nullptr) {
    std::size_t n = 0;
    for (auto* c : cs)
      if (!c->loggedIn() || !c->ownState) {
        ++n;
        if (first && first->empty()) *first = c->failText.empty() ? "login incomplete" : c->failText;
      }
    return n;
  }

 private:
  Options& o_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tlsContext_;  // outlives the clients' TLS streams
  std::unordered_map<int, SSL_SESSION*> tickets_;  // by account, to resume with
  std::vector<std::unique_ptr<Client>> clients_;
  std::unordered_map<std::string, std::int32_t> directory_;
};

// A chat message carrying its send time (ns) and a sequence number in its first 16 text bytes.
struct ChatTemplate {
  Bytes bytes;
  static constexpr std::size_t kTextAt = 1 + 64;
  ChatTemplate(std::int32_t to, std::int32_t from, int size, std::int32_t stamp = 1,
               const std::vector<std::int32_t>& room = {}) {
    TChatMessage m;
    m.ReceiverID = to;
    m.SenderID = from;
    m.TextLength = size;
    m.Stamp = stamp;
    m.FontName = "宋体";
    m.FontSize = 9;
    m.Text.assign(static_cast<std::size_t>(size), 'x');
    m.RoomCount = static_cast<std::int32_t>(room.size());
    for (std::size_t i = 0; i < room.size() && i < 16; ++i) m.Room[i] = room[i];
    bytes = buildMessage(cmdChatMessage, m);
  }
  Bytes make(std::uint64_t seq) const {
    Bytes b = bytes;
    std::uint64_t t = nowNs();
    std::memcpy(b.data() + kTextAt, &t, 8);
    std::memcpy(b.data() + kTextAt + 8, &seq, 8);
    return b;
  }
  static double latencyMs(std::span<const std::uint8_t> payload) {
    std::uint64_t t = 0;
    std::memcpy(&t, payload.data() + 64, 8);
    return static_cast<double>(nowNs() - t) / 1e6;
  }
};

Bytes stateMessage(std::int32_t userId, const std::string& text) {
  TStateInfo s;
  s.UserID = userId;
  s.StateText = text;
  s.HasAudioDevice = false;
  s.HasVideoDevice = false;
  return buildMessage(cmdUserState, s);
}

Bytes heartbeat(const Client& c) { return buildMessage(cmdHeartbeat, THeartbeat{c.index}); }

// ---------------------------------------------------------------------------------------------
// Scenarios. Each fills the report and returns the number of lost or failed items.

long long scenarioLogin(Options& o, Bench& b, Report& r, pid_t pid) {
  if (o.tls && o.tickets) {
    // Clients that were here before: a first round of connections gets every account a ticket.
    auto before = b.make(0, o.users);
    b.connect(before);
    b.sleep(1.0);  // the tickets follow the handshakes
    b.keepTickets(before);
    b.sleep(0.5);
  }
  auto cs = b.make(0, o.users);
  const double cpu0 = pid > 0 ? cpuSecondsOf(pid) : 0;
  const auto t0 = Clock::now();
  b.connect(cs);
  double secs = b.login(cs);
  const double withConnect = secondsSince(t0);
  if (pid > 0) r.add("login_server_cpu_ms_per_login", 1000.0 * (cpuSecondsOf(pid) - cpu0) / o.users, 2);
  r.add("connect_and_login_s", withConnect, 3);
  if (o.tls) r.add("resumed", b.resumed(cs));
  Samples per;
  for (auto* c : cs)
    if (c->dirDone) per.add(msBetween(c->loginAt, c->dirAt));
  std::string why;
  std::size_t failed = b.failures(cs, &why);
  r.add("users", o.users);
  r.add("time_to_last_login_s", secs, 3);
  r.add("logins_per_s", (o.users - static_cast<double>(failed)) / secs, 1);
  r.latency("login", per);
  r.add("failed_logins", failed);
  if (!why.empty()) r.text("first_failure", why);
  return static_cast<long long>(failed);
}

long long scenarioRelay(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  int n = std::max(2, o.users - o.users % 2);
  auto cs = b.make(0, n);
  b.connect(cs);
  double loginSecs = b.login(cs);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);

  std::vector<ChatTemplate> tpl;
  for (int i = 0; i < n; ++i) tpl.emplace_back(cs[i ^ 1]->userId, cs[i]->userId, o.size);
  Samples lat;
  std::uint64_t sent = 0, delivered = 0, misrouted = 0;
  bool sending = true;
  std::uint64_t seq = 0;
  auto sendOne = [&](int i) {
    cs[i]->send(tpl[i].make(++seq));
    ++sent;
  };
  for (int i = 0; i < n; ++i)
    cs[i]->onMessage = [&, i](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdChatMessage) return;
      if (peekInt32(p, 0) != c.userId || peekInt32(p, 4) != cs[i ^ 1]->userId) {
        ++misrouted;
        return;
      }
      ++delivered;
      lat.add(ChatTemplate::latencyMs(p));
      if (sending && o.rate <= 0) sendOne(i ^ 1);  // keep the sender's window full
    };

  // What the server spends with everybody online and nothing relayed (the probe's heartbeats,
  // its own timers), so that the figure per message can be shown without it as well.
  double idlePerSec = 0;
  if (pid > 0) {
    b.sleep(0.5);  // the logins' last writes
    const double c0 = preciseCpuSecondsOf(pid);
    const auto i0 = Clock::now();
    b.sleep(3.0);
    idlePerSec = (preciseCpuSecondsOf(pid) - c0) / secondsSince(i0);
  }
  double cpu0 = cpuSecondsOf(pid), precise0 = preciseCpuSecondsOf(pid);
  long long switches0 = contextSwitchesOf(pid);
  probe.reset();
  auto t0 = Clock::now();
  if (o.rate <= 0) {
    for (int w = 0; w < o.window; ++w)
      for (int i = 0; i < n; ++i) sendOne(i);
    b.sleep(o.duration);
  } else {
    // Paced sending: every millisecond, what the target rate owes, round robin over the senders.
    int next = 0;
    b.runUntil(
        [&] {
          double due = o.rate * secondsSince(t0);
          while (static_cast<double>(sent) < due) {
            sendOne(next);
            next = (next + 1) % n;
          }
          return secondsSince(t0) >= o.duration;
        },
        o.duration + 1);
  }
  sending = false;
  double sendSecs = secondsSince(t0);
  std::uint64_t deliveredAtEnd = delivered;
  b.runUntil([&] { return delivered + misrouted >= sent; }, 5);
  double cpu = cpuSecondsOf(pid) - cpu0;
  const double beyondIdle = preciseCpuSecondsOf(pid) - precise0 - idlePerSec * secondsSince(t0);
  long long switches = contextSwitchesOf(pid) - switches0;

  r.add("users", n);
  r.add("login_phase_s", loginSecs, 2);
  r.add("target_rate_per_s", o.rate, 0);
  r.add("message_bytes", 1 + TChatMessage::kSize);
  r.add("sent", static_cast<long long>(sent));
  r.add("delivered", static_cast<long long>(delivered));
  r.add("delivered_per_s", static_cast<double>(deliveredAtEnd) / sendSecs, 0);
  r.latency("latency", lat);
  r.add("latency_p999_ms", lat.pct(99.9), 3);
  if (pid > 0) {
    r.add("server_cpu_s_per_s", cpu / secondsSince(t0), 2);
    // What one relayed message costs the server (reading it, finding the receiver, writing it).
    r.add("server_cpu_us_per_msg", delivered ? cpu / static_cast<double>(delivered) * 1e6 : 0.0, 1);
    r.add("server_switches_per_msg", delivered ? static_cast<double>(switches) / static_cast<double>(delivered) : 0.0, 2);
    // The same less what the server spent idle in as long a time: the messages' own cost.
    r.add("server_idle_cpu_ms_per_s", idlePerSec * 1e3, 2);
    r.add("server_cpu_us_per_msg_beyond_idle", delivered ? beyondIdle / static_cast<double>(delivered) * 1e6 : 0.0, 1);
  }
  r.add("lost", static_cast<long long>(sent - delivered));
  r.add("misrouted", static_cast<long long>(misrouted));
  return static_cast<long long>(sent - delivered + misrouted);
}

long long scenarioPresence(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  auto cs = b.make(0, std::max(2, o.users));
  b.connect(cs);
  double loginSecs = b.login(cs, o.batch);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);
  b.sleep(0.5);  // the login guard of the changer ends once its login sequence is out

  Client& changer = *cs[0];
  const std::size_t receivers = cs.size();  // the changer gets its own change too
  std::vector<std::size_t> got(o.changes, 0);
  std::vector<Clock::time_point> sentAt(o.changes), lastAt(o.changes);
  for (auto& up : cs)
    up->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdUserState || peekInt32(p, 0) != changer.userId) return;
      std::size_t len = std::min<std::size_t>(p[4], 20);
      std::string text(reinterpret_cast<const char*>(p.data() + 5), len);
      if (text.size() < 2 || text[0] != 's') return;
      int j = std::atoi(text.c_str() + 1);
      if (j < 0 || j >= o.changes) return;
      ++got[j];
      lastAt[j] = Clock::now();
    };
  probe.reset();
  const double cpu0 = cpuSecondsOf(pid);
  Samples fan, first;
  for (int j = 0; j < o.changes; ++j) {
    sentAt[j] = Clock::now();
    changer.send(stateMessage(changer.userId, "s" + std::to_string(j)));
    b.runUntil([&] { return got[j] >= receivers; }, 10);
    if (got[j]) fan.add(msBetween(sentAt[j], lastAt[j]));
    b.sleep(0.1);
  }
  long long lost = 0;
  for (int j = 0; j < o.changes; ++j) lost += static_cast<long long>(receivers - got[j]);
  r.add("online_users", receivers);
  r.add("login_phase_s", loginSecs, 2);
  r.add("changes", o.changes);
  r.latency("fanout", fan);
  // What one change costs the server (the probe's heartbeats included): its writes to everyone.
  if (pid > 0) r.add("server_cpu_ms_per_change", (cpuSecondsOf(pid) - cpu0) * 1e3 / o.changes, 2);
  r.add("lost", lost);
  return lost;
}

// Cluster nodes: users spread over them; the second node is killed (SIGKILL) and the time is
// taken until every user on the other nodes has seen every user of the dead node go offline.
long long scenarioFailover(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  const std::size_t nodes = o.ports.size();
  if (nodes < 2 || o.serverPids.size() != nodes)
    throw std::runtime_error("failover needs --ports and --server-pids of at least two running nodes");
  auto cs = b.make(0, std::max(static_cast<int>(nodes) * 2, o.users));
  b.connect(cs);
  double loginSecs = b.login(cs, o.batch);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);
  b.sleep(1.0);  // presence has crossed the bus

  std::unordered_set<std::int32_t> victims;
  std::vector<Client*> watchers;
  for (auto* c : cs) (c->index % nodes == 1 ? victims.insert(c->userId), (void)0 : watchers.push_back(c));
  const std::string offline = utf8ToGbk(std::string(presence::kOffline));  // as the wire has it
  std::unordered_map<Client*, std::unordered_set<std::int32_t>> seen;
  std::unordered_map<Client*, Clock::time_point> doneAt;
  Clock::time_point firstAt{};
  for (auto* w : watchers)
    w->onMessage = [&](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdUserState || !victims.count(peekInt32(p, 0))) return;
      std::size_t len = std::min<std::size_t>(p[4], 20);
      if (std::string(reinterpret_cast<const char*>(p.data() + 5), len) != offline) return;
      if (firstAt == Clock::time_point{}) firstAt = Clock::now();
      auto& s = seen[&c];
      s.insert(peekInt32(p, 0));
      if (s.size() == victims.size() && !doneAt.count(&c)) doneAt[&c] = Clock::now();
    };
  probe.reset();
  const auto killedAt = Clock::now();
  ::kill(o.serverPids[1], SIGKILL);
  for (auto* c : cs)
    if (c->index % nodes == 1) c->closed = true;  // their node is gone; not counted as failures
  b.runUntil([&] { return doneAt.size() == watchers.size(); }, std::min(o.timeout, 120.0));
  Samples each;
  for (auto& [c, at] : doneAt) each.add(msBetween(killedAt, at));
  r.add("nodes", static_cast<long long>(nodes));
  r.add("login_phase_s", loginSecs, 2);
  r.add("users_on_killed_node", static_cast<long long>(victims.size()));
  r.add("watchers", static_cast<long long>(watchers.size()));
  r.add("first_offline_ms", firstAt == Clock::time_point{} ? -1.0 : msBetween(killedAt, firstAt), 0);
  r.latency("all_offline", each);
  const long long missing = static_cast<long long>(watchers.size() - doneAt.size());
  r.add("watchers_not_told", missing);
  return missing;
}

long long scenarioOffline(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  int half = std::max(1, o.users / 2);
  auto senders = b.make(0, half);
  auto targets = b.make(half, half);
  b.connect(senders);
  b.login(senders);
  std::string why;
  if (std::size_t f = b.failures(senders, &why))
    throw std::runtime_error(std::to_string(f) + " logins failed: " + why);

  std::uint64_t acks = 0, expected = static_cast<std::uint64_t>(half) * o.messages;
  Clock::time_point lastAck;
  for (auto* s : senders)
    s->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t>) {
      if (code == cmdMessageStored) {
        ++acks;
        lastAck = Clock::now();
      }
    };
  // --storm: wrong-password logins against the offline users' names, all sent before the
  // messages; how many are answered before every message is stored shows whether storing waits
  // behind the password checks.
  std::vector<Client*> storm;
  for (int i = 0; i < o.storm; ++i) storm.push_back(b.make(half + i % half, 1).front());
  long long stormAnswered = 0, stormAnsweredBeforeStores = 0;
  for (auto* c : storm)
    c->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t>) {
      if (code != cmdLoginResult) return;
      ++stormAnswered;
      if (acks < expected) ++stormAnsweredBeforeStores;
    };
  if (!storm.empty()) {
    b.connect(storm);
    for (auto* c : storm) c->send(loginMessage(c->code, "wrong-" + o.password));
  }
  probe.reset();
  auto t0 = Clock::now();
  std::uint64_t seq = 0;
  for (int m = 0; m < o.messages; ++m)
    for (int i = 0; i < half; ++i) senders[i]->send(ChatTemplate(targets[i]->userId, senders[i]->userId, o.size).make(++seq));
  b.runUntil([&] { return acks >= expected; }, o.timeout);
  double storeSecs = msBetween(t0, acks ? lastAck : Clock::now()) / 1000;
  if (!storm.empty()) {
    b.runUntil([&] { return stormAnswered >= static_cast<long long>(storm.size()); }, o.timeout);
    r.add("storm_logins", static_cast<long long>(storm.size()));
    r.add("storm_answered", stormAnswered);
    r.add("storm_answered_before_stores", stormAnsweredBeforeStores);
  }

  // The receivers log in; the stored messages follow their directory.
  std::vector<std::uint64_t> got(half, 0);
  std::vector<Clock::time_point> lastGot(half);
  for (int i = 0; i < half; ++i)
    targets[i]->onMessage = [&, i](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdChatMessage || peekInt32(p, 0) != c.userId || peekInt32(p, 4) != senders[i]->userId) return;
      ++got[i];
      lastGot[i] = Clock::now();
    };
  b.connect(targets);
  auto t1 = Clock::now();
  b.login(targets);
  auto total = [&] {
    std::uint64_t s = 0;
    for (auto g : got) s += g;
    return s;
  };
  b.runUntil([&] { return total() >= expected; }, o.timeout);
  Samples delivery;
  Clock::time_point last = t1;
  for (int i = 0; i < half; ++i)
    if (got[i]) {
      delivery.add(msBetween(targets[i]->loginAt, lastGot[i]));
      last = std::max(last, lastGot[i]);
    }
  std::uint64_t delivered = total();
  r.add("senders", half);
  r.add("offline_users", half);
  r.add("messages", static_cast<long long>(expected));
  r.add("stored_acks", static_cast<long long>(acks));
  r.add("stored_per_s", storeSecs > 0 ? static_cast<double>(acks) / storeSecs : 0.0, 0);
  r.latency("delivery_after_login", delivery);
  r.add("all_delivered_after_s", msBetween(t1, last) / 1000, 2);
  r.add("lost", static_cast<long long>(expected - std::min(expected, delivered)));
  return static_cast<long long>(expected - std::min(expected, delivered)) + static_cast<long long>(expected - std::min(expected, acks));
}

long long scenarioHold(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  auto base = memoryOf(pid);
  auto cs = b.make(0, o.users);
  b.connect(cs);
  double loginSecs = b.login(cs, o.batch);
  std::string why;
  std::size_t failed = b.failures(cs, &why);
  b.sleep(1.0);
  auto loaded = memoryOf(pid);

  // Every client beats every 5 s (spread), as clients do every 50 s, ten times denser.
  probe.reset();
  std::uint64_t beatsSent = 0, answers = 0;
  for (auto* c : cs)
    c->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t>) {
      if (code == cmdHeartbeat) ++answers;
    };
  auto t0 = Clock::now();
  std::size_t next = 0;
  const double perSecond = cs.size() / 5.0;
  b.runUntil(
      [&] {
        double due = perSecond * secondsSince(t0);
        while (static_cast<double>(beatsSent) < due) {
          Client* c = cs[next];
          next = (next + 1) % cs.size();
          if (!c->loggedIn()) continue;
          c->send(heartbeat(*c));
          ++beatsSent;
        }
        return secondsSince(t0) >= o.duration;
      },
      o.duration + 1);
  b.runUntil([&] { return answers >= beatsSent; }, 5);
  auto held = memoryOf(pid);
  std::size_t online = 0;
  for (auto* c : cs)
    if (c->loggedIn()) ++online;
  r.add("users", o.users);
  r.add("online_at_end", online);
  r.add("login_phase_s", loginSecs, 2);
  if (pid > 0) {
    r.add("server_rss_before_kib", base.second);
    r.add("server_rss_loaded_kib", loaded.second);
    r.add("server_rss_held_kib", held.second);
    r.add("server_kib_per_session", online ? static_cast<double>(held.second - base.second) / online : 0.0, 2);
  }
  r.add("heartbeats", static_cast<long long>(beatsSent));
  r.add("failed_logins", failed);
  if (!why.empty()) r.text("first_failure", why);
  long long lost = static_cast<long long>(beatsSent - std::min(beatsSent, answers));
  r.add("lost", lost);
  return lost + static_cast<long long>(failed) + static_cast<long long>(o.users - online);
}

// An office day compressed into `duration`: logins in waves, presence changes, chat bursts
// between pairs, group messages to 16 people (one copy per participant), heartbeats.
long long scenarioMixed(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  const int n = std::max(32, o.users);
  auto cs = b.make(0, n);
  b.connect(cs);
  std::mt19937 rng(7);
  Samples chatLat, groupLat, loginLat, stateLat;
  std::uint64_t chatSent = 0, chatGot = 0, groupSent = 0, groupGot = 0, stateSent = 0, beatsSent = 0, beats = 0;
  std::vector<Clock::time_point> lastState(n, Clock::now() - std::chrono::hours(1));
  for (auto& up : cs)
    up->onMessage = [&](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code == cmdHeartbeat) ++beats;
      if (code == cmdChatMessage && peekInt32(p, 0) == c.userId) {
        bool group = peekInt32(p, 436) > 1;
        (group ? groupGot : chatGot)++;
        (group ? groupLat : chatLat).add(ChatTemplate::latencyMs(p));
      }
    };
  probe.reset();
  auto t0 = Clock::now();
  const double D = o.duration;
  // Logins spread over the first fifth of the day.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t logged = 0;
  std::uint64_t seq = 0;
  auto online = [&](int i) { return cs[i]->loggedIn() && cs[i]->ownState; };
  std::vector<Clock::time_point> nextBeat(n, Clock::now());
  for (int i = 0; i < n; ++i) nextBeat[i] += std::chrono::milliseconds(rng() % 5000);
  auto lastTick = Clock::now();
  b.runUntil(
      [&] {
        double t = secondsSince(t0);
        double dt = std::chrono::duration<double>(Clock::now() - lastTick).count();
        lastTick = Clock::now();
        while (logged < order.size() && logged < order.size() * std::min(1.0, t / (D / 5))) {
          b.sendLogin(*cs[order[logged++]]);
        }
        if (t < D) {
          // Per online user and second: 0.02 presence changes, 0.2 chat bursts, 0.01 group messages.
          std::uniform_real_distribution<double> u(0, 1);
          for (int i = 0; i < n; ++i) {
            if (!online(i)) continue;
            if (Clock::now() >= nextBeat[i]) {
              cs[i]->send(heartbeat(*cs[i]));
              ++beatsSent;
              nextBeat[i] += std::chrono::seconds(5);
            }
            if (u(rng) < 0.02 * dt && Clock::now() - lastState[i] > std::chrono::seconds(1) &&
                secondsSince(cs[i]->dirAt) > 1) {
              cs[i]->send(stateMessage(cs[i]->userId, std::string((rng() & 1) ? presence::kBusy : presence::kOnline)));
              lastState[i] = Clock::now();
              ++stateSent;
            }
            if (u(rng) < 0.2 * dt) {
              int j = static_cast<int>(rng() % n);
              if (j == i || !online(j)) continue;
              int burst = 1 + static_cast<int>(rng() % 5);
              ChatTemplate tpl(cs[j]->userId, cs[i]->userId, o.size);
              for (int k = 0; k < burst; ++k) {
                cs[i]->send(tpl.make(++seq));
                ++chatSent;
              }
            }
            if (u(rng) < 0.01 * dt) {
              std::vector<std::int32_t> room{cs[i]->userId};
              std::vector<int> members;
              for (int tries = 0; tries < 200 && members.size() < 15; ++tries) {
                int j = static_cast<int>(rng() % n);
                if (j != i && online(j) && std::find(members.begin(), members.end(), j) == members.end()) {
                  members.push_back(j);
                  room.push_back(cs[j]->userId);
                }
              }
              for (int j : members) {
                cs[i]->send(ChatTemplate(cs[j]->userId, cs[i]->userId, o.size, 1, room).make(++seq));
                ++groupSent;
              }
            }
          }
        }
        return t >= D;
      },
      D + 1);
  b.runUntil([&] { return chatGot >= chatSent && groupGot >= groupSent && beats >= beatsSent; }, 5);
  b.runUntil([&] { return std::all_of(cs.begin(), cs.end(), [](auto& c) { return c->loggedIn() && c->ownState; }); }, o.timeout);
  for (auto& c : cs)
    if (c->dirDone) loginLat.add(msBetween(c->loginAt, c->dirAt));
  std::string why;
  std::size_t failed = b.failures(cs, &why);
  r.add("users", n);
  r.add("day_s", D, 1);
  r.latency("login", loginLat);
  r.add("presence_changes", static_cast<long long>(stateSent));
  r.add("chat_sent", static_cast<long long>(chatSent));
  r.latency("chat", chatLat);
  r.add("group_copies_sent", static_cast<long long>(groupSent));
  r.latency("group", groupLat);
  r.add("heartbeats", static_cast<long long>(beatsSent));
  r.add("failed_logins", failed);
  const auto chatLost = static_cast<long long>(chatSent - std::min(chatSent, chatGot));
  const auto groupLost = static_cast<long long>(groupSent - std::min(groupSent, groupGot));
  const auto beatsLost = static_cast<long long>(beatsSent - std::min(beatsSent, beats));
  r.add("chat_lost", chatLost);
  r.add("group_lost", groupLost);
  r.add("heartbeats_unanswered", beatsLost);
  long long lost = chatLost + groupLost + beatsLost;
  r.add("lost", lost);
  if (!why.empty()) r.text("first_failure", why);
  return lost + static_cast<long long>(failed);
}

// Pacing on: while one client receives a directory of thousands of accounts (30 ms per item),
// the other clients' heartbeats and relayed messages must not wait for it.
long long scenarioPaced(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  int others = std::max(2, o.clients - o.clients % 2);
  auto big = b.make(0, 1);
  auto cs = b.make(1, others);
  b.connect(cs);
  b.connect(big);
  std::cerr << "paced: logging in " << others << " clients (each receives the paced directory)...\n";
  double setup = b.login(cs);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);

  // Each login's presence goes to everyone 20 ms apart, queued behind the directories: let those
  // tails drain (every client has seen every other's state) before measuring.
  b.runUntil(
      [&] {
        return std::all_of(cs.begin(), cs.end(),
                           [&](Client* c) { return c->stateSeen >= static_cast<std::size_t>(others); });
      },
      30);
  Samples beatLat, chatLat;
  std::uint64_t chatSent = 0, chatGot = 0, beatsSent = 0, beatsGot = 0;
  bool measuring = false;
  Clock::time_point t0 = Clock::now();
  double beatWorst = 0, beatWorstAt = 0, chatWorst = 0, chatWorstAt = 0;  // when the worst case came
  for (int i = 0; i < others; ++i)
    cs[i]->onMessage = [&, i](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      (void)i;
      if (code == cmdChatMessage && peekInt32(p, 0) == c.userId) {
        ++chatGot;
        if (measuring) {
          double ms = ChatTemplate::latencyMs(p);
          chatLat.add(ms);
          if (ms > chatWorst) {
            chatWorst = ms;
            chatWorstAt = secondsSince(t0);
          }
        }
      }
    };
  std::vector<std::deque<Clock::time_point>> beatAt(others);
  for (int i = 0; i < others; ++i) {
    auto prev = cs[i]->onMessage;
    cs[i]->onMessage = [&, i, prev](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      prev(c, code, p);
      if (code == cmdHeartbeat && !beatAt[i].empty()) {
        ++beatsGot;
        if (measuring) {
          double ms = msBetween(beatAt[i].front(), Clock::now());
          beatLat.add(ms);
          if (ms > beatWorst) {
            beatWorst = ms;
            beatWorstAt = secondsSince(t0);
          }
        }
        beatAt[i].pop_front();
      }
    };
  }
  std::vector<ChatTemplate> tpl;
  for (int i = 0; i < others; ++i) tpl.emplace_back(cs[i ^ 1]->userId, cs[i]->userId, o.size);

  std::cerr << "paced: " << big[0]->code << " logs in against the directory...\n";
  probe.reset();
  measuring = true;
  b.sendLogin(*big[0]);
  t0 = Clock::now();
  // Each of the others: a heartbeat every 200 ms and a chat message every 100 ms, staggered.
  std::uint64_t tick = 0;
  const double limit = o.duration > 0 && o.duration < o.timeout ? o.timeout : o.timeout;
  b.runUntil(
      [&] {
        double t = secondsSince(t0);
        std::uint64_t due = static_cast<std::uint64_t>(t / 0.01);  // 10 ms slots
        for (; tick < due; ++tick) {
          int i = static_cast<int>(tick % others);
          if (tick % 2 == 0) {
            cs[i]->send(heartbeat(*cs[i]));
            beatAt[i].push_back(Clock::now());
            ++beatsSent;
          }
          cs[(i + 1) % others]->send(tpl[(i + 1) % others].make(tick));
          ++chatSent;
        }
        return big[0]->dirDone || big[0]->closed;
      },
      limit);
  measuring = false;
  double dirSecs = secondsSince(t0);
  b.runUntil([&] { return chatGot >= chatSent && beatsGot >= beatsSent; }, 5);
  r.add("other_clients", others);
  r.add("others_login_phase_s", setup, 1);
  r.add("directory_accounts", big[0]->accountsSeen);
  r.add("directory_time_s", dirSecs, 1);
  r.add("heartbeats", static_cast<long long>(beatsSent));
  r.latency("heartbeat", beatLat);
  r.add("relayed", static_cast<long long>(chatSent));
  r.latency("relay", chatLat);
  r.add("heartbeat_worst_at_s", beatWorstAt, 2);
  r.add("relay_worst_at_s", chatWorstAt, 2);
  long long lost = static_cast<long long>(chatSent - std::min(chatSent, chatGot)) +
                   static_cast<long long>(beatsSent - std::min(beatsSent, beatsGot));
  r.add("lost", lost);
  if (!big[0]->dirDone) {
    r.text("first_failure", big[0]->failText.empty() ? "directory incomplete" : big[0]->failText);
    ++lost;
  }
  return lost;
}

// A working day compressed, for what the server keeps: residents log in in the morning and stay;
// meanwhile `--window` connections at a time cycle through health checks (plain and TLS), resets,
// wrong passwords, logins dropped before their answer, sessions (login, a presence change, a
// message to a resident, a heartbeat, logout) and take-overs by a second login. Every `--sample`
// seconds the cycles pause until the server is quiet (nothing in flight for a second), and a row
// is taken: connection cycles so far, the server's resident memory, open files and threads, and
// its live-object counts ("admin stats", with --home or --admin). Quiet rows compare like with like. Runs
// until `--cycles` cycles or `--duration` seconds. After the warm-up (the first tenth of the
// cycles) memory should stay flat.
long long scenarioSoak(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  enum class Kind { Health, HealthTls, Reset, WrongPassword, Dropped, Session, Takeover };
  // One round of the day's mix; TLS health checks only when the server has a TLS port.
  std::vector<Kind> mix = {Kind::Health,  Kind::Session, Kind::WrongPassword, Kind::Health, Kind::Dropped,
                           Kind::Session, Kind::Reset,   Kind::HealthTls,     Kind::Session, Kind::Takeover};
  if (o.tlsPort == 0) std::erase(mix, Kind::HealthTls);
  auto& io = b.io();
  asio::ssl::context tlsCtx(asio::ssl::context::tls_client);
  tlsCtx.set_verify_mode(asio::ssl::verify_none);  // the figures are about what the server keeps
  const asio::ip::address host = asio::ip::make_address(o.host);
  const asio::ip::tcp::endpoint plainEp(host, static_cast<unsigned short>(o.port));
  const asio::ip::tcp::endpoint tlsEp(host, static_cast<unsigned short>(o.tlsPort));

  // The morning: residents log in and stay for the day.
  auto residents = b.make(0, o.users);
  b.connect(residents);
  b.login(residents, o.batch);
  std::string why;
  const std::size_t residentFailures = b.failures(residents, &why);
  std::vector<std::int32_t> residentIds;
  for (auto* c : residents)
    if (c->loggedIn() && c->userId) residentIds.push_back(c->userId);
  if (residentIds.empty()) throw std::runtime_error("no resident logged in: " + why);

  std::uint64_t cycles = 0, failures = 0, seq = 0;
  std::string firstFailure;
  auto fail = [&](const std::string& what) {
    ++failures;
    if (firstFailure.empty()) firstFailure = what;
  };
  // Closed clients wait here until their aborted handlers have run.
  std::deque<std::pair<Clock::time_point, std::unique_ptr<Client>>> graveyard;
  auto bury = [&](std::unique_ptr<Client> c) {
    c->onMessage = nullptr;
    c->close();
    graveyard.emplace_back(Clock::now(), std::move(c));
  };
  const int slots = std::max(1, o.window);
  const auto t0 = Clock::now();
  bool stopping = false;
  std::size_t busySlots = 0;
  std::size_t nextKind = 0;
  std::function<void(int)> runSlot;
  bool pausing = false;  // for a quiet sample
  auto finish = [&](int slot) {
    if (stopping || (o.cycles > 0 && cycles >= static_cast<std::uint64_t>(o.cycles)) || secondsSince(t0) >= o.duration) {
      stopping = true;
      --busySlots;
      return;
    }
    if (pausing) {
      --busySlots;
      return;
    }
    asio::post(io, [&, slot] { runSlot(slot); });
  };
  auto fresh = [&](int account) { return std::make_unique<Client>(io, account); };
  // Connects `c` (TLS when asked), then `next`; a failure is counted and the slot goes on.
  auto connect = [&](Client* c, bool tls, std::function<void()> next, int slot) {
    c->sock.async_connect(tls ? tlsEp : plainEp, [&, c, tls, next = std::move(next), slot](std::error_code ec) {
      ++cycles;
      if (ec) {
        fail("connect: " + ec.message());
        return finish(slot);
      }
      c->sock.set_option(asio::ip::tcp::no_delay(true));
      if (!tls) {
        c->connected = true;
        return next();
      }
      c->stream.useTls(tlsCtx);
      c->stream.async_handshake(asio::ssl::stream_base::client, [&, c, next, slot](std::error_code hec) {
        if (hec) {
          fail("TLS: " + hec.message());
          return finish(slot);
        }
        c->connected = true;
        next();
      });
    });
  };
  auto idOf = [&](Client& c) {
    auto it = b.directory().find(c.code);
    if (it != b.directory().end()) c.learnId(it->second);
  };
  // Each slot has two accounts of its own after the residents': one for sessions and take-overs,
  // one for the other logins (a dropped login still logs in on the server, later, and would
  // otherwise take over the slot's next session).
  runSlot = [&](int slot) {
    const Kind kind = mix[nextKind++ % mix.size()];
    const int account = o.users + 2 * slot + (kind == Kind::Session || kind == Kind::Takeover ? 0 : 1);
    std::shared_ptr<std::unique_ptr<Client>> hold = std::make_shared<std::unique_ptr<Client>>(fresh(account));
    Client* c = hold->get();
    idOf(*c);
    switch (kind) {
      case Kind::Health:
      case Kind::HealthTls:
        connect(c, kind == Kind::HealthTls, [&, hold, slot] { bury(std::move(*hold)); finish(slot); }, slot);
        break;
      case Kind::Reset:
        connect(c, false, [&, hold, c, slot] {
          std::error_code ec;
          c->sock.set_option(asio::socket_base::linger(true, 0), ec);
          bury(std::move(*hold));
          finish(slot);
        }, slot);
        break;
      case Kind::Dropped:
        connect(c, false, [&, hold, c, slot] {
          std::error_code ec;
          Bytes m = loginMessage(c->code, o.password);
          asio::write(c->sock, asio::buffer(m), ec);  // a few hundred bytes: the socket takes them at once
          bury(std::move(*hold));
          finish(slot);
        }, slot);
        break;
      case Kind::WrongPassword:
        connect(c, false, [&, hold, c, slot] {
          c->onMessage = [&, hold, slot](Client& self, std::uint8_t code, std::span<const std::uint8_t>) {
            if (code != cmdLoginResult) return;
            if (!self.loginFailed) fail("a wrong password was taken");
            asio::post(io, [&, hold, slot] { bury(std::move(*hold)); finish(slot); });
          };
          c->read();
          c->send(loginMessage(c->code, o.password + "-wrong"));
        }, slot);
        break;
      case Kind::Session:
      case Kind::Takeover: {
        // A session: login, a presence change, a message to a resident, a heartbeat, logout.
        // A take-over: the same account logs in again from a second connection, the first is told.
        auto second = std::make_shared<std::unique_ptr<Client>>();
        auto done = std::make_shared<bool>(false);
        auto end = [&, hold, second, done, slot](const std::string& failure) {
          if (*done) return;
          *done = true;
          if (!failure.empty()) fail(failure);
          asio::post(io, [&, hold, second, slot] {
            bury(std::move(*hold));
            if (*second) bury(std::move(*second));
            finish(slot);
          });
        };
        auto session = [&, end, kind](Client& s) {
          s.onMessage = [&, end, kind, beat = false](Client& self, std::uint8_t code,
                                                     std::span<const std::uint8_t>) mutable {
            if (self.loginFailed || self.closed) return end(self.failText.empty() ? "session ended" : self.failText);
            if (!beat && self.dirDone && (self.ownState || self.userId == 0)) {
              beat = true;
              self.send(stateMessage(self.userId, "离开"));
              ChatTemplate chat(residentIds[seq % residentIds.size()], self.userId, o.size);
              self.send(chat.make(seq++));
              self.send(heartbeat(self));
              return;
            }
            if (beat && code == cmdHeartbeat && kind == Kind::Session) return end({});
          };
          s.read();
          s.send(loginMessage(s.code, o.password));
          s.loginSent = true;
        };
        if (kind == Kind::Session) {
          connect(c, false, [c, session] { session(*c); }, slot);
          break;
        }
        connect(c, false, [&, c, second, end, account, slot] {
          c->onMessage = [&, second, end, account, slot](Client& first, std::uint8_t code, std::span<const std::uint8_t> p) {
            if (first.closed) return end("the first session ended");
            if (code == cmdLoginResult && first.dirDone && !p.empty() && p[1] == 0) return end({});  // told: taken over
            if (first.dirDone && (first.ownState || first.userId == 0) && !*second) {
              *second = fresh(account);
              Client* s = second->get();
              idOf(*s);
              s->onMessage = [end](Client& self, std::uint8_t, std::span<const std::uint8_t>) {
                if (self.loginFailed) end("take-over login refused: " + self.failText);
              };
              // Counted as a cycle of its own by connect().
              connect(s, false, [&, s] {
                s->read();
                s->send(loginMessage(s->code, o.password));
              }, slot);
            }
          };
          c->read();
          c->send(loginMessage(c->code, o.password));
        }, slot);
        break;
      }
    }
  };

  // Samples, with the live counts when the server's folder is known.
  struct Row {
    double t;
    std::uint64_t cycles;
    long long rss, files, threads;
    std::string live;
  };
  std::vector<Row> rows;
  auto openFiles = [&](pid_t p) -> long long {
    if (p <= 0) return 0;
    long long n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(p) + "/fd", ec), e; !ec && it != e; it.increment(ec)) ++n;
    return n;
  };
  auto threadsOf = [&](pid_t p) -> long long {
    long long n = 0;
    forEachThreadFile(p, "stat", [&](std::istringstream&) { ++n; });
    return n;
  };
  auto liveText = [&]() -> std::string {
    const std::string home = o.adminHome.empty() ? o.home : o.adminHome;
    if (home.empty()) return {};
    try {
      std::string s = server::adminRequest(fs::absolute(home), "stats");
      std::string out;
      std::istringstream in(s);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        auto tab = line.find('\t');
        std::string name = line.substr(0, tab);
        if (name == "rss_kib" || name == "open_files" || name == "threads") continue;
        out += (out.empty() ? "" : " ") + name + "=" + line.substr(tab + 1);
      }
      return out;
    } catch (const std::exception& e) {
      return std::string("stats: ") + e.what();
    }
  };
  auto sample = [&] {
    Row row{secondsSince(t0), cycles, memoryOf(pid).second, openFiles(pid), threadsOf(pid), liveText()};
    std::cerr << "soak t=" << static_cast<long long>(row.t) << "s cycles=" << row.cycles << " rss_kib=" << row.rss
              << " open_files=" << row.files << " threads=" << row.threads << (row.live.empty() ? "" : " ") << row.live
              << "\n";
    rows.push_back(std::move(row));
  };

  probe.reset();
  sample();
  busySlots = static_cast<std::size_t>(slots);
  for (int s = 0; s < slots; ++s) asio::post(io, [&, s] { runSlot(s); });
  auto lastSample = Clock::now(), lastBeat = Clock::now();
  std::optional<Clock::time_point> quietSince;
  std::size_t beatNext = 0;
  const bool ended = b.runUntil(
      [&] {
        auto now = Clock::now();
        // The residents beat as clients do, so that the online check keeps them.
        if (msBetween(lastBeat, now) >= 1000) {
          lastBeat = now;
          for (std::size_t i = 0; i < residents.size() / 20 + 1; ++i) {
            Client* rc = residents[beatNext++ % residents.size()];
            if (rc->loggedIn()) rc->send(heartbeat(*rc));
          }
        }
        while (!graveyard.empty() && msBetween(graveyard.front().first, now) > 2000) graveyard.pop_front();
        if (!stopping && !pausing && msBetween(lastSample, now) >= o.sampleSeconds * 1000) pausing = true;
        if (pausing && busySlots == 0) {
          if (!quietSince) quietSince = now;
          if (msBetween(*quietSince, now) >= 1000) {
            sample();
            lastSample = Clock::now();
            quietSince.reset();
            pausing = false;
            busySlots = static_cast<std::size_t>(slots);
            for (int s = 0; s < slots; ++s) asio::post(io, [&, s] { runSlot(s); });
          }
        }
        return stopping && busySlots == 0;
      },
      std::max(o.duration, 1.0) + o.timeout);
  b.sleep(1.0);  // the last connections end on the server too
  graveyard.clear();
  sample();

  // Flatness after the warm-up: the samples from the first one past a tenth of the cycles on.
  const std::uint64_t warm = cycles / 10;
  long long base = 0, lo = 0, hi = 0;
  bool first = true;
  for (auto& row : rows) {
    if (row.cycles < warm) continue;
    if (first) base = lo = hi = row.rss;
    first = false;
    lo = std::min(lo, row.rss);
    hi = std::max(hi, row.rss);
  }
  std::size_t online = 0;
  for (auto* c : residents)
    if (c->loggedIn()) ++online;
  r.add("residents", o.users);
  r.add("residents_online_at_end", online);
  r.add("window", slots);
  r.add("cycles", static_cast<long long>(cycles));
  r.add("cycles_per_s", cycles / std::max(0.001, rows.back().t), 1);
  if (pid > 0) {
    r.add("rss_start_kib", rows.front().rss);
    r.add("rss_after_warmup_kib", base);
    r.add("rss_end_kib", rows.back().rss);
    r.add("rss_spread_after_warmup_kib", hi - lo);
    r.add("open_files_start", rows.front().files);
    r.add("open_files_end", rows.back().files);
    r.add("threads_start", rows.front().threads);
    r.add("threads_end", rows.back().threads);
  }
  if (!rows.back().live.empty()) r.text("live_at_end", rows.back().live);
  r.add("failures", static_cast<long long>(failures));
  if (!firstFailure.empty()) r.text("first_failure", firstFailure);
  if (!ended) r.text("unfinished", "the cycles did not end within the time limit");
  return static_cast<long long>(failures + residentFailures + (residents.size() - online)) + (ended ? 0 : 1);
}

void raiseFileLimit(std::size_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // A privileged run may raise the hard limit too; the server started here inherits it.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    rlimit more{want, want};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  // What each scenario needs by default.
  if (o.users == 0) {
    static const std::map<std::string, int> defaults{{"login", 2000}, {"relay", 2000}, {"presence", 10000},
                                                     {"offline", 1000}, {"hold", 5000}, {"mixed", 1000},
                                                     {"paced", 0}, {"failover", 300}, {"soak", 50}};
    o.users = defaults.at(o.scenario);
  }
  int needAccounts = o.scenario == "paced" ? std::max(2000, o.clients + 1)
                     : o.scenario == "soak"  ? o.users + 2 * std::max(1, o.window) + 1
                                             : std::max(o.users, 32);
  if (o.accounts < needAccounts) o.accounts = needAccounts;
  bool pacing = o.pacing < 0 ? o.scenario == "paced" : o.pacing != 0;
  if (o.scenario == "paced" && o.probeMs < 40) o.probeMs = 40;  // paced answers are 30 ms apart
  raiseFileLimit(static_cast<std::size_t>(o.users + o.clients) * 2 + 4096);

  Report r;
  long long bad = 0;
  try {
    Server server(o);
    server.start(o.accounts, pacing);
    pid_t pid = o.serverPid;
    Probe probe(o);
    probe.start();
    Report body;
    const double cpuAtStart = cpuSecondsOf(pid);
    {
      Bench b(o);
      if (o.scenario != "paced") b.scout();
      if (o.scenario == "login") bad = scenarioLogin(o, b, body, pid);
      else if (o.scenario == "relay") bad = scenarioRelay(o, b, body, pid, probe);
      else if (o.scenario == "presence") bad = scenarioPresence(o, b, body, pid, probe);
      else if (o.scenario == "offline") bad = scenarioOffline(o, b, body, pid, probe);
      else if (o.scenario == "hold") bad = scenarioHold(o, b, body, pid, probe);
      else if (o.scenario == "mixed") bad = scenarioMixed(o, b, body, pid, probe);
      else if (o.scenario == "failover") bad = scenarioFailover(o, b, body, pid, probe);
      else if (o.scenario == "soak") bad = scenarioSoak(o, b, body, pid, probe);
      else bad = scenarioPaced(o, b, body, pid, probe);
      auto mem = memoryOf(pid);
      r.text("scenario", o.scenario);
      r.add("cores", static_cast<int>(std::thread::hardware_concurrency()));
      std::string load = readFile("/proc/loadavg");
      r.text("loadavg", load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)));
      r.add("pacing", pacing ? 1 : 0);
      r.text("transport", o.tls ? "TLS" : "plain");
      r.add("accounts", o.accounts);
      r.rows.insert(r.rows.end(), body.rows.begin(), body.rows.end());
      probe.report(r);
      if (pid > 0) {
        r.add("server_cpu_s", cpuSecondsOf(pid) - cpuAtStart, 2);
        r.add("server_peak_rss_kib", mem.first);
        r.add("server_rss_kib", mem.second);
      }
    }
    probe.stop();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "mirelo-bench " << o.scenario << ": " << e.what() << "\n";
    r.print(o.json);
    return 1;
  }
  r.print(o.json);
  return bad == 0 ? 0 : 1;
}
