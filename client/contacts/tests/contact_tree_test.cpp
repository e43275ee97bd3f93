// The three views of the contact tree built from the fixture organisation, node for node, and the
// moves presence changes make.
#include <gtest/gtest.h>

#include "client/contacts/contact_tree.h"
#include "fixture.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

struct Trees : ::testing::Test {
  Directory directory;
  test::TempStore temp;
  ContactTreeModel model{directory};
  void SetUp() override {
    test::fillOrganisation(directory);
    model.setGroupStore(temp.store.get(), "me");
  }
  void setGroup(const QString& group, const QStringList& members) {
    for (const QString& id : members) temp.store->write("me/Group/" + group, id, "code" + id);
  }
  TStateInfo state(std::int32_t id, const char* text) { return {id, text, false, false, 0}; }
  void change(std::int32_t id, const char* text) {
    directory.applyState(state(id, text));
    model.RefreshContactNode(id);
  }
  QStringList children(const QModelIndex& parent) {
    QStringList out;
    for (int r = 0; r < model.rowCount(parent); ++r) out << model.index(r, 0, parent).data().toString();
    return out;
  }
  QModelIndex find(const QString& text, const QModelIndex& parent = {}) {
    for (int r = 0; r < model.rowCount(parent); ++r) {
      const QModelIndex i = model.index(r, 0, parent);
      if (i.data().toString() == text) return i;
      if (const QModelIndex deeper = find(text, i); deeper.isValid()) return deeper;
    }
    return {};
  }
};

TEST_F(Trees, EachViewBuildsItsNodeOrder) {
  setGroup("好友", {"13", "11", "12"});
  setGroup("项目", {"16", "13"});
  struct Case {
    ViewStyle view;
    QStringList dump;
  } cases[] = {
      // Departments as a hierarchy (研发一组 listed before its parent, 外联部 without one); inside a
      // department the present accounts in list order, the sub-departments, then the absent ones in
      // reverse list order. 孙七's department does not exist: not shown.
      {ViewStyle::Tree,
       {"总部", "  研发部", "    张三", "    王五（忙碌）", "    研发一组", "      我自己", "    赵六", "    李四", "  周八",
        "外联部", "  吴九"}},
      // Present accounts in reverse list order, absent ones in list order; 孙七 is here.
      {ViewStyle::OnOrOff,
       {"联机", "  孙七（离开）", "  我自己", "  王五（忙碌）", "  张三", "没有联机", "  李四", "  赵六", "  周八", "  吴九"}},
      // One root per group in the store's order, "本部门" rewritten with the own department; an
      // account listed in two groups shows in both.
      {ViewStyle::Group,
       {"好友", "  王五（忙碌）", "  张三", "  李四", "本部门", "  我自己", "项目", "  孙七（离开）", "  王五（忙碌）"}},
  };
  for (const Case& c : cases) {
    model.BuildContactTree(c.view);
    EXPECT_EQ(model.dump(), c.dump) << int(c.view);
  }
}

TEST_F(Trees, TreeViewShowsTheOwnNodeAndKeepsTheRestClosed) {
  model.BuildContactTree(ViewStyle::Tree);
  const QModelIndex own = model.ownAccountIndex();
  ASSERT_TRUE(own.isValid());
  EXPECT_EQ(own.data().toString(), "我自己");
  for (QModelIndex p = own.parent(); p.isValid(); p = p.parent()) {
    EXPECT_TRUE(p.data(ContactTreeModel::ExpandedRole).toBool()) << p.data().toString().toStdString();
    EXPECT_EQ(p.data(ContactTreeModel::IconIndexRole).toInt(), kIconDeptExpanded);
  }
  const QModelIndex other = find("外联部");
  EXPECT_FALSE(other.data(ContactTreeModel::ExpandedRole).toBool());
  EXPECT_EQ(other.data(ContactTreeModel::IconIndexRole).toInt(), kIconDeptCollapsed);
  // Kinds, IDs and records travel with the nodes.
  EXPECT_EQ(model.kind(own), NodeKind::Account);
  EXPECT_EQ(own.data(ContactTreeModel::UserIdRole).toInt(), 15);
  EXPECT_EQ(model.dept(other)->DeptName, "外联部");
  EXPECT_EQ(find("张三").data(ContactTreeModel::HintRole).toString(), "张三\n工程师");
}

TEST_F(Trees, GroupViewRewritesOwnDepartmentAndStopsAtANameThatIsNoNumber) {
  temp.store->write("me/Group/本部门", "12", "ls");  // left the department since
  setGroup("好友", {"11"});
  temp.store->write("me/Group/好友", "abc", "x");
  setGroup("项目", {"13"});
  model.BuildContactTree(ViewStyle::Group);
  EXPECT_EQ(temp.store->names("me/Group/本部门"), QStringList{"15"});
  // "好友" keeps the members before the bad name ("11" sorts before "abc"); "本部门" and "项目"
  // come after it and are not built.
  EXPECT_EQ(model.dump(), (QStringList{"好友", "  张三"}));
}

TEST_F(Trees, PresenceChangesMoveNodes) {
  struct Case {
    ViewStyle view;
    std::int32_t user;
    const char* state;
    QString parent;
    QStringList children;
    QString text;
    int icon;
  } cases[] = {
      // Online -> busy: brackets, icon 9, to the top of the department.
      {ViewStyle::Tree, 13, "忙碌", "研发部", {"王五（忙碌）", "张三", "研发一组", "赵六", "李四"}, "王五（忙碌）", kIconBusy},
      {ViewStyle::Tree, 11, "忙碌", "研发部", {"张三（忙碌）", "王五（忙碌）", "研发一组", "赵六", "李四"}, "张三（忙碌）", kIconBusy},
      // Own words: the bare name, the offline icon, to the end of the department.
      {ViewStyle::Tree, 11, "在楼下", "研发部", {"王五（忙碌）", "研发一组", "赵六", "李四", "张三"}, "张三", kIconOffline},
      {ViewStyle::Tree, 12, "联机", "研发部", {"李四", "张三", "王五（忙碌）", "研发一组", "赵六"}, "李四", kIconOnline},
      // Online/offline: between the two roots.
      {ViewStyle::OnOrOff, 12, "马上回来", "联机", {"李四（马上回来）", "孙七（离开）", "我自己", "王五（忙碌）", "张三"}, "李四（马上回来）", kIconAway},
      {ViewStyle::OnOrOff, 11, "断开", "没有联机", {"李四", "赵六", "周八", "吴九", "张三"}, "张三", kIconOffline},
  };
  for (const Case& c : cases) {
    test::fillOrganisation(directory);
    model.BuildContactTree(c.view);
    change(c.user, c.state);
    const QModelIndex parent = find(c.parent);
    EXPECT_EQ(children(parent), c.children) << c.state;
    const QModelIndexList nodes = model.accountIndexes(c.user);
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].data().toString(), c.text);
    EXPECT_EQ(nodes[0].data(ContactTreeModel::IconIndexRole).toInt(), c.icon);
    EXPECT_EQ(nodes[0].data(Qt::ForegroundRole).value<QColor>(),
              c.icon == kIconOffline ? QColor(0xC0, 0xC0, 0xC0) : QColor(0x00, 0x80, 0x00));
  }
}

TEST_F(Trees, AnAccountInTwoGroupsMovesInsideEachOfThem) {
  setGroup("好友", {"11", "13", "12"});
  setGroup("项目", {"13", "16"});
  model.BuildContactTree(ViewStyle::Group);
  change(13, "断开");
  EXPECT_EQ(children(find("好友")), (QStringList{"张三", "李四", "王五"}));
  EXPECT_EQ(children(find("项目")), (QStringList{"孙七（离开）", "王五"}));
  // Renames reach every node of the account.
  directory.applyRename({13, "王老五"});
  model.RefreshContactNode(13);
  for (const QModelIndex& i : model.accountIndexes(13)) EXPECT_EQ(i.data().toString(), "王老五");
}

TEST_F(Trees, LogoutEmptiesTheMainTree) {
  model.BuildContactTree(ViewStyle::Tree);
  directory.clear();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_TRUE(model.accountIndexes(11).isEmpty());
}

TEST_F(Trees, DepartmentsWhosePidsFormACycleStayRoots) {
  directory.clear();
  directory.addDept({5, 6, "甲", 0, 0});
  directory.addDept({6, 5, "乙", 0, 0});
  directory.addDept({7, 7, "丙", 0, 0});
  EXPECT_EQ(directory.CollectDeptSubtree(5), (std::set<std::int32_t>{5, 6}));
  model.BuildContactTree(ViewStyle::Tree);
  EXPECT_EQ(model.dump(), (QStringList{"乙", "  甲", "丙"}));
}

}  // namespace
