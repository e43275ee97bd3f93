/*
 * Checks what the client keeps on disk and the rules applied before it does so: login and per-user
 * settings, trusted certificates, the saved password, the autostart entry and the program folders.
 * The store tests write through SettingsStore or the load and store functions, then read the file
 * back separately to see what really reached it. The dialog checks are plain functions from input
 * to an optional refusal text and need neither window nor file. Everything written goes to a
 * temporary folder, and the settings and program folders there are shared within one test only.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "client/core/autostart.h"
#include "client/core/client_settings.h"
#include "client/core/forms_logic.h"
#include "client/core/password_vault.h"
#include "client/core/settings_store.h"
#include "protocol/des_str.h"

using namespace mirelo::client;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder and no
// settings file of its own.
struct StoreFixture : ::testing::Test {
  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store;
  Folders folders;
  void SetUp() override {
    store = SettingsStore::open(dir.filePath("settings.ini"));
    folders = Folders::under(dir.path());
  }
  // Flushes the store, then reads the file with a separate QSettings, so the result is what is on
  // disk and not what the store holds in memory. A missing key reads as an empty string, just like
  // an empty value; use contains() to tell them apart.
  QString raw(const QString& path) {
    store->sync();
    return QSettings(dir.filePath("settings.ini"), QSettings::IniFormat).value(path).toString();
  }
};

}  // namespace

TEST_F(StoreFixture, FirstStartWritesTheDefaults) {
  TClientSettings s;
  auto r = loadLoginSettings(*store, folders, s);
  // Filling in a missing value is not a repair; only a stored value that cannot be used is
  // reported.
  EXPECT_TRUE(r.repaired.isEmpty());
  const std::pair<const char*, const char*> expected[] = {
      {"LoginState", "联机"}, {"ProxyCategory", "0"}, {"ProxyPort", "1080"},     {"ServerPort", "0"},
      {"MsgSound", "Type.wav"}, {"MsgTime", "6"},     {"DontPlaySound", "0"}, {"AutoConnectInterval", "180"},
      {"DontAutoConnect", "0"}, {"Encrypted", "1"}, {"TlsPort", "9415"}};
  for (auto [name, value] : expected) EXPECT_EQ(raw(QString("Login/") + name), QString::fromUtf8(value)) << name;
  // Values without a default are not written.
  for (const char* name : {"UserName", "Password", "Hint", "HostName", "ProxyAddress", "SavePass"})
    EXPECT_FALSE(store->contains("Login", name)) << name;
  // 0 stands for a port that was not set; portShown, checked further down, displays it as 9413.
  EXPECT_EQ(s.ServerPort, 0);
  EXPECT_EQ(s.AutoConnectInterval, 180);
  EXPECT_FALSE(s.SavePass);
  EXPECT_TRUE(s.HostName.isEmpty());
}

TEST_F(StoreFixture, ReadsStoredValuesWhateverTheirCase) {
  store->write("Login", "hostname", "10.1.2.3");
  store->write("Login", "SERVERPORT", "9413");
  // The file holds the password enciphered and in hexadecimal; loading has to give back the plain
  // text.
  store->write("Login", "Password", QString::fromStdString(mirelo::DesEncryptHex("secret", mirelo::ChatKey)));
  store->write("Login", "SavePass", "1");
  store->write("Login", "UserName", "user1");
  store->write("Login", "MsgTime", "abc");  // repaired quietly
  store->write("Login", "ProxyPort", "x1");  // not a number: reset and reported
  TClientSettings s;
  auto r = loadLoginSettings(*store, folders, s);
  EXPECT_EQ(s.HostName, "10.1.2.3");
  // Only the host name was stored; the address is filled from it.
  EXPECT_EQ(s.HostAddress, "10.1.2.3");
  EXPECT_EQ(s.ServerPort, 9413);
  EXPECT_EQ(s.Password, "secret");
  EXPECT_TRUE(s.SavePass);
  EXPECT_EQ(s.MsgTime, 6);
  EXPECT_EQ(raw("Login/MsgTime"), "6");
  // MsgTime was reset as well, but it must not appear here: only the port is reported to the
  // caller.
  EXPECT_EQ(r.repaired, QStringList{"ProxyPort"});
  EXPECT_EQ(s.ProxyPort, 1080);
  // An installation that has run before keeps its plain connection.
  EXPECT_FALSE(s.Encrypted);
  EXPECT_EQ(raw("Login/Encrypted"), "0");
  store->write("Login", "HostName", "h2");  // keeps the stored spelling
  // raw() asks for the lower-case key written at the start, so the new value replaced that entry
  // and did not create a second one beside it.
  EXPECT_EQ(raw("Login/hostname"), "h2");
}

// Trusted certificates: per host:port, whatever the case of the host; forgetting a host takes all
// its ports and nothing of another host whose name starts alike.
TEST_F(StoreFixture, TrustedCertificatesPerServer) {
  storeTrustedFingerprint(*store, "Chat.Example:9415", "AA:BB");
  storeTrustedFingerprint(*store, "chat.example:9500", "CC:DD");
  storeTrustedFingerprint(*store, "chat.example.org:9415", "EE:FF");
  EXPECT_EQ(trustedFingerprint(*store, "chat.example:9415"), "AA:BB");
  // A certificate is trusted for one port; the same host on a port that was not stored gives an
  // empty string.
  EXPECT_EQ(trustedFingerprint(*store, "chat.example:9416"), "");
  // A second store on the same file shows that the entries were saved, and the upper-case host
  // that the lookup ignores case there too.
  auto reopened = SettingsStore::open(dir.filePath("settings.ini"));
  EXPECT_EQ(trustedFingerprint(*reopened, "CHAT.EXAMPLE:9500"), "CC:DD");
  // Takes the bare host name. A plain prefix match would also remove chat.example.org, which the
  // last check rules out.
  forgetTrustedFingerprints(*store, "chat.example");
  EXPECT_EQ(trustedFingerprint(*store, "chat.example:9415"), "");
  EXPECT_EQ(trustedFingerprint(*store, "chat.example:9500"), "");
  EXPECT_EQ(trustedFingerprint(*store, "chat.example.org:9415"), "EE:FF");
}

TEST_F(StoreFixture, UserListFileGivesABuiltInHost) {
  TClientSettings s;
  // The file stays empty: its presence alone selects the built-in host, as no HostName is stored.
  // AppDir already ends in a separator, so the name is simply appended.
  QFile f(folders.AppDir + "UserList.txt");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  loadLoginSettings(*store, folders, s);
  EXPECT_EQ(s.HostName, kBuiltInHostName);
}

TEST_F(StoreFixture, PerUserInitKey) {
  TClientSettings s;
  // The name has to be set before loading, because it is the first part of the section, here
  // user1/Init.
  s.UserName = "user1";
  loadUserSettings(*store, s);
  EXPECT_EQ(raw("user1/Init/ViewStyle"), "Tree");
  EXPECT_EQ(raw("user1/Init/AutoLeave"), "1");
  EXPECT_EQ(raw("user1/Init/AutoBusy"), "1");
  // Unlike the other three values, the default colour is given to the settings in memory but not
  // written to the file.
  EXPECT_FALSE(store->contains("user1/Init", "CustomColor"));
  EXPECT_EQ(s.CustomColor, 13816530u);

  store->write("user1/Init", "ViewStyle", "OnOrOff");
  store->write("user1/Init", "AutoLeave", "0");
  store->write("user1/Init", "CustomColor", "255");
  loadUserSettings(*store, s);
  EXPECT_EQ(s.View, ViewStyle::OnOrOff);
  EXPECT_FALSE(s.AutoLeave);
  EXPECT_EQ(s.CustomColor, 255u);
  store->write("user1/Init", "ViewStyle", "Nonsense");  // leaves the view as it was
  loadUserSettings(*store, s);
  EXPECT_EQ(s.View, ViewStyle::OnOrOff);
}

TEST_F(StoreFixture, PanelValuesWithAndWithoutSavedPassword) {
  TClientSettings s;
  // Created without the keychain, so the password goes into the settings file, where the checks
  // below can read it.
  PasswordVault vault(*store, false);
  // The spaces around name and password are removed before they are stored: " pass " is saved as
  // "pass".
  storePanelValues(*store, &vault, s, {" user1 ", " pass ", "忙碌", true});
  EXPECT_EQ(raw("Login/SavePass"), "1");
  EXPECT_EQ(raw("Login/LoginState"), "忙碌");
  EXPECT_EQ(mirelo::DesDecryptHex(raw("Login/Password").toStdString(), mirelo::ChatKey), "pass");
  EXPECT_EQ(s.UserName, "user1");

  // Without the tick the stored password is emptied and the stored state falls back to its
  // default, while the values in memory stay as entered for the login that follows.
  storePanelValues(*store, &vault, s, {"user1", "pass", "忙碌", false});
  EXPECT_EQ(raw("Login/SavePass"), "0");
  EXPECT_EQ(raw("Login/Password"), "");
  EXPECT_EQ(raw("Login/LoginState"), "联机");
  EXPECT_EQ(s.Password, "pass");
  EXPECT_EQ(s.LoginState, "忙碌");  // used for this login, not stored
}

TEST(SettingsChecks, SystemSettingsDialogRefusals) {
  struct Case {
    // The fields are host, port, proxy category, proxy address, proxy port, the switch that turns
    // automatic connection off, and its interval.
    SystemSetInput in;
    const char* refusal;  // nullptr: accepted
  };
  // Both ends of the port range are covered: 0 and 32768 are refused and 32767 is accepted. The
  // interval is looked at only while automatic connection is on, so "soon" passes in the last row.
  const Case cases[] = {
      {{" ", "9413", 0, "", "", false, "180"}, "请输入服务器地址！"},
      {{"srv", "94a", 0, "", "", false, "180"}, "端口号必须为数字！"},
      {{"srv", "32768", 0, "", "", false, "180"}, "端口号必须为大于0且小于32768的数字！"},
      {{"srv", "0", 0, "", "", false, "180"}, "端口号必须为大于0且小于32768的数字！"},
      {{"srv", "32767", 0, "", "", false, "180"}, nullptr},
      {{"srv", "9413", 3, " ", "1080", false, "180"}, "请输入代理服务器地址！"},
      {{"srv", "9413", 4, "proxy", "80x", false, "180"}, "代理服务器端口号必须为数字！"},
      {{"srv", "9413", 1, "proxy", "32768", false, "180"}, "代理服务器端口号必须为大于0且小于32768的数字！"},
      {{"srv", "9413", 0, "", "junk", false, "180"}, nullptr},  // proxy fields ignored without a proxy
      {{"srv", "9413", 0, "", "", false, "soon"}, "自动连接时间必须为数字！"},
      {{"srv", "9413", 0, "", "", false, "0"}, "自动连接时间必须为大于0的数字！"},
      {{"srv", "9413", 0, "", "", true, "soon"}, nullptr},
  };
  for (const auto& c : cases) {
    // An empty optional means accepted. The word "accepted" merely stands in for it, so that a
    // missing refusal gives a readable failure.
    auto r = checkSystemSettings(c.in);
    if (c.refusal)
      EXPECT_EQ(r.value_or("accepted"), QString::fromUtf8(c.refusal)) << c.in.port.toStdString();
    else
      EXPECT_FALSE(r.has_value()) << r.value_or("").toStdString();
  }
  EXPECT_EQ(portShown(0), "9413");
  EXPECT_EQ(portShown(8000), "8000");
  // Category 4, the HTTP proxy in the server tests, has a default port of its own; the others
  // share 1080.
  EXPECT_EQ(proxyPortForCategory(4), "808");
  for (int c : {0, 1, 2, 3}) EXPECT_EQ(proxyPortForCategory(c), "1080");
}

TEST(SettingsChecks, LoginButtonAndPasswordDialog) {
  // Blanks count as empty. A missing name makes the client ask for it, whereas a missing password
  // does nothing at all.
  EXPECT_EQ(loginButtonAction(" ", "pass"), LoginAction::AskForName);
  EXPECT_EQ(loginButtonAction("user1", "  "), LoginAction::Nothing);
  EXPECT_EQ(loginButtonAction("user1", "pass"), LoginAction::Proceed);

  struct Case {
    // The fields are the nickname, the old password, the new password and its repetition.
    NamePasswordInput in;
    const char* refusal;
  };
  // Three empty password fields change the nickname alone. As soon as one of them is filled, even
  // only the repetition as in the last row, the old password is required, and it is checked before
  // the new one. A blank new password counts as empty, but the two entries are compared as typed,
  // so "new" and "new " differ.
  const Case cases[] = {
      {{" ", "", "", ""}, "呢称不能为空！"},
      {{"张三", "", "", ""}, nullptr},
      {{"张三", "wrong", "new", "new"}, "原密码输入错误！"},
      {{"张三", "pass", " ", " "}, "密码不能为空！"},
      {{"张三", "pass", "new", "new "}, "两次输入的密码不一致！"},
      {{"张三", "pass", "new", "new"}, nullptr},
      {{"张三", "", "", "x"}, "原密码输入错误！"},
  };
  for (const auto& c : cases) {
    // The second argument is the current password, which the old one has to match.
    auto r = checkNamePassword(c.in, "pass");
    if (c.refusal)
      EXPECT_EQ(r.value_or("accepted"), QString::fromUtf8(c.refusal));
    else
      EXPECT_FALSE(r.has_value());
  }
}

TEST(MachineFacts, MachineIdFromHardwareAddress) {
  // Words 0x33221100 and 0x00005544 of the status block: "%x%x" without leading zeros.
  EXPECT_EQ(machineIdFromMac(QByteArray::fromHex("001122334455")), "332211005544");
  // The first four bytes, 0a 00 00 00, give 0xa with the lowest byte first, and the last two, 0b
  // 00, give 0xb. Without padding that prints as "a" and "b", so the length of the result depends
  // on the address.
  EXPECT_EQ(machineIdFromMac(QByteArray::fromHex("0a0000000b00")), "ab");
  // Two bytes are no hardware address, which gives an empty ID and not one made from part of the
  // data.
  EXPECT_EQ(machineIdFromMac(QByteArray::fromHex("0011")), "");
  EXPECT_EQ(dottedIpv4("192.168.1.20"), "192.168.1.20");
  // Four numbers up to 255 are required. Anything else, a host name included, gives an empty
  // string and is not resolved.
  EXPECT_EQ(dottedIpv4("192.168.1"), "");
  EXPECT_EQ(dottedIpv4("host.example.com"), "");
  EXPECT_EQ(dottedIpv4("1.2.3.256"), "");
}

TEST(RunAtLogin, XdgAutostartEntry) {
  QTemporaryDir dir;
  // Kept so that it can be put back. A null value means the variable was not set at all, in which
  // case it is removed again at the end and not set to an empty string.
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  EXPECT_FALSE(runAtLogin());
  // The path contains a space, so it must appear in quotes in the Exec line; unquoted, it would be
  // split into a program and an argument.
  ASSERT_TRUE(setRunAtLogin(true, "/opt/mirelo dir/mirelo-client"));
  EXPECT_TRUE(runAtLogin());
  QFile f(autostartEntryPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("Exec=\"/opt/mirelo dir/mirelo-client\""));
  // Switching off needs no program path.
  ASSERT_TRUE(setRunAtLogin(false, {}));
  EXPECT_FALSE(runAtLogin());
  if (old.isNull())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", old);
}

TEST_F(StoreFixture, VaultFallsBackToTheEncipheredValueWithoutASecretStore) {
  // This machine has no secret service; the keychain path must end, not hang, and keep the value.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  PasswordVault vault(*store, true);
  // Empty until the callback has run, which keeps "no answer yet" apart from "not in the
  // keychain".
  std::optional<bool> inKeychain;
  // The result may come later through the event loop, so the test waits for the callback before it
  // looks at the file.
  vault.save("user1", "pass", [&](bool ok) { inKeychain = ok; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return inKeychain.has_value(); }, 30000));
  if (*inKeychain) GTEST_SKIP() << "a secret store answered on this machine";
  EXPECT_EQ(mirelo::DesDecryptHex(raw("Login/Password").toStdString(), mirelo::ChatKey), "pass");
  // Without this entry the loader takes the password from the file, as the checks below confirm,
  // and does not send the caller to the keychain.
  EXPECT_FALSE(store->contains("Login", "PasswordStore"));
  TClientSettings s;
  auto r = loadLoginSettings(*store, folders, s);
  EXPECT_FALSE(r.passwordInVault);
  EXPECT_EQ(s.Password, "pass");
}

// A build tree keeps its folders beside the program; an installed program gets a per-user folder
// with a copy of the skin (which the theme tints), keeping what the user already has there. The
// rest of the artwork is read where it was shipped, whatever the home folder is (--home).
TEST(ProgramFolder, BuildTreeOrInstalledLayout) {
  QTemporaryDir tmp;
  const QString root = tmp.path();
  // A Sound folder beside the program is all this layout has, and it is enough to be taken for a
  // build tree: the program's folder is used as it is and no user folder is made.
  QDir(root).mkpath("build/bin/Sound");
  EXPECT_EQ(defaultAppDir(root + "/build/bin", root + "/user"), root + "/build/bin");
  EXPECT_FALSE(QFileInfo::exists(root + "/user"));
  EXPECT_EQ(shippedArtDir(root + "/build/bin"), root + "/build/bin");

  // The installed layout: the program in bin, its files in share/mirelo-client next to it.
  QDir(root).mkpath("usr/bin");
  QDir(root).mkpath("usr/share/mirelo-client/Sound");
  QDir(root).mkpath("usr/share/mirelo-client/MySkins/dd");
  QDir(root).mkpath("usr/share/mirelo-client/Back");
  auto put = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  put(root + "/usr/share/mirelo-client/Sound/Type.wav", "RIFF");
  put(root + "/usr/share/mirelo-client/MySkins/dd/pw.bmp", "BM");
  put(root + "/usr/share/mirelo-client/MySkins/pw.bmp", "BM shipped");
  put(root + "/usr/share/mirelo-client/Back/1.jpg", "shipped");
  // The user already has a picture with the same name as a shipped one but with other content, so
  // that overwriting it would show.
  QDir(root).mkpath("home/MySkins");
  put(root + "/home/MySkins/pw.bmp", "BM tinted");

  // The call does more than return a path: it also copies the missing skin files into the user's
  // folder. dd/pw.bmp arrives, while the existing pw.bmp stays as it is.
  const QString dir = defaultAppDir(root + "/usr/bin", root + "/home");
  EXPECT_EQ(QDir(dir).absolutePath(), QDir(root + "/home").absolutePath());
  EXPECT_TRUE(QFileInfo::exists(root + "/home/MySkins/dd/pw.bmp"));
  QFile kept(root + "/home/MySkins/pw.bmp");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("BM tinted"));
  EXPECT_FALSE(QFileInfo::exists(root + "/home/Sound"));  // no copies of the shipped artwork
  EXPECT_FALSE(QFileInfo::exists(root + "/home/Back"));

  // Wherever the home is, the artwork comes from the shipped folder; the user's data stays home,
  // and a sound the user picked (copied into his SoundDir) wins over the shipped one.
  const QString art = shippedArtDir(root + "/usr/bin");
  EXPECT_EQ(art, QDir(root + "/usr/share/mirelo-client").absolutePath());
  // The first folder is for the user's data, the second for the artwork. The first need not exist
  // yet: it is used here only to form paths.
  const Folders f = Folders::under(root + "/elsewhere", art);
  const QString shipped = QDir(root + "/usr/share/mirelo-client").absolutePath() + "/";
  // A sound found in neither place, such as nowhere.wav, resolves to a path in the user's folder,
  // not to an empty string.
  const struct {
    QString got, want;
  } cases[] = {
      {f.ArtDir, shipped},
      {f.PicDir, shipped + "Pic/"},
      {f.HistoryDir, root + "/elsewhere/History/"},
      {f.MsgDir, root + "/elsewhere/Msg/"},
      {f.CacheDir, root + "/elsewhere/Cache/"},
      {f.SoundDir, root + "/elsewhere/Sound/"},
      {f.soundFile("Type.wav"), shipped + "Sound/Type.wav"},
      {f.soundFile("nowhere.wav"), root + "/elsewhere/Sound/nowhere.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  QDir(root).mkpath("elsewhere/Sound");
  put(root + "/elsewhere/Sound/Type.wav", "RIFF mine");
  // The same Folders object now gives another answer, because soundFile looks at the disk on each
  // call. A sound added while the program runs is therefore found without building the folders
  // anew.
  EXPECT_EQ(f.soundFile("Type.wav"), root + "/elsewhere/Sound/Type.wav");
}
