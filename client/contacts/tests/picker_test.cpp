// The recipient picker: what PickMode and PickScope offer, and how checks spread.
#include <gtest/gtest.h>

#include <QPushButton>

#include "client/contacts/ui/contact_tree_view.h"
#include "client/contacts/ui/sel_user_form.h"
#include "fixture.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

struct Picker : ::testing::Test {
  Directory directory;
  test::TempStore temp;
  std::unique_ptr<TSelUserForm> form;
  // The own account must be moved before the form is built and shown, so that the form finds it in
  // department 2. The fixture puts it in 3, which has no sub-department, and scopes 1 and 2 would
  // then offer the same nodes.
  void SetUp() override {
    test::fillOrganisation(directory);
    directory.MyAccount()->DeptID = 2;  // the own department has a sub-department
    form = std::make_unique<TSelUserForm>(directory, temp.store.get(), "me");
  }
  // Mode and scope are set while the form is hidden; showing it is what makes them count, so a
  // test that opens it repeatedly hides it in between.
  void open(int mode, int scope) {
    form->PickMode = mode;
    form->PickScope = scope;
    form->show();
  }
  // Depth-first search for the first node whose whole text matches, so a name must include its
  // bracketed state, as in "王五（忙碌）". Gives an invalid index when there is none.
  QModelIndex find(const QString& text, const QModelIndex& parent = {}) {
    auto& m = form->model();
    for (int r = 0; r < m.rowCount(parent); ++r) {
      const QModelIndex i = m.index(r, 0, parent);
      if (i.data().toString() == text) return i;
      if (const QModelIndex deeper = find(text, i); deeper.isValid()) return deeper;
    }
    return {};
  }
  void check(const QString& text, bool on) {
    ASSERT_TRUE(form->model().setData(find(text), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
  }
  // An invalid index yields an empty variant, which converts to 0, so a text that is not in the
  // tree reads as unchecked.
  bool checked(const QString& text) { return find(text).data(Qt::CheckStateRole).toInt() == Qt::Checked; }
};

TEST_F(Picker, ModeAndScopeChooseWhatIsOffered) {
  // Present accounts come in list order, then absent ones reversed: 李四 (12) and 赵六 (14) appear as
  // 赵六, 李四. 我自己 stands here because SetUp moved it, which also leaves 研发一组 empty in the lists
  // below.
  const QStringList dept = {"研发部", "  张三", "  王五（忙碌）", "  我自己", "  赵六", "  李四"};
  const QStringList subtree = {"研发部", "  张三", "  王五（忙碌）", "  我自己", "  研发一组", "  赵六", "  李四"};
  const QStringList everything = {"总部", "  研发部", "    张三", "    王五（忙碌）", "    我自己", "    研发一组",
                                  "    赵六", "    李四", "  周八", "外联部", "  吴九"};
  struct Case {
    int mode, scope;
    QStringList dump;
  } cases[] = {
      {0, 0, dept},
      {0, 1, dept},
      {0, 2, subtree},
      {0, 3, everything},
      {10, 0, everything},
      {3, 3, {"总部", "  研发部", "    研发一组", "外联部"}},
      {3, 2, {"研发部", "  研发一组"}},
  };
  for (const Case& c : cases) {
    open(c.mode, c.scope);
    EXPECT_EQ(form->model().dump(), c.dump) << c.mode << "/" << c.scope;
    // isHidden() tells whether the button itself was hidden, whatever the state of its window.
    // Mode 3 offers departments only, so the views that sort accounts have no button there.
    EXPECT_EQ(form->BtnOnOrOff->isHidden(), c.mode == 3);
    EXPECT_EQ(form->BtnGroup->isHidden(), c.mode == 3);
    form->hide();
  }
  EXPECT_EQ(form->windowTitle(), "选择用户");
  EXPECT_EQ(form->selUserList->indentation(), 28);
}

TEST_F(Picker, ChecksSpreadDownAndUp) {
  open(0, 2);
  // Five of the six children of 研发部, the sub-department among them; the parent must stay unchecked
  // until 李四 completes the set.
  for (const char* n : {"张三", "王五（忙碌）", "我自己", "研发一组", "赵六"}) check(n, true);
  EXPECT_FALSE(checked("研发部"));
  check("李四", true);  // the last child: its department is checked too
  EXPECT_TRUE(checked("研发部"));
  check("赵六", false);  // unchecking goes up again
  EXPECT_FALSE(checked("研发部"));
  EXPECT_TRUE(checked("张三"));
  check("研发部", true);  // and down
  EXPECT_TRUE(checked("赵六"));
  check("研发部", false);
  EXPECT_TRUE(form->checkedNodes().empty());

  check("王五（忙碌）", true);
  check("研发一组", true);
  // Nodes come back in tree order, and 研发部 is not among them because only two of its children are
  // checked.
  const auto picked = form->checkedNodes();
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].kind, NodeKind::Account);
  EXPECT_EQ(picked[0].account->UserID, 13);
  EXPECT_EQ(picked[1].kind, NodeKind::Department);
  EXPECT_EQ(picked[1].dept->DeptID, 3);

  // A new view starts unchecked.
  form->BtnOnOrOff->click();
  EXPECT_TRUE(form->checkedNodes().empty());
  EXPECT_EQ(form->model().dump().front(), "联机");
}

// In mode 3 checks spread down but not up, in either direction: checking an only child leaves its
// parent unchecked, and unchecking 研发一组 leaves 总部 checked two levels above.
TEST_F(Picker, DepartmentModeDoesNotCheckUpwards) {
  open(3, 3);
  check("研发一组", true);  // the only child of 研发部
  EXPECT_FALSE(checked("研发部"));
  check("总部", true);
  EXPECT_TRUE(checked("研发一组"));
  check("研发一组", false);
  EXPECT_TRUE(checked("总部"));
}

TEST_F(Picker, PrivateCopiesFollowPresenceWhileOpen) {
  open(10, 0);
  TStateInfo s{11, "离开", false, false, 0};
  // The record is changed before the notice goes out, so that whoever refreshes on the notice
  // reads the new state.
  directory.applyState(s);
  directory.notifyAccountChanged(11);
  EXPECT_TRUE(find("张三（离开）").isValid());
  // Offline accounts are red in the picker, present ones green.
  EXPECT_EQ(find("李四").data(Qt::ForegroundRole).value<QColor>(), QColor(0xFF, 0, 0));
  EXPECT_EQ(find("张三（离开）").data(Qt::ForegroundRole).value<QColor>(), QColor(0, 0x80, 0));
  // The directory emptied at logout does not pull the copies away.
  directory.clear();
  EXPECT_TRUE(find("张三（离开）").isValid());
}

}  // namespace
