// Start-up values of the client: its folders, the settings record every other part reads, and the
// machine facts that travel in the login request.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

#include "protocol/presence.h"

namespace mirelo::client {

class SettingsStore;

inline const QString kAppTitle = QStringLiteral("Mirelo客户端(企业版)");
inline const QString kOnline = QString::fromUtf8(presence::kOnline.data(), presence::kOnline.size());
inline const QString kDisconnected = QString::fromUtf8(presence::kOffline.data(), presence::kOffline.size());
// The eight presence captions a user can choose, in menu order.
QStringList presenceCaptions();

inline constexpr std::uint32_t kDefaultChromeColour = 13816530;  // D2D2D2
inline constexpr std::uint32_t kDefaultSkinColour = 14331218;    // DAAD52
inline constexpr int kDefaultServerPort = 9413;
inline constexpr int kDefaultTlsPort = 9415;  // what the server's demo set-up opens beside 9413
// Used when no server is configured but the program folder carries "UserList.txt".
inline const QString kBuiltInHostName = QStringLiteral("localhost");

// The user's folders lie under AppDir (the home: history, cache, notices, the skin he tinted, the
// sounds he picked); the artwork the program ships (faces "Face/", the face sheet "Pic/",
// backgrounds "Back/", the fragments' pictures "Images/", the sounds "Sound/") lies in ArtDir,
// beside the program or in the installed share folder, whatever the home is.
struct Folders {
  QString AppDir, SoundDir, CacheDir, HistoryDir, MsgDir, PicDir, SkinDir;  // each ends in '/'
  QString ArtDir;                                                           // ends in '/'
  // `artDir` empty: the artwork lies in `appDir` too (a program folder that is its own home).
  static Folders under(const QString& appDir, const QString& artDir = {});
  // A sound by file name: the user's own copy in SoundDir when there is one, else the shipped one.
  QString soundFile(const QString& name) const;
};

// Where a program in `programDir` finds its shipped artwork: <programDir>/../share/mirelo-client
// when installed, else the program's folder.
QString shippedArtDir(const QString& programDir);

// The program folder when none was given. The program's own folder when it can be written (a
// build tree, a copy unpacked by the user). An installed program (/usr/bin, recognised by the
// shared files in <program>/../share/mirelo-client, or a folder it cannot write) does not keep its
// history and cache there: it uses `userDataDir` (~/.local/share/mirelo-client), into which the
// shipped skin is copied when missing (the theme colour tints that copy), from the first of
// <program>/../share/mirelo-client and the program folder that holds it. The other artwork is
// read where it was installed (Folders::ArtDir).
QString defaultAppDir(const QString& programDir, const QString& userDataDir);


enum class ViewStyle { Tree, OnOrOff, Group };

struct TClientSettings {
  QString HostName;
  QString HostAddress;  // dotted IPv4 of HostName when it is one; empty otherwise
  int ServerPort = 0;
  // "加密连接": TLS to the server's TLS port. On for a new installation; an existing one keeps its
  // plain connection until the user switches it on.
  bool Encrypted = false;
  int TlsPort = kDefaultTlsPort;
  int ProxyCategory = 0;  // 0 none, 1 SOCKS4, 2 SOCKS4A, 3 SOCKS5, 4 HTTP
  QString ProxyAddress;
  int ProxyPort = 1080;
  QString ProxyUsername;
  QString ProxyPassword;
  QString MsgSound = QStringLiteral("Type.wav");
  int MsgTime = 6;
  bool DontPlaySound = false;
  int AutoConnectInterval = 180;
  bool DontAutoConnect = false;

  // The login in use for the next connection.
  QString UserName;
  QString Password;
  QString LoginState = kOnline;
  bool SavePass = false;
  bool Hint = false;

  // Per user ("<name>/Init").
  ViewStyle View = ViewStyle::Tree;
  bool AutoLeave = true;
  bool AutoBusy = true;
  std::uint32_t CustomColor = kDefaultChromeColour;
  QString Pop3Server;

  // Derived at start.
  QString MachineId;
  bool HasAudioDevice = false;
  bool HasVideoDevice = false;
  double PerfTicksPerMs = 1e6;  // the monotonic clock counts nanoseconds
};

struct LoadResult {
  // "\Login" values that held something other than a number and were reset to their default.
  QStringList repaired;
  // The saved password lives in the secret store and must be fetched before an automatic login.
  bool passwordInVault = false;
};

// Reads "Login" in table order, writing every missing default back, and fills `s`.
LoadResult loadLoginSettings(SettingsStore& store, const Folders& folders, TClientSettings& s);

// Reads "<login name>/Init" (created when missing) into `s`.
void loadUserSettings(SettingsStore& store, TClientSettings& s);

// Writes the values the settings dialog owns to "Login".
void storeServerSettings(SettingsStore& store, const TClientSettings& s);

// The fingerprints ("AB:CD:…") of server certificates the user trusted on first use, one per
// server "host:port", under "TrustedServers" in the settings tree. Empty when none.
QString trustedFingerprint(const SettingsStore& store, const QString& server);
void storeTrustedFingerprint(SettingsStore& store, const QString& server, const QString& fingerprint);
// Forgets every trusted certificate of `host` (all its ports): the next connection asks again.
void forgetTrustedFingerprints(SettingsStore& store, const QString& host);

// Main window bounds from "FormStore"; members stay untouched when the value holds no number.
struct WindowBounds { int left = 0, top = 0, width = 416, height = 0; };
void readFormStore(const SettingsStore& store, WindowBounds& b);
void writeFormStore(SettingsStore& store, const WindowBounds& b);

// "%x%x" of the first two little-endian 32-bit words of an adapter status block whose first six
// bytes are the hardware address (the two bytes after it are zero here).
QString machineIdFromMac(const QByteArray& mac);
// The first non-loopback adapter with a hardware address; empty when there is none.
QString computeMachineId();

// Dotted IPv4 text when `text` is one; empty otherwise.
QString dottedIpv4(const QString& text);
// Dotted IPv4 of the first non-loopback IPv4 address of this machine, or "127.0.0.1".
QString localAddress();

}  // namespace mirelo::client
