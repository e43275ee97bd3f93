// The demo seed, the directory load and the password upgrade, run alike on
// SQLite, PostgreSQL, MariaDB and PostgreSQL through ODBC.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/core/db.h"
#include "server/core/schema.h"
#include "server/org/loader.h"
#include "server/org/password.h"
#include "server/org/seed.h"
#include "server/testing/test_database.h"

using namespace mirelo::server;
using mirelo::server::test::TestDatabase;

namespace {

// Each test runs once for each kind in the instantiation at the end, on tables made anew by SetUp.
// Rows go in through s(), and loadOrganisation reads them back on the same session.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = TestDatabase::make(GetParam());
    // db_ is null when the kind cannot be had, so this check has to stand before the first use of
    // db_.
    if (!db_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
    session_ = openSession(db_->target());
    createTables(*session_, db_->target().kind);
  }
  soci::session& s() { return *session_; }

  // Inserts the row directly: psw lands in Psw as given, unhashed, which the clear-text tests
  // need. The id also becomes ThePosition, so users added with rising ids load in that order. Job
  // and level ids are not checked against their tables.
  void addUser(int id, const std::string& code, const std::string& name, int dept, int job,
               int level, const std::string& flag = "0", const std::string& psw = "x") {
    s() << "INSERT INTO TUser (UserID,UserName,UserCode,Psw,DeptID,JobID,LevelID,SendID,BoardID,"
           "Flag,ThePosition) VALUES (:a,:b,:c,:d,:e,:f,:g,0,0,:h,:i)",
        soci::use(id), soci::use(name), soci::use(code), soci::use(psw), soci::use(dept),
        soci::use(job), soci::use(level), soci::use(flag), soci::use(id);
  }

  // Members are destroyed in reverse order, so the session closes before its database goes. Keep
  // db_ declared first.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<soci::session> session_;
};

TEST_P(DbTest, InitRefusesExistingTablesAndSeedBuildsTheDemoOrganisation) {
  // SetUp has already created the tables, so a second creation must throw.
  EXPECT_THROW(createTables(s(), db_->target().kind), std::runtime_error);

  seedDemo(s(), DemoOptions{5, 50, "pass"});
  EXPECT_THROW(seedDemo(s(), DemoOptions{}), std::runtime_error) << "seeding twice";

  OrgSnapshot d = loadOrganisation(s(), db_->target().kind);
  ASSERT_EQ(d.depts.size(), 5u);
  for (int k = 1; k <= 5; ++k) {
    const auto& dept = d.depts[k - 1];
    EXPECT_EQ(dept.id, k);
    EXPECT_EQ(dept.name, "Dept " + std::to_string(k));
    // k / 2 makes a binary tree: 2 and 3 lie below 1, 4 and 5 below 2.
    EXPECT_EQ(dept.parentId, k == 1 ? 0 : k / 2);
  }
  ASSERT_EQ(d.accounts.size(), 50u);
  for (int k = 1; k <= 50; ++k) {
    const auto& a = d.accounts[k - 1];
    EXPECT_EQ(a.userId, k);
    EXPECT_EQ(a.userCode, "user" + std::to_string(k));
    EXPECT_EQ(a.userName, "User " + std::to_string(k));
    // Accounts are dealt to the departments in turn: user5 goes to department 5, user6 to
    // department 1 again.
    EXPECT_EQ(a.deptId, (k - 1) % 5 + 1);
  }
  const auto& boss = d.accounts[0];
  EXPECT_EQ(boss.jobLevel, "Manager/全单位");
  EXPECT_EQ(boss.levelId, 3);
  EXPECT_EQ(boss.sendId, 3);
  EXPECT_EQ(boss.boardId, 1);
  const auto& staff = d.accounts[1];
  EXPECT_EQ(staff.jobLevel, "Staff/本部门");
  EXPECT_EQ(staff.levelId, 1);
  EXPECT_EQ(staff.sendId, 0);
  EXPECT_EQ(staff.boardId, 0);

  EXPECT_TRUE(isPasswordHash(d.accounts[7].storedPassword));
  EXPECT_TRUE(checkPassword(d.accounts[7].storedPassword, "pass").ok);
  EXPECT_FALSE(checkPassword(d.accounts[7].storedPassword, "Pass").ok);

  std::string sendName;
  s() << "SELECT SendName FROM TSend WHERE SendID=2", soci::into(sendName);
  EXPECT_EQ(sendName, "本部门及下属");
}

TEST_P(DbTest, DirectoryHidesRemovedRowsAndBuildsJobLevelFallbacks) {
  s() << "INSERT INTO TJob (JOBID,JOBName) VALUES (1,'Staff')";
  s() << "INSERT INTO TLevel (LevelID,LevelName) VALUES (1,'本部门')";
  // B has the lower DeptID but the higher OrderNumber, so sorting by id would put it first. Gone,
  // with order 0, would lead the list if its IsDel '1' did not hide it.
  s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (1,0,'B',  '0',2)";
  s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (2,0,'A',  '0',1)";
  s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (3,0,'Gone','1',0)";
  addUser(1, "both", "Both", 1, 1, 1);
  // No job or level has id 9. These accounts must still load, with the missing half of jobLevel
  // left empty.
  addUser(2, "nojob", "No job", 1, 9, 1);
  addUser(3, "nolevel", "No level", 1, 1, 9);
  addUser(4, "neither", "Neither", 1, 9, 9);
  // Flag '1' hides the account, so five of the six users load.
  addUser(5, "off", "Switched off", 1, 1, 1, "1");
  // A job name long enough to overflow the 30-byte field.
  s() << "INSERT INTO TJob (JOBID,JOBName) VALUES (2,'工程师工程师工程师工程师工程师')";
  // The job name has 15 characters of two GBK bytes each, which fill the 30 bytes and leave no
  // room for the slash or the level.
  addUser(6, "long", "Long", 1, 2, 1);

  OrgSnapshot d = loadOrganisation(s(), db_->target().kind);
  ASSERT_EQ(d.depts.size(), 2u);
  EXPECT_EQ(d.depts[0].name, "A") << "ordered by OrderNumber";
  EXPECT_EQ(d.depts[1].name, "B");
  ASSERT_EQ(d.accounts.size(), 5u);
  EXPECT_EQ(d.findUser(5), nullptr);
  EXPECT_EQ(d.findUser(1)->jobLevel, "Staff/本部门");
  EXPECT_EQ(d.findUser(2)->jobLevel, "/本部门");
  EXPECT_EQ(d.findUser(3)->jobLevel, "Staff/");
  EXPECT_EQ(d.findUser(4)->jobLevel, "/");
  EXPECT_EQ(d.findUser(6)->jobLevel, "工程师工程师工程师工程师工程师") << "30 GBK bytes, '/' cut";
}

TEST_P(DbTest, QuotesPercentAndChineseSurviveTheRoundTrip) {
  const std::string names[] = {"O'Brien", "100% 'sure'", "张三；李四", "'; DROP TABLE TUser; --",
                               "back\\slash \"quoted\""};
  int id = 0;
  for (const auto& n : names) {
    ++id;
    // The same text serves as user name, stored password and, below, department name, so each
    // column is tried with each awkward string.
    addUser(id, "u" + std::to_string(id), n, 1, 0, 0, "0", n);
    s() << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (:i,0,:n,'0',:o)",
        soci::use(id), soci::use(n), soci::use(id);
  }
  OrgSnapshot d = loadOrganisation(s(), db_->target().kind);
  ASSERT_EQ(d.accounts.size(), std::size(names));
  // Position and OrderNumber both equal the id, so index i in either list belongs to names[i].
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(d.accounts[i].userName, names[i]);
    EXPECT_EQ(d.depts[i].name, names[i]);
    EXPECT_EQ(d.accounts[i].storedPassword, names[i]);
  }
  int n = 0;
  // Binding does not switch off LIKE wildcards: the pattern becomes %100%%, whose inner percent
  // sign matches anything too. The count is 1 because just one name contains 100.
  std::string pattern = "%" + std::string("100%") + "%";
  s() << "SELECT COUNT(*) FROM TUser WHERE UserName LIKE :p", soci::use(pattern), soci::into(n);
  EXPECT_EQ(n, 1);
}

TEST_P(DbTest, ClearTextPasswordIsAcceptedOnceAndReplacedByItsHash) {
  addUser(1, "old", "Old", 1, 0, 0, "0", "secret");
  // Reads the column afresh on each call, so a check sees what the last replacement left.
  auto stored = [&] {
    std::string p;
    s() << "SELECT Psw FROM TUser WHERE UserID=1", soci::into(p);
    return p;
  };
  EXPECT_FALSE(checkPassword(stored(), "wrong").ok);
  auto check = checkPassword(stored(), "secret");
  ASSERT_TRUE(check.ok);
  ASSERT_TRUE(check.replacement);
  // The third argument is the value the caller believes is stored. It differs from "secret" here,
  // so the row stays; the next call passes the right one and the hash is written.
  replaceStoredPassword(s(), 1, "changed meanwhile", *check.replacement);
  EXPECT_EQ(stored(), "secret") << "a concurrent change of password wins";
  replaceStoredPassword(s(), 1, "secret", *check.replacement);
  std::string hash = stored();
  EXPECT_TRUE(isPasswordHash(hash));
  EXPECT_TRUE(checkPassword(hash, "secret").ok);
  EXPECT_FALSE(checkPassword(hash, "secret").replacement) << "a current hash is kept";
  // Six characters, 18 bytes in UTF-8, checked as clear text after passing through the directory
  // load.
  addUser(2, "cn", "Chinese", 1, 0, 0, "0", "密码密码密码");
  EXPECT_TRUE(checkPassword(loadOrganisation(s(), db_->target().kind).findUser(2)->storedPassword, "密码密码密码").ok);
}

// The parameter is both the kind given to TestDatabase::make and the test's name suffix, so it
// must hold only characters that GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(Kinds, DbTest,
                         ::testing::Values("sqlite", "postgresql", "mysql", "odbc"),
                         [](const auto& info) { return info.param; });

}  // namespace
