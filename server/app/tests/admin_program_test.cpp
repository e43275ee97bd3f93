// "mirelo-server admin": the organisation window's table of cases from a shell (refusals with
// their texts and exit codes, --json, passwords from standard input only), and "admin apply" on a
// running server: a logged-in client is disconnected once, logs in again and sees the change.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "server/org/password.h"
#include "server/org/store.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo::server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Status stays -1 when the program did not exit by itself, for example when a signal ended it; no
// test expects that value, so a crash always fails the comparison.
struct Outcome {
  int status = -1;
  std::string out;
};

// Wraps one argument for the shell. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and opens it again: O'Neil becomes 'O'\''Neil'. Spaces
// and Chinese names pass unchanged.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The program with `input` on its standard input; standard output and error together.
Outcome admin(const fs::path& home, const std::vector<std::string>& args, const std::string& input = "") {
  fs::path in = home / "stdin.txt";
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the shell opens it. Empty input still makes an empty file: the program meets end of file at
  // once instead of waiting on the test's own input. Each call overwrites the file, so calls on
  // one home must not overlap.
  std::ofstream(in) << input;
  std::string cmd = quoted(test::serverBinary(MIRELO_SERVER_BIN).string()) + " --dir " + quoted(home.string()) + " admin";
  for (auto& a : args) cmd += " " + quoted(a);
  cmd += " <" + quoted(in.string()) + " 2>&1";
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  // Reads until the program closes its output, and only then is it waited for: a long answer
  // cannot block on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test gets its own prepared home and database of the kind in the parameter. SetUp starts no
// server; a test that needs one running starts it itself.
class AdminProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test::ProgramOptions opt;
    prog_ = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), GetParam(), opt, "mirelo_admin_");
    if (!prog_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
  }
  std::unique_ptr<test::ServerProgram> prog_;
};

TEST_P(AdminProgram, TheWindowsCasesFromTheShell) {
  const fs::path home = prog_->home();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string shows;
  };
  // The rows run in this order on one database and build on each other: 测试组 is created under 研发部,
  // which is why moving 研发部 below it is refused later, and zhang must exist before the duplicate,
  // list and passwd rows. Status 0 is success, 1 a refusal by the organisation, 2 a wrong command
  // line or missing input, 4 no running server.
  const std::vector<Case> cases = {
      {{"dept", "add", "研发部", "--parent", "Dept 1"}, "", 0, "部门 研发部 已创建"},
      {{"dept", "add", "测试组", "--parent", "研发部"}, "", 0, "已创建"},
      {{"dept", "add", "研发部"}, "", 1, "部门已经存在!"},
      {{"dept", "rename", "测试组", "Dept 2"}, "", 1, "Dept 2已经存在了"},
      {{"dept", "move", "研发部", "测试组"}, "", 1, "不能把部门移到它自己或它的下级部门之下！"},
      {{"dept", "add", "--json", "O'Neil"}, "", 0, "{\"ok\":true,\"id\":"},
      {{"job", "add", "Staff"}, "", 1, "职位：Staff 已存在！"},
      {{"level", "add", "全单位"}, "", 1, "工作安排权限：全单位 已存在！"},
      {{"job", "delete", "Manager"}, "", 1, "删除失败,可能这个已经在使用了"},
      {{"job", "add", "顾问"}, "", 0, "职位 顾问 已添加"},
      {{"job", "delete", "顾问"}, "", 0, "已删除"},
      {{"account", "add", "zhang", "--dept", "测试组", "--name", "张三", "--job", "Manager"}, "s3cret\n", 0, "帐号 zhang 已创建"},
      {{"account", "add", "zhang", "--dept", "研发部"}, "x\n", 1, "用户 zhang 已存在！"},
      {{"account", "add", "li", "--dept", "研发部"}, "", 2, "no password on standard input"},
      {{"account", "add", "li", "--dept", "研发部", "--password", "x"}, "", 2, "not taken as arguments"},
      {{"account", "move", "user2", "研发部"}, "", 0, "已移到部门"},
      {{"account", "delete", "nobody"}, "", 1, "用户 nobody 不存在！"},
      {{"dept", "delete", "研发部"}, "", 2, "--yes"},
      {{"frobnicate"}, "", 2, "unknown command"},
      {{"account", "list", "--dept", "测试组", "--json"}, "", 0, "\"login\":\"zhang\",\"name\":\"张三\""},
      {{"dept", "list"}, "", 0, "  研发部"},
      {{"account", "passwd", "zhang"}, "n3w\n", 0, "密码已修改"},
      {{"online"}, "", 4, "no server is running"},
      {{"--help"}, "", 0, "account passwd LOGIN"},
  };
  // A failed row does not stop the loop, so one early failure can bring down later rows that
  // needed its result. The text is searched for as a part of the output, which leaves generated
  // IDs out of the comparison.
  for (const auto& c : cases) {
    Outcome r = admin(home, c.args, c.input);
    std::string what;
    for (auto& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << what << "\n" << r.out;
  }

  // From here the database is read directly, so the program's own messages are not the only
  // evidence.
  auto s = openSession(prog_->db().target());
  OrgStore org(*s, prog_->db().target().kind);
  auto zhang = org.account("zhang");
  ASSERT_TRUE(zhang);
  std::string psw;
  *s << "SELECT Psw FROM TUser WHERE UserCode='zhang'", soci::into(psw);
  // The passwd row sent "n3w" with a newline; the stored password matches without it and has
  // replaced s3cret.
  EXPECT_TRUE(checkPassword(psw, "n3w").ok);
  // Added without --parent, so it stands at the top level, which is parent 0. The apostrophe in
  // the name survived the shell and the SQL.
  EXPECT_EQ(org.departmentByName("O'Neil")->parentId, 0);

  // The department goes with its sub-department and the accounts of both.
  Outcome del = admin(home, {"dept", "delete", "研发部", "--yes"});
  EXPECT_EQ(del.status, 0) << del.out;
  // Both levels are covered: zhang was created in 测试组, user2 was moved to 研发部 itself.
  EXPECT_FALSE(org.departmentByName("测试组"));
  EXPECT_FALSE(org.account("zhang"));
  EXPECT_FALSE(org.account("user2"));
}

TEST_P(AdminProgram, ApplyReconnectsClientsOnceWithTheNewDirectory) {
  prog_->start();
  mirelo::testing::WireClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", prog_->port()));
  auto first = c.login("user1", "pass");
  ASSERT_TRUE(first.complete);
  // Taken before the change, as the number the second login is compared with.
  const std::size_t depts = first.depts.size();

  Outcome add = admin(prog_->home(), {"dept", "add", "新部门"});
  ASSERT_EQ(add.status, 0) << add.out;
  // The client is still online after the add: changing the organisation does not disconnect
  // anybody until apply is run.
  Outcome online = admin(prog_->home(), {"online", "--json"});
  EXPECT_EQ(online.status, 0) << online.out;
  EXPECT_NE(online.out.find("{\"online\":1"), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("\"login\":\"user1\""), std::string::npos) << online.out;

  Outcome apply = admin(prog_->home(), {"apply"});
  ASSERT_EQ(apply.status, 0) << apply.out;
  // The answer to apply already carries the listening state, so the next connect needs no retries.
  EXPECT_NE(apply.out.find("正在监听..."), std::string::npos) << apply.out;
  EXPECT_TRUE(c.waitClosed(20s)) << "the restart closes every connection";

  mirelo::testing::WireClient again;
  ASSERT_TRUE(again.connect("127.0.0.1", prog_->port()));
  auto second = again.login("user1", "pass");
  ASSERT_TRUE(second.complete);
  ASSERT_EQ(second.depts.size(), depts + 1);
  bool seen = false;
  // The count alone would not show which department was added.
  for (auto& d : second.depts) seen = seen || d.DeptName == "新部门";
  EXPECT_TRUE(seen);
  EXPECT_FALSE(again.waitClosed(2s)) << "disconnected once, not again";
}

// mirelo-server-gui is the same service: clients log in, "admin apply" restarts it, SIGTERM ends
// it with the stop sequence.
TEST_P(AdminProgram, TheWindowedServerServesAndStops) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The headless server of the fixture is never started here, because one home folder admits one
  // server. The windowed one takes over its home, database and port.
  test::ServerProcess gui(MIRELO_SERVER_GUI_BIN, prog_->home());
  gui.start(prog_->port());
  mirelo::testing::WireClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", prog_->port()));
  ASSERT_TRUE(c.login("user2", "pass").complete);
  Outcome apply = admin(prog_->home(), {"apply", "--json"});
  EXPECT_EQ(apply.status, 0) << apply.out;
  EXPECT_NE(apply.out.find("\"state\":\"正在监听...\""), std::string::npos) << apply.out;
  EXPECT_TRUE(c.waitClosed(20s));
  EXPECT_EQ(gui.stop(), 0);
  EXPECT_NE(test::readLogs(prog_->home()).rfind("] 已停止监听\r\n"), std::string::npos);
  // Looked for after the stop, since a server that ended properly leaves no mirelo-server.ctl in
  // its home.
  EXPECT_FALSE(fs::exists(prog_->home() / "mirelo-server.ctl"));
}

// The parameter doubles as the last part of the test's name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, AdminProgram, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
