// A small organisation for the contact tests: a department listed before its parent, one whose
// parent does not exist, an account of an unknown department, every kind of presence.
#pragma once

#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "client/contacts/directory.h"
#include "client/core/settings_store.h"

namespace mirelo::test {

inline TEmployeeInfo account(std::int32_t id, std::int32_t dept, const char* code, const char* name,
                             const char* state, const char* job = "") {
  TEmployeeInfo e;
  e.UserID = id;
  e.DeptID = dept;
  e.UserCode = code;
  e.UserName = name;
  e.StateText = state;
  e.JobLevel = job;
  return e;
}

inline void fillOrganisation(client::Directory& d) {
  d.clear();
  d.addDept({1, 0, "总部", 1, 0});
  d.addDept({3, 2, "研发一组", 3, 0});  // before its parent
  d.addDept({2, 1, "研发部", 2, 0});
  d.addDept({4, 99, "外联部", 4, 0});   // parent unknown: a root
  const std::string me = "me";
  d.addAccount(account(11, 2, "zs", "张三", "联机", "工程师"), me);
  d.addAccount(account(12, 2, "ls", "李四", "断开"), me);
  d.addAccount(account(13, 2, "ww", "王五", "忙碌"), me);
  d.addAccount(account(14, 2, "zl", "赵六", "显示为脱机"), me);
  d.addAccount(account(15, 3, "me", "我自己", "联机"), me);
  d.addAccount(account(16, 77, "sq", "孙七", "离开"), me);  // department unknown
  d.addAccount(account(17, 1, "zb", "周八", "开会去了"), me);  // own words
  d.addAccount(account(18, 4, "wj", "吴九", "断开"), me);
}

// A settings tree in a temporary INI file.
struct TempStore {
  QTemporaryDir dir;
  std::unique_ptr<client::SettingsStore> store = client::SettingsStore::open(dir.filePath("settings.ini"));
};

}  // namespace mirelo::test
