// Reloading the directory keeps sessions and names the accounts that vanished.
#include <gtest/gtest.h>

#include "server/core/directory.h"

using namespace mirelo;
using namespace mirelo::server;

namespace {

TEmployeeInfo account(int id) {
  TEmployeeInfo e;
  e.UserID = id;
  e.UserName = "User " + std::to_string(id);
  e.StateText = kOfflineText;
  return e;
}

// Session fields are derived from the id, so values mixed up between accounts would show: id 1
// gives LocalPort 4001 and Connection 101. A peerPort of 0 makes an account that carries the
// online text but does not count as online.
TEmployeeInfo online(int id, int peerPort) {
  TEmployeeInfo e = account(id);
  e.StateText = "联机";
  e.LocalIP = "10.0.0.5";
  e.LocalPort = 4000 + id;
  e.PeerIP = "192.168.1." + std::to_string(id);
  e.PeerPort = peerPort;
  e.HasAudioDevice = true;
  e.BeatCount = 7;
  e.Connection = 100 + id;
  e.LastActive = 12345;
  return e;
}

TEST(Directory, ReloadCarriesSessionsOverAndReportsVanishedOnlineAccounts) {
  Directory dir;
  DirectorySnapshot first;
  first.accounts = {online(1, 5001), account(2), online(3, 5003), online(4, 0)};
  first.storedPasswords.resize(4);
  EXPECT_TRUE(dir.replace(first).empty());

  DirectorySnapshot second;
  TEmployeeInfo renamed = account(1);
  renamed.UserName = "Renamed";
  // Account 2 now comes before 1, so sessions must be matched by UserID; matching by position
  // would give 1's session to 2.
  second.accounts = {account(2), renamed};  // 3 and 4 were deleted
  second.storedPasswords.resize(2);
  auto gone = dir.replace(second);

  ASSERT_EQ(gone.size(), 1u) << "4 was not online (no peer port)";
  EXPECT_EQ(gone[0].UserID, 3);
  // The vanished entry keeps its old peer address, so a caller can still reach that client.
  EXPECT_EQ(gone[0].PeerIP, "192.168.1.3");

  auto snap = dir.snapshot();
  // findUser() points into the snapshot, so snap has to stay alive as long as one is used.
  const TEmployeeInfo* one = snap->findUser(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->UserName, "Renamed") << "directory fields come from the database";
  EXPECT_EQ(one->StateText, "联机");
  EXPECT_EQ(one->LocalIP, "10.0.0.5");
  EXPECT_EQ(one->LocalPort, 4001);
  EXPECT_EQ(one->PeerIP, "192.168.1.1");
  EXPECT_EQ(one->PeerPort, 5001);
  EXPECT_TRUE(one->HasAudioDevice);
  EXPECT_EQ(one->BeatCount, 7);
  EXPECT_EQ(one->Connection, 101u);
  EXPECT_EQ(one->LastActive, 0) << "written off at the next online check unless it speaks";
  EXPECT_EQ(snap->findUser(2)->StateText, kOfflineText);

  dir.clear();
  EXPECT_TRUE(dir.snapshot()->accounts.empty());
}

TEST(Directory, DeletedAccountDatagram) {
  auto d = accountDeletedDatagram();
  ASSERT_EQ(d.size(), 1 + TLoginResult::kSize);
  EXPECT_EQ(d[0], 3);
  auto r = decode<TLoginResult>(std::span<const std::uint8_t>(d).subspan(1));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "您所使用的帐号已被删除！");
}

TEST(Directory, JobLevelIsCutToItsField) {
  EXPECT_EQ(makeJobLevel("Staff", "本部门"), "Staff/本部门");
  EXPECT_EQ(makeJobLevel("", ""), "/");
  // 29 letters and the slash make 30 bytes. The next character needs more than one byte and no
  // longer fits, so it is left out whole instead of being cut in the middle.
  EXPECT_EQ(makeJobLevel(std::string(29, 'j'), "本"), std::string(29, 'j') + "/");
}

}  // namespace
