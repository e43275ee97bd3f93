// What the company directory costs, against the slapd of scripts/slapd.sh (source its env first;
// MIRELO_TEST_PG adds PostgreSQL):
//   ldap_bench sync [N]     N people (default 10 000) in 100 ou's under 10, loaded into the
//                           directory, then synchronised onto a fresh SQLite and PostgreSQL
//                           database: the first run (everything new) and a second (no change)
//   ldap_bench logins [N]   N logins one after the other (default 200) through mirelo-server,
//                           of a directory account (Authenticate=1) and of an account with a local
//                           hash: p50 and p99 from connect to the login's answer
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/db.h"
#include "server/core/schema.h"
#include "server/ldap/sync.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using namespace std::chrono_literals;

namespace {

// Empty counts the same as unset. A missing variable ends the process with status 2 through
// std::exit, so it never reaches the catch in main, which returns 1.
std::string env(const char* k) {
  const char* v = std::getenv(k);
  if (!v || !*v) {
    std::cerr << "ldap_bench: " << k << " is not set (source the env of scripts/slapd.sh)\n";
    std::exit(2);
  }
  return v;
}

// The context printed ahead of the timings: load[0] is the one-minute average, which tells whether
// other work was competing for the cores. The array starts at zero, so a failing getloadavg prints
// 0.
void machine() {
  utsname u{};
  ::uname(&u);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::cout << "machine: " << u.nodename << " " << u.machine << ", " << std::thread::hardware_concurrency()
            << " cores, load " << load[0] << "\n";
}

// Loads LDIF text by running the ldapadd tool on a temporary file, bound as the admin account. The
// entries are added in file order, so the text must put a parent before its children.
void ldapAdd(const std::string& ldif) {
  const auto file = std::filesystem::temp_directory_path() / test::uniqueName("mirelo_bench_ldif_");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ldapadd opens it.
  std::ofstream(file) << ldif;
  // -y makes ldapadd read the password from a file, so it does not appear in the command line.
  const std::string cmd = "LDAPTLS_CACERT='" + env("MIRELO_TEST_LDAP_CA") + "' ldapadd -x -H '" +
                          env("MIRELO_TEST_LDAP_URL") + "' -D '" + env("MIRELO_TEST_LDAP_ADMIN_DN") + "' -y '" +
                          env("MIRELO_TEST_LDAP_ADMIN_PASSWORD_FILE") + "' -f '" + file.string() + "' >/dev/null";
  int rc = std::system(cmd.c_str());
  // Removed before rc is examined, so a failed load leaves no file behind either.
  std::filesystem::remove(file);
  if (rc != 0) throw std::runtime_error("ldapadd failed");
}

// Reads with the bind account, not the admin account that ldapAdd uses. The base confines a run to
// the subtree it created itself.
LdapSettings settings(const std::string& base) {
  LdapSettings s;
  s.enabled = true;
  s.url = env("MIRELO_TEST_LDAP_URL");
  s.caFile = env("MIRELO_TEST_LDAP_CA");
  s.bindDn = env("MIRELO_TEST_LDAP_BIND_DN");
  s.bindPassword = env("MIRELO_TEST_LDAP_BIND_PASSWORD");
  s.baseDn = base;
  return s;
}

// Elapsed seconds as a fraction, from the steady clock so that a change of the system time cannot
// distort a result; logins() multiplies by 1000 for milliseconds.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int sync(int n) {
  // A fresh name per run keeps the entries apart from those of earlier runs, which are not deleted
  // here.
  const std::string ou = test::uniqueName("bench");
  const std::string base = "ou=" + ou + "," + env("MIRELO_TEST_LDAP_BASE");
  std::string ldif = "dn: " + base + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  const char* family = "王李张刘陈杨黄赵吴周";
  for (int top = 0; top < 10; ++top) {
    ldif += "dn: ou=事业部" + std::to_string(top) + "," + base + "\nobjectClass: organizationalUnit\nou: 事业部" +
            std::to_string(top) + "\n\n";
    for (int sub = 0; sub < 10; ++sub)
      ldif += "dn: ou=组" + std::to_string(top) + "-" + std::to_string(sub) + ",ou=事业部" + std::to_string(top) + "," +
              base + "\nobjectClass: organizationalUnit\nou: 组" + std::to_string(top) + "-" + std::to_string(sub) +
              "\n\n";
  }
  for (int i = 0; i < n; ++i) {
    // The last digit picks the top unit and the tens digit the group below it: person 123 goes to
    // 组3-2 under 事业部3. Every 100 consecutive people therefore put one in each group, and 10000 put
    // 100 in each.
    const int top = i % 10, sub = (i / 10) % 10;
    // Each of these ten characters takes three bytes in UTF-8, hence the step of 3: i = 12 starts
    // at byte 6 and gives 张员工12. The sn below cuts the same three bytes off again.
    const std::string name = std::string(family + 3 * (i % 10), 3) + "员工" + std::to_string(i);
    ldif += "dn: uid=p" + std::to_string(i) + ",ou=组" + std::to_string(top) + "-" + std::to_string(sub) + ",ou=事业部" +
            std::to_string(top) + "," + base + "\nobjectClass: inetOrgPerson\nuid: p" + std::to_string(i) +
            "\ncn: " + name + "\nsn: " + name.substr(0, 3) + "\ndisplayName: " + name + "\n\n";
  }
  // Started once the text is complete, so building it is not counted, while writing the temporary
  // file is.
  auto t0 = std::chrono::steady_clock::now();
  ldapAdd(ldif);
  std::cout << "directory: " << n << " people in 110 ou's loaded in " << since(t0) << " s\n";

  // Times the directory read alone, for comparison with the sync runs below; the snapshot serves
  // only for its entry count.
  t0 = std::chrono::steady_clock::now();
  DirectorySnapshot dir = readDirectory(settings(base));
  std::cout << "reading the directory (" << dir.people.size() << " entries, pages of 500): " << since(t0) << " s\n";
  for (std::string kind : {"sqlite", "postgresql"}) {
    auto db = test::TestDatabase::make(kind);
    if (!db) {
      std::cout << kind << ": not available (MIRELO_TEST_PG)\n";
      continue;
    }
    auto s = openSession(db->target());
    createTables(*s, db->target().kind);
    // Both rounds share one session and database, so the second finds what the first stored.
    for (int round = 1; round <= 2; ++round) {
      SyncReport r = syncOrganisation(*s, db->target().kind, settings(base), false);
      std::cout << kind << " run " << round << ": " << r.seconds << " s  (" << r.summary() << ")\n";
    }
  }
  return 0;
}

int logins(int n) {
  const std::string ou = test::uniqueName("bench");
  const std::string base = "ou=" + ou + "," + env("MIRELO_TEST_LDAP_BASE");
  std::ifstream in(env("MIRELO_TEST_LDAP_PEOPLE"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fills in the template's markers. The search resumes behind the inserted text, so a replacement
  // is never scanned again and the loop ends even if it contained the marker.
  for (auto [from, to] : {std::pair<std::string, std::string>{"@BASE@", base}, {"@OU@", ou}})
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  ldapAdd(text);
  test::ProgramOptions opt;
  opt.serverInfo = "Pacing=0\r\n";  // the directory's send is not what is measured
  opt.moreSections = "[LDAP]\r\nUrl=" + env("MIRELO_TEST_LDAP_URL") + "\r\nCAFile=" + env("MIRELO_TEST_LDAP_CA") +
                     "\r\nBindDN=" + env("MIRELO_TEST_LDAP_BIND_DN") + "\r\nBindPassword=" +
                     env("MIRELO_TEST_LDAP_BIND_PASSWORD") + "\r\nBaseDN=" + base + "\r\nAuthenticate=1\r\n";
  auto server = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), "sqlite", opt, "mirelo_ldapb_");
  server->start();
  // Must come before the timed logins: it brings the people just loaded, lina among them, into the
  // server's database.
  auto out = server->process().capture({"admin", "ldap", "sync"});
  if (out.status != 0) throw std::runtime_error(out.output);
  const std::string pw = env("MIRELO_TEST_LDAP_PEOPLE_PASSWORD");
  for (auto [label, user, password] : {std::tuple<const char*, std::string, std::string>{"directory (bind)", "lina", pw},
                                       {"local hash", "user1", "pass"}}) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      mirelo::testing::WireClient c;
      // A new client and connection for each login; constructing the client stays outside the
      // measured time.
      auto t0 = std::chrono::steady_clock::now();
      if (!c.connect("127.0.0.1", server->port())) throw std::runtime_error("connect");
      auto r = c.login(user, password, 30s);
      ms.push_back(since(t0) * 1000);
      // One refused login aborts the run, since its time would not be that of a real login.
      if (!r.result.Success) throw std::runtime_error(std::string(label) + ": " + r.result.Message);
    }
    std::sort(ms.begin(), ms.end());
    // Indexes into the sorted times: with 200 logins p50 is element 100 and p99 element 198, just
    // below the maximum at 199. main passes n of at least 1, so the vector is not empty.
    std::printf("%-18s %d logins: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", label, n, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  // atoi yields 0 for text that is no number, so a missing, malformed, zero or negative N falls
  // back to the default of the chosen mode.
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  try {
    machine();
    if (what == "sync") return sync(n > 0 ? n : 10000);
    if (what == "logins") return logins(n > 0 ? n : 200);
  } catch (const std::exception& e) {
    std::cerr << "ldap_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: ldap_bench sync [N] | logins [N]\n";
  return 2;
}
