// The database layer and the schema, run alike on
// SQLite, PostgreSQL, MariaDB and PostgreSQL through ODBC.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/core/db.h"
#include "server/core/schema.h"
#include "server/testing/test_database.h"

using namespace mirelo::server;
using mirelo::server::test::TestDatabase;

namespace {

// Each test runs once for each backend name in the list given to INSTANTIATE_TEST_SUITE_P. The
// fixture's own session stays apart from any Database pool a test builds on the same target, so a
// test can touch the same tables from outside that pool.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = TestDatabase::make(GetParam());
    if (!db_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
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

  // Members are destroyed in reverse order: session_ closes before db_, whose database it is
  // connected to, goes away.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<soci::session> session_;
};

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
          // The insert lambda can run more than once, with a new k each time, when another writer
          // took the key first. It must therefore use the k it is given and keep nothing from an
          // earlier attempt.
          return insertWithNextKey(ss, KeyedTable::Job, [&](soci::session& s2, int k) {
            std::string name = "job " + std::to_string(t) + "/" + std::to_string(i);
            s2 << "INSERT INTO TJob (JOBID,JOBName) VALUES (:k,:n)", soci::use(k), soci::use(name);
          });
        });
        // Taken after the insert, so the lock guards keys without making the threads take turns at
        // the database.
        std::lock_guard lock(m);
        keys.push_back(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*distinct.begin(), 1);
  // 60 distinct keys with smallest 1 and largest 60 leave no gaps: a lost race costs an attempt,
  // not a number.
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);

  // Another program takes the key between our MAX and our insert: the next key is used.
  auto other = openSession(db_->target());
  int attempts = 0;
  // With 60 rows present the first attempt is given 61. The other session inserts 61 first, ours
  // fails, and the second attempt is given 62, which is 4 * 15 + 2. The attempts counter keeps the
  // outsider to one insert; otherwise each retry would collide again.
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
                                   // The next key is free here; what clashes is the name 'ours',
                                   // already in the row just added. A retry with another key could
                                   // not help, so the error must come out.
                                   s2 << "INSERT INTO TJob (JOBID,JOBName) VALUES (:k,'ours')",
                                       soci::use(k);  // duplicate name
                                 }),
               std::exception);
}

TEST_P(DbTest, DatesAreBoundAndReadBackToTheSecond) {
  // The 600 milliseconds round 58 up to 59, the last second of the day and of the month, so a slip
  // of one more second would show as 1 March.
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
    // The error is caught in here, so with() sees normal work and does not drop the session merely
    // because the probe table is missing.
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
  // The probe lived in the session whose statement just failed. Not seeing it shows that this call
  // got another connection.
  EXPECT_FALSE(database.with([&](soci::session& ss) { return seesProbe(ss); }));

  // A session lent out while the pool is emptied (the server stopped) is closed when it returns.
  {
    auto lent = database.get();
    *lent << "CREATE TEMPORARY TABLE mirelo_probe (x INTEGER)";
    // The lent session is not idle, so this call cannot close it; the pool has to recognise it
    // when lent goes out of scope at the closing brace.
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
  // Built outside the try block: making the pool must not throw, and the failure is expected from
  // get().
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
    // The " (" after the name keeps a table from being matched by a longer name that begins the
    // same way.
    for (const char* table : {"TDept", "TUser", "TJob", "TLevel", "TSend", "TPlan", "TMessage",
                              "TMsg", "TBoard", "TWork", "TUrl"})
      EXPECT_NE(all.find(std::string("CREATE TABLE ") + table + " ("), std::string::npos)
          << dbKindName(kind) << " " << table;
    EXPECT_EQ(all.find(';'), std::string::npos) << "statements come without their ';'";
  }
}

}  // namespace
