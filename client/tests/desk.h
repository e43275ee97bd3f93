// One desktop client for the tests against the real server: its own home folder and settings
// file (the server on loopback at `port`, plus any further "Key/Name" values), its main window
// started up, the messages it would have shown in boxes, and a login through the login panel.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/contacts/directory.h"

namespace mirelo::client::testing {

struct Desk {
  QTemporaryDir dir;
  std::unique_ptr<TFMain> w;
  QStringList messages;

  explicit Desk(quint16 port, std::initializer_list<std::pair<const char*, const char*>> more = {}) {
    QSettings s(dir.filePath("settings.ini"), QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", QString::number(port));
    for (const auto& [key, value] : more) s.setValue(key, value);
    s.sync();
    w = std::make_unique<TFMain>(ClientOptions{dir.path(), dir.filePath("settings.ini"), false});
    w->notify = [this](const QString& caption, const QString& text) { messages << caption + "/" + text; };
    w->ActiveFormCreate();
  }
  bool login(const QString& name, bool savePassword = false) {
    w->loginPanel()->EDUserName->setText(name);
    w->loginPanel()->EDPassword->setText("pass");
    w->loginPanel()->CBSavePass->setChecked(savePassword);
    w->LoginClick();
    return QTest::qWaitFor([&] { return w->session().loggedIn() && w->controller().me(); }, 10000);
  }
  ClientController& c() { return w->controller(); }
  // The account of that login name in the directory (0: none).
  std::int32_t idOf(const std::string& code) {
    for (const auto& a : c().directory().accounts())
      if (a.UserCode == code) return a.UserID;
    return 0;
  }
};

}  // namespace mirelo::client::testing
