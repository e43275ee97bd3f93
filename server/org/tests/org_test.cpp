// The organisation snapshot without a database: JobLevel texts, department subtrees, the
// snapshot swapped whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/org/org.h"

using namespace mirelo::server;

namespace {

TEST(Organisation, JobLevelIsCutToItsField) {
  EXPECT_EQ(makeJobLevel("Staff", "本部门"), "Staff/本部门");
  EXPECT_EQ(makeJobLevel("", ""), "/");
  // 29 letters and the slash fill the 30 bytes, so the two-byte character is dropped whole.
  EXPECT_EQ(makeJobLevel(std::string(29, 'j'), "本"), std::string(29, 'j') + "/");
}

TEST(Organisation, SubtreeVisitsEachDepartmentOnceEvenInACycle) {
  OrgSnapshot s;
  // 1 at the top, 2 and 3 below it, 4 below 2; 5 and 6 name each other as parent.
  for (auto [id, parent] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 6}, {6, 5}})
    s.depts.push_back({id, parent, id, "D" + std::to_string(id)});
  // The checks concern which departments are found, not their order, so both sides are compared in
  // ascending order.
  auto sorted = [](std::vector<std::int32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(s.subtree(1)), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(sorted(s.subtree(2)), (std::vector<std::int32_t>{2, 4}));
  // 5 leads to 6 and 6 back to 5; a walk that did not remember visited departments would never
  // end.
  EXPECT_EQ(sorted(s.subtree(5)), (std::vector<std::int32_t>{5, 6}));
  // An id without a department still yields itself.
  EXPECT_EQ(s.subtree(9), (std::vector<std::int32_t>{9}));
}

TEST(Organisation, ReplaceSwapsTheSnapshotWhole) {
  Organisation org;
  // Held across replace() to show that readers keep the snapshot they took, while later calls get
  // the new one.
  auto before = org.snapshot();
  OrgSnapshot fresh;
  fresh.accounts.push_back({});
  fresh.accounts.back().userId = 7;
  org.replace(std::move(fresh));
  EXPECT_TRUE(before->accounts.empty()) << "a snapshot in use never changes";
  ASSERT_NE(org.snapshot()->findUser(7), nullptr);
  org.clear();
  EXPECT_TRUE(org.snapshot()->accounts.empty());
}

}  // namespace
