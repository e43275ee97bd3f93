// The organisation's operations on real databases: a small tree of departments with accounts,
// jobs, levels and plans, the refusals with their texts, the deletes with their dependents, and a
// delete that fails half-way (a trigger refuses one row) leaving everything as it was.
#include <gtest/gtest.h>

#include "server/core/db.h"
#include "server/core/schema.h"
#include "server/org/password.h"
#include "server/org/store.h"
#include "server/testing/test_database.h"

using namespace mirelo::server;
using mirelo::server::test::TestDatabase;

namespace {

// SetUp builds the same small organisation for each test and keeps the allocated ids in members,
// so the tests never assume particular id values.
class OrgStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = TestDatabase::make(GetParam());
    if (!db_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
    session_ = openSession(db_->target());
    createTables(*session_, db_->target().kind);
    // The store shares the session with s(), and without the inTransaction argument each operation
    // that needs a transaction opens its own. The failed-delete test depends on that.
    store_ = std::make_unique<OrgStore>(*session_, db_->target().kind);
    // 总部 > 研发部 > 测试组, and 销售部 at the top.
    head = org().addDepartment("总部", 0);
    // The blanks around the name are deliberate: later lookups and the duplicate check use the
    // trimmed form.
    dev = org().addDepartment("  研发部 ", head);
    qa = org().addDepartment("测试组", dev);
    sales = org().addDepartment("销售部", 0);
    staff = org().addName(NameKind::Job, "职员");
    manager = org().addName(NameKind::Job, "经理");
    own = org().addName(NameKind::Level, "本部门");
    // The braces fill AccountFields in order: login name, name, job, level, message permission,
    // board permission, password.
    zhang = org().addAccount(dev, {"zhang", "张三", manager, own, 0, 1, "pw-zhang"});
    li = org().addAccount(qa, {"li", "李四", staff, own, 0, 0, "pw-li"});
    wang = org().addAccount(sales, {"wang", "王五", staff, own, 0, 0, "pw-wang"});
    // Three plans: li to wang, wang to zhang, wang to himself. The delete tests count on these
    // pairs, since a plan goes when either of its ends is deleted.
    for (auto [from, to] : {std::pair{li, wang}, {wang, zhang}, {wang, wang}})
      s() << "INSERT INTO TPlan (FromID,ToID) VALUES (:f,:t)", soci::use(from), soci::use(to);
  }
  soci::session& s() { return *session_; }
  OrgStore& org() { return *store_; }
  int scalar(const std::string& sql) {
    int n = 0;
    s() << sql, soci::into(n);
    return n;
  }
  // Returns the refusal's text, or "(accepted)" when nothing was thrown. Other exceptions, such as
  // database errors, pass through and fail the test. Inside the fixture this name hides the
  // refusal namespace of store.h.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const OrgRefused& e) {
      return e.what();
    }
    return "(accepted)";
  }

  // The store refers to the session and the session uses the database, so this order of
  // declaration destroys them from the store backwards.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<soci::session> session_;
  std::unique_ptr<OrgStore> store_;
  int head = 0, dev = 0, qa = 0, sales = 0, staff = 0, manager = 0, own = 0;
  int zhang = 0, li = 0, wang = 0;
};

TEST_P(OrgStoreTest, RefusesDuplicatesWithTheWindowsTexts) {
  struct Case {
    const char* what;
    std::function<void(OrgStore&)> op;
    std::string text;
  };
  // The cases share one organisation, which works because each is refused and leaves nothing
  // behind. The job " 经理" carries a leading blank, yet its text shows the trimmed name. The
  // account case uses another department than li's, so login names are unique across the
  // organisation. The last case would close a cycle, as qa lies below dev and dev below head.
  const std::vector<Case> cases = {
      {"new department", [](OrgStore& o) { o.addDepartment("研发部", 0); }, "部门已经存在!"},
      {"renamed department", [&](OrgStore& o) { o.renameDepartment(sales, "总部"); }, "总部已经存在了"},
      {"account", [&](OrgStore& o) { o.addAccount(sales, {"li", "", 0, 0, 0, 0, ""}); }, "用户 li 已存在！"},
      {"job", [](OrgStore& o) { o.addName(NameKind::Job, " 经理"); }, "职位：经理 已存在！"},
      {"level", [](OrgStore& o) { o.addName(NameKind::Level, "本部门"); }, "工作安排权限：本部门 已存在！"},
      {"renamed job", [&](OrgStore& o) { o.renameName(NameKind::Job, staff, "经理"); }, "职位：经理 已存在！"},
      {"job in use", [&](OrgStore& o) { o.deleteName(NameKind::Job, manager); }, "删除失败,可能这个已经在使用了"},
      {"level in use", [&](OrgStore& o) { o.deleteName(NameKind::Level, own); }, "删除失败,可能这个已经在使用了"},
      {"department under itself", [&](OrgStore& o) { o.moveDepartment(head, qa); },
       "不能把部门移到它自己或它的下级部门之下！"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { c.op(org()); }), c.text) << c.what;

  // Unchanged names are no change; refusals changed nothing.
  EXPECT_NO_THROW(org().renameDepartment(sales, "销售部"));
  EXPECT_NO_THROW(org().renameName(NameKind::Job, staff, "职员"));
  EXPECT_EQ(org().departments().size(), 4u);
  EXPECT_EQ(org().accounts().size(), 3u);
  // The refused move wrote nothing: head is still at the top.
  EXPECT_EQ(org().department(head)->parentId, 0);

  // A quote is just a character now; an unused job goes.
  int odd = org().addDepartment("O'Brien's", sales);
  EXPECT_EQ(org().department(odd)->name, "O'Brien's");
  int unused = org().addName(NameKind::Job, "顾问");
  // No account has this job, so the delete goes through and the two jobs from SetUp remain.
  org().deleteName(NameKind::Job, unused);
  EXPECT_EQ(org().names(NameKind::Job).size(), 2u);

  UrlRow link{0, "http://portal/bbs", "论坛", 1, 0};
  EXPECT_GT(org().addUrl(link), 0);
  // A repeated address is refused with the text for accounts, the address standing in place of the
  // login name.
  EXPECT_EQ(refusal([&] { org().addUrl(link); }), "用户 http://portal/bbs 已存在！");
  EXPECT_EQ(org().urls().size(), 1u);
}

TEST_P(OrgStoreTest, AccountsKeepOrderHashesAndTheirFields) {
  EXPECT_EQ(org().departmentByName("研发部")->id, dev) << "the name is trimmed";
  auto all = org().accounts();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].userCode, "zhang");
  EXPECT_EQ(all[0].jobLevel, "经理/本部门");
  EXPECT_LT(all[0].position, all[1].position);
  EXPECT_LT(all[1].position, all[2].position) << "a new account sorts after the existing ones";

  // AccountRow carries no password, so the column is read directly.
  auto stored = [&](const std::string& code) {
    std::string psw;
    s() << "SELECT Psw FROM TUser WHERE UserCode=:c", soci::use(code), soci::into(psw);
    return psw;
  };
  EXPECT_TRUE(isPasswordHash(stored("li")));
  EXPECT_TRUE(checkPassword(stored("li"), "pw-li").ok);

  // An empty password leaves the stored one; the other fields change.
  org().updateAccount("li", {"li", "李小四", manager, own, 1, 1, ""});
  auto a = *org().account("li");
  EXPECT_EQ(a.userName, "李小四");
  EXPECT_EQ(a.jobId, manager);
  EXPECT_EQ(a.sendId, 1);
  EXPECT_EQ(a.boardId, 1);
  EXPECT_TRUE(checkPassword(stored("li"), "pw-li").ok);
  org().setPassword("li", "新密码");
  EXPECT_TRUE(checkPassword(stored("li"), "新密码").ok);

  org().moveAccount("li", sales);
  // wang was alone in this department; li makes two.
  EXPECT_EQ(org().accounts(sales).size(), 2u);
  org().renameAccount("wang", "王老五");
  EXPECT_EQ(org().account("wang")->userName, "王老五");

  org().deleteAccount("wang");
  EXPECT_FALSE(org().account("wang"));
  // wang is sender or receiver in all three plans, so none is left.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TPlan"), 0) << "wang's plans went with him";
  EXPECT_EQ(refusal([&] { org().deleteAccount("wang"); }), "用户 wang 不存在！");
}

TEST_P(OrgStoreTest, DeletingADepartmentTakesItsSubtreeAccountsAndPlans) {
  // Moving under head and back again shows both directions are allowed and restores the tree
  // before the delete.
  org().moveDepartment(sales, head);
  EXPECT_EQ(org().department(sales)->parentId, head);
  org().moveDepartment(sales, 0);

  // The subtree is dev and qa, holding zhang and li: two accounts.
  EXPECT_EQ(org().deleteDepartment(dev), 2);
  std::vector<std::string> left;
  for (auto& d : org().departments()) left.push_back(d.name);
  EXPECT_EQ(left, (std::vector<std::string>{"总部", "销售部"}));
  ASSERT_EQ(org().accounts().size(), 1u);
  EXPECT_EQ(org().accounts()[0].userCode, "wang");
  // The plans li to wang and wang to zhang each lost one end.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TPlan"), 1) << "only wang's own plan stays";
}

TEST_P(OrgStoreTest, AFailedDeleteLeavesEverythingAsItWas) {
  // The last department of the subtree refuses to go, after its parent's rows were deleted.
  const std::string kind = GetParam();
  if (kind == "sqlite") {
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
    // earlier deletes come back only if the store's transaction is rolled back.
    s() << "CREATE TRIGGER keep BEFORE DELETE ON TDept WHEN OLD.DeptName='测试组' "
           "BEGIN SELECT RAISE(ABORT,'kept'); END";
  } else if (kind == "postgresql") {
    // PostgreSQL needs the trigger's body as a function. RETURN OLD lets the other rows go;
    // returning NULL would silently skip their deletion.
    s() << "CREATE FUNCTION keep() RETURNS trigger AS $$ BEGIN IF OLD.DeptName='测试组' THEN "
           "RAISE EXCEPTION 'kept'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql";
    s() << "CREATE TRIGGER keep BEFORE DELETE ON TDept FOR EACH ROW EXECUTE FUNCTION keep()";
  } else {
    s() << "CREATE TRIGGER keep BEFORE DELETE ON TDept FOR EACH ROW BEGIN IF OLD.DeptName='测试组' "
           "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='kept'; END IF; END";
  }
  // The trigger's error comes from the database and is not an OrgRefused, so any exception type is
  // accepted.
  EXPECT_ANY_THROW(org().deleteDepartment(dev));
  EXPECT_EQ(org().departments().size(), 4u);
  EXPECT_EQ(org().accounts().size(), 3u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TPlan"), 3);
}

// Of these kinds only mysql reaches the last branch of the trigger test; a kind added here needs a
// trigger in its own dialect.
INSTANTIATE_TEST_SUITE_P(Kinds, OrgStoreTest, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
