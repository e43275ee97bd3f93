// The database layer, schema, demo seed, directory load and password upgrade, run alike on
// SQLite, PostgreSQL, MariaDB and PostgreSQL through ODBC.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/core/db.h"
#include "server/core/directory.h"
#include "server/core/password.h"
#include "server/core/schema.h"
#include "test_db.h"

using namespace mirelo::server;
using mirelo::server::test::TestDatabase;

namespace {

class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = TestDatabase::make(GetParam());
    if (!db_) GTEST_SKIP() << GetParam() << " is not available (see scripts/services.sh)";
    session_ = openSession(db_->target());
    createTables(*session_, db_->target().kind);
  }
  soci::session& s() { return *session_; }

  void addUser(int id, const std::string& code, const std::string& name, int dept, int job,
               int level, const std::string& flag = "0", const std::string& psw = "x") {
    s() << "INSERT INTO TUser (UserID,UserName,UserCode,Psw,DeptID,JobID,LevelID,SendID,BoardID,"
           "Flag,ThePosition) VALUES (:a,:b,:c,:d,:e,:f,:g,0,0,:h,:i)",
        soci::use(id), soci::use(name), soci::use(code), soci::use(psw), soci::use(dept),
        soci::use(job), soci::use(level), soci::use(flag), soci::use(id);
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<soci::session> session_;
};

TEST_P(DbTest, InitRefusesExistingTablesAndSeedBuildsTheDemoOrganisation) {
  EXPECT_THROW(createTables(s(), db_->target().kind), std::runtime_error);

  seedDemo(s(), DemoOptions{5, 50, "pass"});
  EXPECT_THROW(seedDemo(s(), DemoOptions{}), std::runtime_error) << "seeding twice";

  DirectorySnapshot d = loadDirectory(s(), db_->target().kind);
  ASSERT_EQ(d.depts.size(), 5u);
  for (int k = 1; k <= 5; ++k) {
    const auto& dept = d.depts[k - 1];
    EXPECT_EQ(dept.DeptID, k);
    EXPECT_EQ(dept.DeptName, "Dept " + std::to_string(k));
    EXPECT_EQ(dept.PID, k == 1 ? 0 : k / 2);
  }
  ASSERT_EQ(d.accounts.size(), 50u);
  for (int k = 1; k <= 50; ++k) {
    const auto& a = d.accounts[k - 1];
    EXPECT_EQ(a.UserID, k);
    EXPECT_EQ(a.ListIndex, k - 1);
    EXPECT_EQ(a.UserCode, "user" + std::to_string(k));
    EXPECT_EQ(a.UserName, "User " + std::to_string(k));
    EXPECT_EQ(a.DeptID, (k - 1) % 5 + 1);
    EXPECT_EQ(a.StateText, "断开");
    EXPECT_EQ(a.Gender, "M");
    EXPECT_TRUE(a.Password.empty()) << "records go to clients: no password in them";
  }
  const auto& boss = d.accounts[0];
  EXPECT_EQ(boss.JobLevel, "Manager/全单位");
  EXPECT_EQ(boss.LevelID, 3);
  EXPECT_EQ(boss.SendID, 3);
  EXPECT_EQ(boss.BoardID, 1);
  const auto& staff = d.accounts[1];
  EXPECT_EQ(staff.JobLevel, "Staff/本部门");
  EXPECT_EQ(staff.LevelID, 1);
  EXPECT_EQ(staff.SendID, 0);
  EXPECT_EQ(staff.BoardID, 0);

  ASSERT_EQ(d.storedPasswords.size(), 50u);
  EXPECT_TRUE(isPasswordHash(d.storedPasswords[7]));
  EXPECT_TRUE(checkPassword(d.storedPasswords[7], "pass").ok);
  EXPECT_FALSE(checkPassword(d.storedPasswords[7], "Pass").ok);

  std::string sendName;
  s() << "SELECT SendName FROM TSend WHERE SendID=2", soci::into(sendName);
  EXPECT_EQ(sendName, "本部门及下属");
}

TEST_P(DbTest, DirectoryHidesRemovedRowsAndBuildsJobLevelFallbacks) {
  s() << "INSERT INTO TJob (JOBID,JOBName) VALUES (1,'Staff')";
  s() << "INSERT INTO TLevel (LevelID,LevelName) VALUES (1,'本部门')";
  s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (1,0,'B',  '0',2)";
  s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (2,0,'A',  '0',1)";
  s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (3,0,'Gone','1',0)";
  addUser(1, "both", "Both", 1, 1, 1);
  addUser(2, "nojob", "No job", 1, 9, 1);
  addUser(3, "nolevel", "No level", 1, 1, 9);
  addUser(4, "neither", "Neither", 1, 9, 9);
  addUser(5, "off", "Switched off", 1, 1, 1, "1");
  // A job name long enough to overflow the 30-byte field.
  s() << "INSERT INTO TJob (JOBID,JOBName) VALUES (2,'工程师工程师工程师工程师工程师')";
  addUser(6, "long", "Long", 1, 2, 1);

  DirectorySnapshot d = loadDirectory(s(), db_->target().kind);
  ASSERT_EQ(d.depts.size(), 2u);
  EXPECT_EQ(d.depts[0].DeptName, "A") << "ordered by OrderNumber";
  EXPECT_EQ(d.depts[1].DeptName, "B");
  ASSERT_EQ(d.accounts.size(), 5u);
  EXPECT_EQ(d.findUser(5), nullptr);
  EXPECT_EQ(d.findUser(1)->JobLevel, "Staff/本部门");
  EXPECT_EQ(d.findUser(2)->JobLevel, "/本部门");
  EXPECT_EQ(d.findUser(3)->JobLevel, "Staff/");
  EXPECT_EQ(d.findUser(4)->JobLevel, "/");
  EXPECT_EQ(d.findUser(6)->JobLevel, "工程师工程师工程师工程师工程师") << "30 GBK bytes, '/' cut";
}

TEST_P(DbTest, QuotesPercentAndChineseSurviveTheRoundTrip) {
  const std::string names[] = {"O'Brien", "100% 'sure'", "张三；李四", "'; DROP TABLE TUser; --",
                               "back\\slash \"quoted\""};
  int id = 0;
  for (const auto& n : names) {
    ++id;
    addUser(id, "u" + std::to_string(id), n, 1, 0, 0, "0", n);
    s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (:i,0,:n,'0',:o)",
        soci::use(id), soci::use(n), soci::use(id);
  }
  DirectorySnapshot d = loadDirectory(s(), db_->target().kind);
  ASSERT_EQ(d.accounts.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(d.accounts[i].UserName, names[i]);
    EXPECT_EQ(d.depts[i].DeptName, names[i]);
    EXPECT_EQ(d.storedPasswords[i], names[i]);
  }
  int n = 0;
  std::string pattern = "%" + std::string("100%") + "%";
  s() << "SELECT COUNT(*) FROM TUser WHERE UserName LIKE :p", soci::use(pattern), soci::into(n);
  EXPECT_EQ(n, 1);
}

TEST_P(DbTest, ConcurrentInsertsGetDistinctKeysAndAnOutsideWriterIsSkipped) {
  Database database(db_->target());
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<int> keys;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int key = database.with([&](soci::session& ss) {
          return insertWithNextKey(ss, KeyedTable::Job, [&](soci::session& s2, int k) {
            std::string name = "job " + std::to_string(t) + "/" + std::to_string(i);
            s2 << "INSERT INTO TJob (JOBID,JOBName) VALUES (:k,:n)", soci::use(k), soci::use(name);
          });
        });
        std::lock_guard lock(m);
        keys.push_back(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);

  // Another program takes the key between our MAX and our insert: the next key is used.
  auto other = openSession(db_->target());
  int attempts = 0;
  int key = insertWithNextKey(s(), KeyedTable::Job, [&](soci::session& s2, int k) {
    if (attempts++ == 0)
      *other << "INSERT INTO TJob (JOBID,JOBName) VALUES (:k,'outside')", soci::use(k);
    s2 << "INSERT INTO TJob (JOBID,JOBName) VALUES (:k,'ours')", soci::use(k);
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(key, kThreads * kEach + 2);

  // A failure that is not a taken key is the caller's.
  EXPECT_THROW(insertWithNextKey(s(), KeyedTable::Job,
                                 [&](soci::session& s2, int k) {
                                   s2 << "INSERT INTO TJob (JOBID,JOBName) VALUES (:k,'ours')",
                                       soci::use(k);  // duplicate name
                                 }),
               std::exception);
}

TEST_P(DbTest, ClearTextPasswordIsAcceptedOnceAndReplacedByItsHash) {
  addUser(1, "old", "Old", 1, 0, 0, "0", "secret");
  auto stored = [&] {
    std::string p;
    s() << "SELECT Psw FROM TUser WHERE UserID=1", soci::into(p);
    return p;
  };
  EXPECT_FALSE(verifyAndUpgradePassword(s(), db_->target().kind, 1, "wrong"));
  EXPECT_EQ(stored(), "secret") << "a wrong password changes nothing";
  EXPECT_TRUE(verifyAndUpgradePassword(s(), db_->target().kind, 1, "secret"));
  std::string hash = stored();
  EXPECT_TRUE(isPasswordHash(hash));
  EXPECT_TRUE(verifyAndUpgradePassword(s(), db_->target().kind, 1, "secret"));
  EXPECT_EQ(stored(), hash) << "a current hash is kept";
  EXPECT_FALSE(verifyAndUpgradePassword(s(), db_->target().kind, 1, "wrong"));
  EXPECT_FALSE(verifyAndUpgradePassword(s(), db_->target().kind, 99, "secret")) << "no such account";
  addUser(2, "cn", "Chinese", 1, 0, 0, "0", "密码密码密码");
  EXPECT_TRUE(verifyAndUpgradePassword(s(), db_->target().kind, 2, "密码密码密码"));
}

TEST_P(DbTest, DatesAreBoundAndReadBackToTheSecond) {
  const mirelo::TDateTime when = mirelo::encodeDateTime({2026, 2, 28, 23, 59, 58, 600});
  std::tm created = toDbTime(when), hint = toDbTime(when - 3);
  int id = 1;
  s() << "INSERT INTO TBoard (ID,FromID,FromName,WhoName,CreateDate,HintDate,typeid,Title,"
         "TrueFileName,FileName,Content) VALUES (:id,1,'a','b',:c,:h,0,'t','','','x')",
      soci::use(id), soci::use(created), soci::use(hint);
  std::tm back{};
  std::tm since = toDbTime(when - 1);
  int n = 0;
  s() << "SELECT CreateDate FROM TBoard WHERE ID=1", soci::into(back);
  s() << "SELECT COUNT(*) FROM TBoard WHERE CreateDate>=:since", soci::use(since), soci::into(n);
  EXPECT_EQ(mirelo::decodeDateTime(fromDbTime(back)),
            (mirelo::CivilTime{2026, 2, 28, 23, 59, 59, 0}))
      << "rounded to the nearest second";
  EXPECT_EQ(n, 1);
}

TEST_P(DbTest, PoolReusesSessionsAndDropsFailedOrStaleOnes) {
  // A temporary table lives as long as its connection: it tells whether a session was reused.
  auto seesProbe = [](soci::session& ss) {
    try {
      int n = 0;
      ss << "SELECT COUNT(*) FROM mirelo_probe", soci::into(n);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  Database database(db_->target(), 2);
  database.with([](soci::session& ss) { ss << "CREATE TEMPORARY TABLE mirelo_probe (x INTEGER)"; });
  EXPECT_TRUE(database.with([&](soci::session& ss) { return seesProbe(ss); }))
      << "an idle session is reused";

  // A session whose work threw is closed, not reused.
  EXPECT_THROW(database.with([](soci::session& ss) { ss << "SELECT nonsense FROM nowhere"; }),
               std::exception);
  EXPECT_FALSE(database.with([&](soci::session& ss) { return seesProbe(ss); }));

  // A session lent out while the pool is emptied (the server stopped) is closed when it returns.
  {
    auto lent = database.get();
    *lent << "CREATE TEMPORARY TABLE mirelo_probe (x INTEGER)";
    database.dropIdle();
  }
  auto lease = database.get();
  EXPECT_FALSE(seesProbe(*lease));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DbTest,
                         ::testing::Values("sqlite", "postgresql", "mysql", "odbc"),
                         [](const auto& info) { return info.param; });

TEST(Database, UnreachableDatabaseThrowsTheFixedTextAndCallsTheHandler) {
  DbTarget t{DbKind::PostgreSQL, "postgresql",
             "host=127.0.0.1 port=1 dbname=none connect_timeout=2", "nowhere"};
  Database database(t);
  std::string detail;
  database.setUnavailableHandler([&](const std::string& d) { detail = d; });
  try {
    database.get();
    FAIL() << "expected DbUnavailable";
  } catch (const DbUnavailable& e) {
    EXPECT_STREQ(e.what(), "Can't Connect to DataBase Server");
    EXPECT_FALSE(e.detail().empty());
  }
  EXPECT_FALSE(detail.empty());
}

TEST(Database, AccessWithoutItsDriverSaysWhatIsMissing) {
  TServerConfig cfg;
  cfg.DBType = 3;
  cfg.Access.FileName = "im.mdb";
  try {
    openSession(databaseTarget(cfg, "/tmp"));
    GTEST_SKIP() << "an Access ODBC driver is installed here";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Access ODBC"), std::string::npos) << e.what();
  }
}

TEST(Schema, EveryKindHasAScriptWithEveryTable) {
  for (auto kind : {DbKind::SqlServer, DbKind::Oracle, DbKind::MySql, DbKind::Access,
                    DbKind::SQLite, DbKind::PostgreSQL}) {
    auto statements = splitStatements(schemaScript(kind));
    std::string all;
    for (const auto& st : statements) all += st + "\n";
    for (const char* table : {"TDept", "TUser", "TJob", "TLevel", "TSend", "TPlan", "TMessage",
                              "TMsg", "TBoard", "TWork", "TUrl"})
      EXPECT_NE(all.find(std::string("CREATE TABLE ") + table + " ("), std::string::npos)
          << dbKindName(kind) << " " << table;
    EXPECT_EQ(all.find(';'), std::string::npos) << "statements come without their ';'";
  }
}

}  // namespace
