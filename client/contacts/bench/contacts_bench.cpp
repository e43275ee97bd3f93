// The contact tree with a large organisation: 100 departments (10 top-level, 9 below each) and
// 5 000 accounts, a third of them online. Builds every view and applies presence changes, with the
// model alone and with the tree view showing it (offscreen), and prints the times.
//   contacts_bench [accounts] [departments]
#include <QApplication>
#include <QElapsedTimer>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "client/contacts/contact_tree.h"
#include "client/contacts/directory.h"
#include "client/contacts/ui/contact_tree_view.h"
#include "client/core/settings_store.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

// Dealt out by i % 6, so about half the accounts get 断开 and each of the other three states about a
// sixth.
const char* kStates[] = {"联机", "断开", "断开", "忙碌", "断开", "离开"};

void fill(Directory& d, int accounts, int depts) {
  for (int i = 1; i <= depts; ++i) {
    // With 100 departments, 1 to 10 have PID 0 and the rest hang below 1 + i % 10: department 11
    // goes under 2, department 20 under 1. The max keeps at least one top department, so the
    // modulo never has a zero divisor.
    const int top = std::max(1, depts / 10);
    d.addDept({i, i <= top ? 0 : 1 + (i % top), "部门" + std::to_string(i), i, 0});
  }
  for (int i = 1; i <= accounts; ++i) {
    TEmployeeInfo e;
    e.UserID = i;
    e.DeptID = 1 + i % depts;
    e.UserCode = "u" + std::to_string(i);
    e.UserName = "员工" + std::to_string(i);
    e.StateText = kStates[i % 6];
    d.addAccount(e, "u1");
  }
}

struct Figures {
  double buildMs[3];
  double changeAvgUs, changeP99Us, changeMaxUs;
};

Figures run(Directory& d, ContactTreeModel& model, int accounts) {
  Figures f{};
  const ViewStyle views[] = {ViewStyle::Tree, ViewStyle::OnOrOff, ViewStyle::Group};
  for (int v = 0; v < 3; ++v) {
    double best = 1e9;
    // The fastest of three builds counts, which leaves out a slow first pass.
    for (int rep = 0; rep < 3; ++rep) {
      QElapsedTimer t;
      t.start();
      model.BuildContactTree(views[v]);
      // Work the view has posted to the event loop is timed as part of the build.
      QCoreApplication::processEvents();
      best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    f.buildMs[v] = best;
  }
  // Presence changes in the tree view: accounts going online and offline across the organisation.
  model.BuildContactTree(ViewStyle::Tree);
  QCoreApplication::processEvents();
  const int changes = 2000;
  double total = 0;
  std::vector<double> all;
  for (int k = 0; k < changes; ++k) {
    // The factor spreads the changes over the ID range: with 5000 accounts, k = 0, 1, 2 gives IDs
    // 1, 2920, 839, and since 7919 and 5000 share no factor, the 2000 changes hit 2000 different
    // accounts.
    const std::int32_t id = 1 + (k * 7919) % accounts;
    TStateInfo s{id, k % 2 ? "断开" : "联机", false, false, 0};
    QElapsedTimer t;
    t.start();
    // The refresh reads the directory's record, so the new state has to be there first.
    d.applyState(s);
    model.RefreshContactNode(id);
    const double us = t.nsecsElapsed() / 1e3;
    total += us;
    all.push_back(us);
  }
  std::sort(all.begin(), all.end());
  f.changeAvgUs = total / changes;
  // With 2000 samples this is index 1980, leaving 19 slower ones above it.
  f.changeP99Us = all[all.size() * 99 / 100];
  f.changeMaxUs = all.back();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-18s build: tree %.1f ms, online/offline %.1f ms, groups %.1f ms; presence change avg %.1f us, p99 %.1f us, max %.1f us\n",
              what, f.buildMs[0], f.buildMs[1], f.buildMs[2], f.changeAvgUs, f.changeP99Us, f.changeMaxUs);
}

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen when QApplication is constructed, so this has to come before it.
  // A platform set by the user wins.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int depts = argc > 2 ? std::atoi(argv[2]) : 100;

  QTemporaryDir dir;
  auto store = SettingsStore::open(dir.filePath("settings.ini"));
  // Ten local groups of 50 accounts each besides "本部门".
  for (int g = 0; g < 10; ++g)
    for (int i = 0; i < 50; ++i) store->write(QStringLiteral("u1/Group/组%1").arg(g), QString::number(1 + g * 50 + i), "x");

  Directory d;
  fill(d, accounts, depts);
  std::printf("contacts_bench: %d accounts, %d departments; %s, %d cores, Qt %s\n", accounts, depts,
              qPrintable(QSysInfo::prettyProductName()), QThread::idealThreadCount(), qVersion());

  ContactTreeModel model(d);
  // The login has to match the "u1/Group" prefix written above, or those groups are not found.
  model.setGroupStore(store.get(), "u1");
  print("model alone", run(d, model, accounts));

  ContactTreeView view;
  view.resize(260, 700);
  view.setContactModel(&model);
  view.show();
  // The second run starts from the presence states the first one left in the directory.
  print("model + tree view", run(d, model, accounts));
  return 0;
}
