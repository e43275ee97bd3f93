// The company directory against a real slapd on loopback (scripts/slapd.sh, started by test.sh):
// filter escaping, the sync of departments and accounts through the organisation store, directory
// logins, and mirelo-server with [LDAP] as the administrator and a client meet it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fstream>

#include "server/core/db.h"
#include "server/core/ini.h"
#include "server/core/schema.h"
#include "server/ldap/auth.h"
#include "server/ldap/sync.h"
#include "server/org/store.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using namespace std::chrono_literals;
using Verdict = PasswordAuthority::Verdict;

namespace {

struct Directory {
  std::string url, startTlsUrl, ca, base, bindDn, bindPassword, adminDn, adminPasswordFile, people, password;
};

std::optional<Directory> directory() {
  auto get = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  Directory d{get("MIRELO_TEST_LDAP_URL"),         get("MIRELO_TEST_LDAP_STARTTLS_URL"),
              get("MIRELO_TEST_LDAP_CA"),          get("MIRELO_TEST_LDAP_BASE"),
              get("MIRELO_TEST_LDAP_BIND_DN"),     get("MIRELO_TEST_LDAP_BIND_PASSWORD"),
              get("MIRELO_TEST_LDAP_ADMIN_DN"),    get("MIRELO_TEST_LDAP_ADMIN_PASSWORD_FILE"),
              get("MIRELO_TEST_LDAP_PEOPLE"),      get("MIRELO_TEST_LDAP_PEOPLE_PASSWORD")};
  if (d.url.empty() || d.people.empty() || d.adminPasswordFile.empty()) return std::nullopt;
  return d;
}

std::string shellQuoted(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// Each test has an ou of its own below the base, filled from the people file.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = directory();
    // Never a skip: under test.sh the directory is part of the run.
    ASSERT_TRUE(d) << "no directory: start scripts/slapd.sh start DIR and source DIR/env (test.sh does)";
    dir_ = *d;
    ou_ = test::uniqueName("t");
    base_ = "ou=" + ou_ + "," + dir_.base;
    std::ifstream in(dir_.people);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty());
    for (auto [from, to] : {std::pair<std::string, std::string>{"@BASE@", base_}, {"@OU@", ou_}})
      for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    modify(text, true);
  }

  // ldapmodify as the directory's administrator (the password from its file, never an argument).
  void modify(const std::string& ldif, bool add = false) {
    const auto file = std::filesystem::temp_directory_path() / (test::uniqueName("mirelo_ldif_") + ".ldif");
    std::ofstream(file) << ldif;
    const std::string cmd = "LDAPTLS_CACERT=" + shellQuoted(dir_.ca) + " ldapmodify " + (add ? "-a " : "") + "-x -H " +
                            shellQuoted(dir_.url) + " -D " + shellQuoted(dir_.adminDn) + " -y " +
                            shellQuoted(dir_.adminPasswordFile) + " -f " + shellQuoted(file.string()) + " >/dev/null";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove(file);
    ASSERT_EQ(rc, 0) << cmd;
  }

  LdapSettings settings() const {
    LdapSettings s;
    s.enabled = true;
    s.url = dir_.url;
    s.caFile = dir_.ca;
    s.bindDn = dir_.bindDn;
    s.bindPassword = dir_.bindPassword;
    s.baseDn = base_;
    return s;
  }

  std::string iniSection(const std::string& url) const {
    return "[LDAP]\r\nUrl=" + url + "\r\nCAFile=" + dir_.ca + "\r\nBindDN=" + dir_.bindDn +
           "\r\nBindPassword=" + dir_.bindPassword + "\r\nBaseDN=" + base_ + "\r\nAuthenticate=1\r\n";
  }

  Directory dir_;
  std::string ou_, base_;
};

TEST(LdapFilter, ValuesAreEscapedAndDnsGiveTheirOuChain) {
  const std::pair<std::string, std::string> escapes[] = {
      {"lina", "lina"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("x\0y", 3), "x\\00y"},
      {"张伟", "张伟"},
  };
  for (auto& [in, out] : escapes) EXPECT_EQ(escapeFilterValue(in), out) << in;

  EXPECT_EQ(ouPath("uid=a,ou=平台组,ou=研发部,dc=x,dc=y"), (std::vector<std::string>{"研发部", "平台组"}));
  EXPECT_EQ(ouPath("uid=a,ou=R\\2cD,dc=x"), (std::vector<std::string>{"R,D"}));
  EXPECT_EQ(ouPath("uid=a,dc=x"), std::vector<std::string>{});
  EXPECT_THROW(ouPath("not a dn"), LdapError);
}

// What a directory may hand over that the organisation's rules shape: spaces around names, the
// same ou name under two parents, an empty ou, a login twice, a login too long. A second run of
// the same answer changes nothing.
TEST(LdapApply, OddEntriesSettleInOneRun) {
  auto db = test::TestDatabase::make("sqlite");
  auto s = openSession(db->target());
  createTables(*s, DbKind::SQLite);
  DirectorySnapshot dir;
  dir.people = {
      {"uid=a", " lina ", " 李娜 ", {"研发部", "开发组"}},
      {"uid=b", "wangfang", "王芳", {"测试部", "开发组"}},
      {"uid=c", "empty", "空", {"研发部", " "}},
      {"uid=d", "lina", "另一个李娜", {"研发部"}},
      {"uid=e", "averyveryverylongloginname", "长", {"研发部"}},
      {"uid=f", "noname", "", {"测试部"}},
  };
  SyncReport first = applyDirectory(*s, DbKind::SQLite, dir, false);
  EXPECT_EQ(first.counts.usersAdded, 3) << first.summary();
  EXPECT_EQ(first.warnings.size(), 4u);  // the empty ou and its person, the second lina, the long login
  OrgStore store(*s, DbKind::SQLite);
  ASSERT_TRUE(store.account("lina"));
  EXPECT_EQ(store.account("lina")->userName, "李娜");
  EXPECT_EQ(store.account("noname")->userName, "noname");
  // Two 开发组: the second is told apart by its parent.
  const auto d1 = store.department(store.account("lina")->deptId), d2 = store.department(store.account("wangfang")->deptId);
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(d1->id, d2->id);
  EXPECT_TRUE((d1->name == "开发组" && d2->name == "开发组(测试部)") || (d1->name == "开发组(研发部)" && d2->name == "开发组"))
      << d1->name << " " << d2->name;
  SyncReport again = applyDirectory(*s, DbKind::SQLite, dir, false);
  EXPECT_FALSE(again.changed()) << again.summary() << (again.changes.empty() ? "" : again.changes.front());
}

class LdapSync : public DirectoryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LdapSync, MirrorsTheDirectoryAndLeavesTheRestAlone) {
  auto db = test::TestDatabase::make(GetParam());
  if (!db) MIRELO_MISSING(GetParam() + " is not available (see scripts/services.sh)");
  auto s = openSession(db->target());
  const DbKind kind = db->target().kind;
  createTables(*s, kind);
  // A database from before the directory: the first run adds its marker tables.
  *s << "DROP TABLE TDirUser";
  *s << "DROP TABLE TDirDept";
  OrgStore store(*s, kind);
  const int hand = store.addDepartment("手工部", 0);
  store.addAccount(hand, {"handmade", "手工帐号", 0, 0, 0, 0, "pw"});
  store.renameAccount("handmade", "手工帐号");
  store.deleteAccount("handmade");
  store.addAccount(hand, {"handmade", "手工帐号", 0, 0, 0, 0, "pw"});

  auto deptNamed = [&](const std::string& name) {
    auto d = store.departmentByName(name);
    return d ? *d : DeptRow{};
  };

  // A dry run reports every change and keeps none.
  SyncReport dry = syncOrganisation(*s, kind, settings(), true);
  EXPECT_EQ(dry.counts.usersAdded, 20);
  EXPECT_EQ(dry.counts.deptsAdded, 6);
  EXPECT_EQ(store.accounts().size(), 1u);
  EXPECT_EQ(store.departments().size(), 1u);

  SyncReport first = syncOrganisation(*s, kind, settings(), false);
  EXPECT_EQ(first.counts.usersAdded, 20) << first.summary();
  EXPECT_EQ(first.counts.deptsAdded, 6);
  EXPECT_TRUE(first.warnings.empty()) << first.warnings.front();
  const DeptRow top = deptNamed("总部"), rd = deptNamed("研发部"), platform = deptNamed("平台组"),
                client = deptNamed("客户端组"), market = deptNamed("市场部"), finance = deptNamed("财务部");
  EXPECT_EQ(top.parentId, 0);
  EXPECT_EQ(rd.parentId, top.id);
  EXPECT_EQ(platform.parentId, rd.id);
  EXPECT_EQ(client.parentId, rd.id);
  EXPECT_EQ(market.parentId, top.id);
  EXPECT_EQ(finance.parentId, 0);
  auto lina = store.account("lina");
  ASSERT_TRUE(lina);
  EXPECT_EQ(lina->userName, "李娜");
  EXPECT_EQ(lina->deptId, platform.id);
  EXPECT_TRUE(store.isManaged(lina->userId));
  EXPECT_EQ(store.accounts(client.id).size(), 3u);

  // A second run finds nothing to do.
  SyncReport again = syncOrganisation(*s, kind, settings(), false);
  EXPECT_FALSE(again.changed()) << again.summary();

  // Name and department of a managed account belong to the directory; a hand-made one is free.
  try {
    store.renameAccount("lina", "别名");
    ADD_FAILURE() << "renamed a managed account";
  } catch (const OrgRefused& e) {
    EXPECT_EQ(e.what(), refusal::managedAccount("lina"));
  }
  EXPECT_THROW(store.moveAccount("lina", hand), OrgRefused);
  EXPECT_THROW(store.updateAccount("lina", {"lina", "别名", 0, 0, 0, 0, ""}), OrgRefused);
  store.updateAccount("lina", {"lina", "李娜", 0, 0, 1, 1, ""});  // permissions stay the administrator's
  store.renameAccount("handmade", "手工帐号二");

  // Moved, renamed, deleted, and two ou's renamed and moved in the directory.
  modify("dn: uid=lina,ou=平台组,ou=研发部,ou=总部," + base_ +
         "\nchangetype: modrdn\nnewrdn: uid=lina\ndeleteoldrdn: 1\nnewsuperior: ou=市场部,ou=总部," + base_ +
         "\n\n"
         "dn: uid=zhangwei,ou=平台组,ou=研发部,ou=总部," + base_ +
         "\nchangetype: modify\nreplace: displayName\ndisplayName: 张大伟\n\n"
         "dn: uid=guoxin,ou=财务部," + base_ + "\nchangetype: delete\n\n"
         "dn: ou=客户端组,ou=研发部,ou=总部," + base_ + "\nchangetype: modrdn\nnewrdn: ou=移动端组\ndeleteoldrdn: 1\n\n"
         "dn: ou=财务部," + base_ + "\nchangetype: modrdn\nnewrdn: ou=财务部\ndeleteoldrdn: 1\nnewsuperior: ou=总部," +
         base_ + "\n");
  SyncReport next = syncOrganisation(*s, kind, settings(), false);
  EXPECT_EQ(next.counts.usersMoved, 1) << next.summary();  // lina; the renamed ou keeps its people
  EXPECT_EQ(next.counts.usersRenamed, 1);
  EXPECT_EQ(next.counts.usersRemoved, 1);
  EXPECT_EQ(next.counts.deptsRenamed, 1);
  EXPECT_EQ(next.counts.deptsMoved, 1);
  EXPECT_EQ(next.counts.deptsAdded, 0);
  EXPECT_EQ(store.account("lina")->deptId, market.id);
  EXPECT_EQ(store.account("lina")->sendId, 1);
  EXPECT_EQ(store.account("zhangwei")->userName, "张大伟");
  EXPECT_FALSE(store.account("guoxin"));
  EXPECT_EQ(store.department(client.id)->name, "移动端组");
  EXPECT_EQ(store.accounts(client.id).size(), 3u);
  EXPECT_EQ(store.department(finance.id)->parentId, top.id);
  ASSERT_TRUE(store.account("handmade"));
  EXPECT_EQ(store.account("handmade")->userName, "手工帐号二");
  EXPECT_EQ(store.account("handmade")->deptId, hand);
  EXPECT_EQ(store.accounts().size(), 20u);

  // An answer without people never empties the organisation.
  LdapSettings wrongBase = settings();
  wrongBase.userFilter = "(uid=nobody-here)";
  EXPECT_THROW(syncOrganisation(*s, kind, wrongBase, false), std::runtime_error);
  EXPECT_EQ(store.accounts().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Db, LdapSync, ::testing::Values("sqlite", "postgresql"));

TEST_F(DirectoryTest, LoginsAreCheckedByABindAndNamesCannotWidenTheSearch) {
  auto db = test::TestDatabase::make("sqlite");
  Database database(db->target());
  std::vector<std::string> lines;
  std::mutex m;
  auto log = [&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  };
  LdapAuthenticator auth(settings(), database, log);
  const std::string pw = dir_.password;
  const std::tuple<std::string, std::string, Verdict> cases[] = {
      {"lina", pw, Verdict::Accepted},       {"lina", "wrong", Verdict::Refused},
      {"lina", "", Verdict::Refused},        {"*)(uid=*", pw, Verdict::Refused},
      {"lin*", pw, Verdict::Refused},        {"*)(uid=lina", pw, Verdict::Refused},
      {"nobody", pw, Verdict::Refused},      {"张伟", pw, Verdict::Refused},
  };
  for (auto& [login, password, want] : cases) EXPECT_EQ(auth.check(login, password), want) << login;
  EXPECT_TRUE(lines.empty());

  LdapSettings startTls = settings();
  startTls.url = dir_.startTlsUrl;
  startTls.startTls = true;
  EXPECT_EQ(LdapAuthenticator(startTls, database, log).check("zhangwei", pw), Verdict::Accepted);

  // A certificate that does not chain to the authorities, no listener, clear text without
  // StartTLS: all "unreachable", each logged once however many logins come.
  LdapSettings systemCas = settings();
  systemCas.caFile = "/etc/ssl/certs/ca-certificates.crt";
  LdapSettings dead = settings();
  dead.url = "ldaps://127.0.0.1:" + std::to_string(test::freePort());
  LdapSettings clear = settings();
  clear.url = dir_.startTlsUrl;
  for (const LdapSettings& bad : {systemCas, dead, clear}) {
    lines.clear();
    LdapAuthenticator a(bad, database, log);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.check("lina", pw), Verdict::Unreachable) << bad.url;
    ASSERT_EQ(lines.size(), 1u) << bad.url;
    EXPECT_EQ(lines[0].find(bad.bindPassword), std::string::npos);
  }
}

// SyncInterval: runs on their own, each a line of the log, a reload only after a change.
TEST_F(DirectoryTest, PeriodicRunsReloadOnlyAfterAChange) {
  auto db = test::TestDatabase::make("sqlite");
  {
    auto s = openSession(db->target());
    createTables(*s, db->target().kind);
  }
  Database database(db->target());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int reloads = 0;
  auto waitLines = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return lines.size() >= n; });
  };
  {
    PeriodicDirectorySync periodic(
        settings(), database,
        [&](const std::string& l) {
          std::lock_guard lock(m);
          lines.push_back(l);
          cv.notify_all();
        },
        [&] {
          std::lock_guard lock(m);
          ++reloads;
        },
        200ms);
    ASSERT_TRUE(waitLines(2));
    std::lock_guard lock(m);
    EXPECT_NE(lines[0].find("帐号 新建 20"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("帐号 新建 0"), std::string::npos) << lines[1];
  }
  // Stopped: no run after the destructor returned.
  std::lock_guard lock(m);
  const std::size_t runs = lines.size();
  EXPECT_EQ(reloads, 1) << runs;
  for (const auto& l : lines) EXPECT_EQ(l.find("失败"), std::string::npos) << l;
}

// mirelo-server with [LDAP]: the admin command syncs and the running server shows the result to a
// client; directory logins, their fallback while the directory is away, hand-made accounts.
TEST_F(DirectoryTest, TheServerSyncsByCommandAndLogsInAgainstTheDirectory) {
  test::ProgramOptions opt;
  opt.moreSections = iniSection(dir_.url);
  auto server = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), "sqlite", opt, "mirelo_ldap_");
  ASSERT_TRUE(server);
  server->start();
  auto& proc = server->process();

  auto dry = proc.capture({"admin", "ldap", "sync", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("帐号新建：lina 李娜"), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("试运行"), std::string::npos);
  {
    mirelo::testing::WireClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", server->port()));
    auto out = c.login("user1", "pass", 30s);
    ASSERT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_EQ(out.accounts.size(), 12u);  // the dry run kept nothing
  }

  auto run = proc.capture({"admin", "ldap", "sync"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("运行中的服务器已重新读取组织结构"), std::string::npos) << run.output;

  mirelo::testing::WireClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", server->port()));
  auto out = c.login("lina", dir_.password, 30s);
  ASSERT_TRUE(out.result.Success) << out.result.Message << test::readLogs(server->home()) << run.output;
  EXPECT_EQ(out.accounts.size(), 32u);
  EXPECT_EQ(out.depts.size(), 3u + 6u);
  bool seen = false;
  for (auto& a : out.accounts) seen = seen || (a.UserCode == "zhangwei" && a.UserName == "张伟");
  EXPECT_TRUE(seen);
  for (auto [user, password] : {std::pair<std::string, std::string>{"lina", "wrong"}, {"*)(uid=*", dir_.password}}) {
    mirelo::testing::WireClient bad;
    ASSERT_TRUE(bad.connect("127.0.0.1", server->port()));
    EXPECT_FALSE(bad.login(user, password, 30s).result.Success) << user;
  }
  // Managed accounts refuse a rename by the administrator, with the text.
  auto rename = proc.capture({"admin", "account", "rename", "lina", "别名"});
  EXPECT_EQ(rename.status, 1);
  EXPECT_NE(rename.output.find("由公司目录(LDAP)管理"), std::string::npos) << rename.output;

  // The directory away: the last password it accepted still logs in, a wrong one does not, a
  // hand-made account is untouched, and the outage is one line of the log.
  server->stop();
  writeIniValue(server->home() / "Server.ini", "LDAP", "Url", "ldaps://127.0.0.1:" + std::to_string(test::freePort()));
  server->start();
  for (int i = 0; i < 2; ++i) {
    mirelo::testing::WireClient again;
    ASSERT_TRUE(again.connect("127.0.0.1", server->port()));
    EXPECT_TRUE(again.login("lina", dir_.password, 30s).result.Success);
  }
  mirelo::testing::WireClient wrong, zhang, hand;
  ASSERT_TRUE(wrong.connect("127.0.0.1", server->port()));
  EXPECT_FALSE(wrong.login("lina", "wrong", 30s).result.Success);
  ASSERT_TRUE(zhang.connect("127.0.0.1", server->port()));
  EXPECT_FALSE(zhang.login("zhangwei", dir_.password, 30s).result.Success);  // never verified: no hash yet
  ASSERT_TRUE(hand.connect("127.0.0.1", server->port()));
  EXPECT_TRUE(hand.login("user2", "pass", 30s).result.Success);
  const std::string logs = test::readLogs(server->home());
  std::size_t outages = 0;
  for (auto p = logs.find("目录服务器无法访问"); p != std::string::npos; p = logs.find("目录服务器无法访问", p + 1)) ++outages;
  EXPECT_EQ(outages, 1u) << logs;
  EXPECT_NE(logs.find("目录同步：部门 新建 6"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(dir_.bindPassword), std::string::npos);
}

}  // namespace
