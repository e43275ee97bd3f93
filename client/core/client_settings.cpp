/*
 * Resolves the client's folders, loads and stores its settings through a SettingsStore, and
 * computes the machine id and local address. The functions keep no state of their own: values
 * travel through the store and the struct the caller passes in. Folders come first, because
 * loadLoginSettings looks into AppDir; loadUserSettings comes after the login name is known, since
 * that name selects its key. Loading also repairs: many missing or unreadable entries are written
 * back with their defaults, so reading changes the store. The functions that write settings end
 * with a sync.
 */
#include "client/core/client_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>

#include "client/core/server_link.h"
#include "client/core/settings_store.h"
#include "protocol/des_str.h"

namespace mirelo::client {
namespace {

const QString kLogin = QStringLiteral("Login");

// A number stored as text; missing -> the default is written back; unreadable -> the default is
// written back and the name reported.
int readNumber(SettingsStore& st, const QString& name, int def, LoadResult& r) {
  auto v = st.read(kLogin, name);
  if (!v) {
    st.write(kLogin, name, QString::number(def));
    return def;
  }
  bool ok = false;
  // Empty text and numbers beyond the int range fail here just as letters do, so they too are
  // reset and reported.
  int n = v->trimmed().toInt(&ok);
  if (!ok) {
    st.write(kLogin, name, QString::number(def));
    r.repaired << name;
    return def;
  }
  return n;
}

// Only an absent entry yields the default; a stored empty string counts as present and is returned
// as it is. With writeDefault false the store is left untouched.
QString readText(SettingsStore& st, const QString& key, const QString& name, const QString& def, bool writeDefault) {
  auto v = st.read(key, name);
  if (v) return *v;
  if (writeDefault) st.write(key, name, def);
  return def;
}

}  // namespace

// Each path is made absolute and cleaned before its '/' is added, so "/opt/x/../m/" becomes
// "/opt/m/" and file names can be appended directly. PicDir hangs under ArtDir, while the other
// subfolders hang under AppDir.
Folders Folders::under(const QString& appDir, const QString& artDir) {
  Folders f;
  f.AppDir = QDir::cleanPath(QDir(appDir).absolutePath()) + '/';
  f.ArtDir = artDir.isEmpty() ? f.AppDir : QDir::cleanPath(QDir(artDir).absolutePath()) + '/';
  f.SoundDir = f.AppDir + "Sound/";
  f.CacheDir = f.AppDir + "Cache/";
  f.HistoryDir = f.AppDir + "History/";
  f.MsgDir = f.AppDir + "Msg/";
  f.PicDir = f.ArtDir + "Pic/";
  f.SkinDir = f.AppDir + "MySkins/";
  return f;
}

// When neither copy exists the path in SoundDir is returned, so a result does not prove that the
// file is there. An empty name gives SoundDir itself.
QString Folders::soundFile(const QString& name) const {
  const QString own = SoundDir + name;
  if (name.isEmpty() || QFileInfo::exists(own)) return own;
  const QString shipped = ArtDir + QStringLiteral("Sound/") + name;
  return QFileInfo::exists(shipped) ? shipped : own;
}

QString shippedArtDir(const QString& programDir) {
  const QDir installed(QDir(programDir).filePath(QStringLiteral("../share/mirelo-client")));
  return installed.exists() ? installed.absolutePath() : QDir(programDir).absolutePath();
}

namespace {

// Recurses through the tree and skips files that already exist in the target, so a skin the user
// has tinted survives later starts. A missing source folder does nothing, not even create the
// target.
void copyMissing(const QDir& from, const QDir& to) {
  if (!from.exists()) return;
  to.mkpath(QStringLiteral("."));
  for (const QFileInfo& fi : from.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (fi.isDir()) {
      copyMissing(QDir(fi.filePath()), QDir(to.filePath(fi.fileName())));
    } else if (!QFileInfo::exists(to.filePath(fi.fileName()))) {
      QFile::copy(fi.filePath(), to.filePath(fi.fileName()));
    }
  }
}

}  // namespace

QString defaultAppDir(const QString& programDir, const QString& userDataDir) {
  const QFileInfo prog(programDir);
  const QDir installed(QDir(programDir).filePath(QStringLiteral("../share/mirelo-client")));
  // The share folder decides before writability does: an installed program started by an account
  // that can write its folder still uses the user's data folder.
  if (!installed.exists() && prog.isDir() && prog.isWritable()) return programDir;
  const QDir data(userDataDir);
  data.mkpath(QStringLiteral("."));
  const QDir shipped = installed.exists() ? installed : QDir(programDir);
  // Only the skin: the theme colour rewrites its pictures, which an installed folder cannot take.
  copyMissing(QDir(shipped.filePath(QStringLiteral("MySkins"))), QDir(data.filePath(QStringLiteral("MySkins"))));
  return data.absolutePath();
}

LoadResult loadLoginSettings(SettingsStore& st, const Folders& folders, TClientSettings& s) {
  LoadResult r;
  // A settings tree without a server port has never been loaded: a new installation.
  const bool fresh = !st.contains(kLogin, "ServerPort");
  s.UserName = readText(st, kLogin, "UserName", {}, false);
  s.Password.clear();
  // With "keychain" only the flag is set and Password stays empty; the caller has to fetch it. Any
  // other value, or none, means the password is read from "Password" as encrypted hex text.
  if (readText(st, kLogin, "PasswordStore", {}, false) == QLatin1String("keychain")) {
    r.passwordInVault = true;
  } else {
    const QString hex = readText(st, kLogin, "Password", {}, false);
    try {
      s.Password = QString::fromStdString(mirelo::DesDecryptHex(hex.toStdString(), mirelo::ChatKey));
    } catch (const std::exception&) {
      s.Password.clear();  // a damaged value is no password
    }
  }
  s.LoginState = readText(st, kLogin, "LoginState", kOnline, true);
  s.Hint = readText(st, kLogin, "Hint", {}, false) == QLatin1String("1");
  s.HostName = readText(st, kLogin, "HostName", {}, false).trimmed();
  s.ProxyCategory = readNumber(st, "ProxyCategory", 0, r);
  // readNumber rejects only text that is no number, so a stored "7" is caught here. Its own
  // default 0 passes this test, so the name is reported only once.
  if (s.ProxyCategory < 0 || s.ProxyCategory > 4) {
    st.write(kLogin, "ProxyCategory", "0");
    r.repaired << "ProxyCategory";
    s.ProxyCategory = 0;
  }
  s.ProxyAddress = readText(st, kLogin, "ProxyAddress", {}, false).trimmed();
  s.ProxyPort = readNumber(st, "ProxyPort", 1080, r);
  s.ProxyUsername = readText(st, kLogin, "ProxyUsername", {}, false);
  s.ProxyPassword = readText(st, kLogin, "ProxyPassword", {}, false);
  s.ServerPort = readNumber(st, "ServerPort", 0, r);
  // `fresh` had to be taken before ServerPort was read, because that read writes the missing entry
  // back. It only chooses the default: a stored value wins, and any number but 1 means off.
  s.Encrypted = readNumber(st, "Encrypted", fresh ? 1 : 0, r) == 1;
  s.TlsPort = readNumber(st, "TlsPort", kDefaultTlsPort, r);
  s.MsgSound = readText(st, kLogin, "MsgSound", "Type.wav", true);
  {
    // The one value that is quietly repaired: 0 or anything but an Integer becomes 6.
    auto v = st.read(kLogin, "MsgTime");
    bool ok = false;
    // A missing entry leaves `ok` false and so also ends as 6. The name is not added to
    // `repaired`.
    int n = v ? v->trimmed().toInt(&ok) : 0;
    if (!ok || n == 0) {
      n = 6;
      st.write(kLogin, "MsgTime", 6);
    }
    s.MsgTime = n;
  }
  s.DontPlaySound = readNumber(st, "DontPlaySound", 0, r) == 1;
  s.AutoConnectInterval = readNumber(st, "AutoConnectInterval", 180, r);
  if (s.AutoConnectInterval <= 0) {
    st.write(kLogin, "AutoConnectInterval", "180");
    r.repaired << "AutoConnectInterval";
    s.AutoConnectInterval = 180;
  }
  s.DontAutoConnect = readNumber(st, "DontAutoConnect", 0, r) == 1;
  s.SavePass = readText(st, kLogin, "SavePass", {}, false) == QLatin1String("1");

  if (s.HostName.isEmpty() && QFileInfo::exists(folders.AppDir + "UserList.txt")) s.HostName = kBuiltInHostName;
  s.HostAddress = dottedIpv4(s.HostName);
  st.sync();
  return r;
}

void loadUserSettings(SettingsStore& st, TClientSettings& s) {
  // Without a name the key would be just "/Init", shared by nobody in particular; `s` keeps its
  // values instead.
  if (s.UserName.trimmed().isEmpty()) return;
  const QString key = s.UserName.trimmed() + "/Init";
  const QString view = readText(st, key, "ViewStyle", {}, false);
  // Unlike the other texts, a stored empty value is replaced here as well as a missing one.
  if (view.isEmpty()) {
    st.write(key, "ViewStyle", "Tree");
    s.View = ViewStyle::Tree;
  } else if (view == QLatin1String("Tree")) {
    s.View = ViewStyle::Tree;
  } else if (view == QLatin1String("OnOrOff")) {
    s.View = ViewStyle::OnOrOff;
  } else if (view == QLatin1String("Group")) {
    s.View = ViewStyle::Group;
  }  // any other text leaves the view as it is
  // Everything but "0" means on, the reverse of the "Login" flags, where only 1 does.
  s.AutoLeave = readText(st, key, "AutoLeave", "1", true).trimmed() != QLatin1String("0");
  s.AutoBusy = readText(st, key, "AutoBusy", "1", true).trimmed() != QLatin1String("0");
  bool ok = false;
  // The colour is stored as a decimal number. Missing, negative or unreadable text gives the
  // default, which is not written back.
  const std::uint32_t colour = readText(st, key, "CustomColor", {}, false).trimmed().toUInt(&ok);
  s.CustomColor = ok ? colour : kDefaultChromeColour;
  s.Pop3Server = readText(st, key, "POP3Server", {}, false);
  st.sync();
}

// Flags are written as "1" or "0", the form loadLoginSettings tests for. The login name, password
// and SavePass are left alone, and HostAddress is not stored because loading derives it again.
void storeServerSettings(SettingsStore& st, const TClientSettings& s) {
  st.write(kLogin, "HostName", s.HostName);
  st.write(kLogin, "ServerPort", QString::number(s.ServerPort));
  st.write(kLogin, "Encrypted", s.Encrypted ? "1" : "0");
  st.write(kLogin, "TlsPort", QString::number(s.TlsPort));
  st.write(kLogin, "ProxyCategory", QString::number(s.ProxyCategory));
  st.write(kLogin, "ProxyAddress", s.ProxyAddress);
  st.write(kLogin, "ProxyPort", QString::number(s.ProxyPort));
  st.write(kLogin, "ProxyUsername", s.ProxyUsername);
  st.write(kLogin, "ProxyPassword", s.ProxyPassword);
  st.write(kLogin, "MsgTime", s.MsgTime);
  st.write(kLogin, "MsgSound", s.MsgSound);
  st.write(kLogin, "DontPlaySound", s.DontPlaySound ? "1" : "0");
  st.write(kLogin, "AutoConnectInterval", QString::number(s.AutoConnectInterval));
  st.write(kLogin, "DontAutoConnect", s.DontAutoConnect ? "1" : "0");
  st.sync();
}

namespace {
const QString kTrusted = QStringLiteral("TrustedServers");
}

// Lower case here and in storeTrustedFingerprint makes both reach the same entry however the host
// was typed; change them together.
QString trustedFingerprint(const SettingsStore& st, const QString& server) {
  return st.read(kTrusted, server.toLower()).value_or(QString()).trimmed();
}

void storeTrustedFingerprint(SettingsStore& st, const QString& server, const QString& fingerprint) {
  st.write(kTrusted, server.toLower(), fingerprint);
  st.sync();
}

void forgetTrustedFingerprints(SettingsStore& st, const QString& host) {
  // The colon closes the host name: "mail:" matches "mail:9415" but not "mail2:9415".
  const QString prefix = host.trimmed().toLower() + QLatin1Char(':');
  for (const QString& name : st.names(kTrusted))
    if (name.toLower().startsWith(prefix)) st.remove(kTrusted, name);
  st.sync();
  // A resumed session would not show the certificate: the next connection must.
  ServerLink::forgetSessionTicket(host.trimmed());
}

void readFormStore(const SettingsStore& st, WindowBounds& b) {
  auto get = [&](const char* name, int& out) {
    auto v = st.read("FormStore", name);
    bool ok = false;
    // `ok` separates a stored "0", which is taken, from a missing or unreadable value, which
    // leaves the member alone.
    int n = v ? v->trimmed().toInt(&ok) : 0;
    if (ok) out = n;
  };
  get("Left", b.left);
  get("Top", b.top);
  get("Width", b.width);  // "Height" is written but not read
}

void writeFormStore(SettingsStore& st, const WindowBounds& b) {
  st.write("FormStore", "Left", QString::number(b.left));
  st.write("FormStore", "Top", QString::number(b.top));
  st.write("FormStore", "Width", QString::number(b.width));
  st.write("FormStore", "Height", QString::number(b.height));
  st.sync();
}

QString machineIdFromMac(const QByteArray& mac) {
  if (mac.size() < 6) return {};
  // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
  // into the rest of the word.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[i])); };
  const std::uint32_t w0 = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  const std::uint32_t w1 = b(4) | b(5) << 8;
  // AA:BB:CC:DD:EE:FF gives the words ddccbbaa and ffee, hence "ddccbbaaffee". Leading zeros are
  // not padded, so the length varies: a second word of 0x0544 adds only "544".
  return QString::number(w0, 16) + QString::number(w1, 16);
}

QStringList presenceCaptions() {
  QStringList out;
  for (std::string_view c : presence::kCaptions) out << QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size()));
  return out;
}

QString computeMachineId() {
  for (const QNetworkInterface& nif : QNetworkInterface::allInterfaces()) {
    if (nif.flags() & QNetworkInterface::IsLoopBack) continue;
    const QString hw = nif.hardwareAddress();  // "AA:BB:CC:DD:EE:FF"
    const QByteArray mac = QByteArray::fromHex(hw.toLatin1().replace(':', ""));
    // Adapters with no address, one of another length or one of all zeros are passed over. The
    // first match in the system's order wins, so a change of adapters can change the id.
    if (mac.size() == 6 && mac != QByteArray(6, '\0')) return machineIdFromMac(mac);
  }
  return {};
}

QString dottedIpv4(const QString& text) {
  const QString t = text.trimmed();
  const QStringList parts = t.split('.');
  if (parts.size() != 4) return {};
  for (const QString& p : parts) {
    bool ok = false;
    int n = p.toInt(&ok);
    if (!ok || p.isEmpty() || p.size() > 3 || n < 0 || n > 255) return {};
  }
  return t;
}

QString localAddress() {
  for (const QHostAddress& a : QNetworkInterface::allAddresses())
    if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
  return QStringLiteral("127.0.0.1");
}

}  // namespace mirelo::client
