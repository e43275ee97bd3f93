/*
 * Edits the client's settings in a tabbed dialog and tints the skin to a chosen colour. fill()
 * copies s_ into the widgets, syncEnabled() greys out what the current choices make pointless, and
 * OkClick() checks the input, writes it back to s_ and stores it. The appearance buttons, the
 * sound copy and the clearing of certificate trust do not wait for OK: they act at once, and
 * Cancel does not undo them. s_ is a reference to the caller's settings, so the changes reach the
 * caller directly.
 */
#include "client/app/system_set_form.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSoundEffect>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "client/core/autostart.h"
#include "client/core/client_settings.h"
#include "client/core/colorize.h"
#include "client/core/desktop_session.h"
#include "client/core/forms_logic.h"
#include "client/core/settings_store.h"

namespace mirelo::client {

// applyTheme looks for each of these names in the "dd" folder and writes the result under the same
// name in SkinDir. A name absent from "dd" is skipped, so a skin may supply only some of them.
const char* const kSkinBitmaps[13] = {"active111.bmp", "active.bmp",   "controls.bmp",    "hw.bmp",
                                      "main111.bmp",   "main.bmp",     "mdibg.bmp",       "menu.bmp",
                                      "menuitems.bmp", "pw.bmp",       "toolactive.bmp",  "toolwindow.bmp",
                                      "yycontrols.bmp"};

namespace {

// The colour grid: Windows-style colour values (0x00BBGGRR).
constexpr std::uint32_t kGrid[] = {
    0xDAAD52, 0xD2D2D2, 0xC08040, 0x8080FF, 0x80C0FF, 0x80FFFF, 0x80FF80, 0xFFC080,
    0xC0A080, 0xA0A0A0, 0x804000, 0x4040C0, 0x0080FF, 0x00C0C0, 0x00A000, 0xFF8000,
    0x808040, 0x606060, 0x400000, 0x000080, 0x004080, 0x008080, 0x004000, 0x800000};

QString desktopName() {
  switch (desktopKind()) {
    case DesktopKind::X11:
      return QStringLiteral("X11");
    case DesktopKind::Wayland:
      return QStringLiteral("Wayland");
    default:
      return QGuiApplication::platformName();
  }
}

// Puts a unit such as 秒 behind a field. The layout makes w a child of the new box, and the box has
// no parent until the caller adds it to a layout of its own.
QWidget* labelled(QWidget* w, const QString& suffix) {
  auto* box = new QWidget;
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(w);
  h->addWidget(new QLabel(suffix));
  h->addStretch();
  return box;
}

}  // namespace

TSystemSetForm::TSystemSetForm(SettingsStore& store, TClientSettings& settings, const Folders& folders,
                               QWidget* parent)
    : QDialog(parent), store_(store), s_(settings), folders_(folders), gridColour_(settings.CustomColor) {
  setObjectName("TSystemSetForm");
  setWindowTitle(QStringLiteral("系统设置"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(true);
  // This default shows an information box for errors and hints alike; the caption is the only
  // difference.
  notify = [this](const QString& caption, const QString& text) { QMessageBox::information(this, caption, text); };

  auto* v = new QVBoxLayout(this);
  Tabs = new QTabWidget(this);
  v->addWidget(Tabs);

  // ---- basic ----
  auto* basic = new QWidget;
  auto* bf = new QFormLayout(basic);
  SEMsgTime = new QSpinBox;
  SEMsgTime->setRange(1, 100);
  if (auto* edit = SEMsgTime->findChild<QLineEdit*>()) edit->setReadOnly(true);  // only the arrows change it
  bf->addRow(QStringLiteral("提示框   时长"), labelled(SEMsgTime, QStringLiteral("秒")));
  auto* soundRow = new QWidget;
  auto* sh = new QHBoxLayout(soundRow);
  sh->setContentsMargins(0, 0, 0, 0);
  EDMsgSound = new QLineEdit;
  EDMsgSound->setReadOnly(true);
  BtnPickSound = new QPushButton(QStringLiteral("..."));
  BtnPickSound->setFixedWidth(32);
  BtnPlaySound = new QPushButton(QStringLiteral("▶"));
  BtnPlaySound->setFixedWidth(32);
  sh->addWidget(EDMsgSound, 1);
  sh->addWidget(BtnPickSound);
  sh->addWidget(BtnPlaySound);
  bf->addRow(QStringLiteral("短信提示声音"), soundRow);
  CBDontPlaySound = new QCheckBox(QStringLiteral("有短信到达时不播放提示声音"));
  bf->addRow(CBDontPlaySound);
  EDAutoConnect = new QLineEdit;
  EDAutoConnect->setMaxLength(5);
  EDAutoConnect->setMaximumWidth(80);
  bf->addRow(QStringLiteral("自动连接时间"), labelled(EDAutoConnect, QStringLiteral("秒")));
  CBDontAutoConnect = new QCheckBox(QStringLiteral("系统断线后不进行自动连接"));
  bf->addRow(CBDontAutoConnect);
  CBRunAtLogin = new QCheckBox(QStringLiteral("开机自动启动"));
  bf->addRow(CBRunAtLogin);

  // ---- server ----
  auto* server = new QWidget;
  auto* sv = new QVBoxLayout(server);
  auto* sf = new QFormLayout;
  EDHostName = new QLineEdit;
  EDHostName->setObjectName("EDHostName");
  EDServerPort = new QLineEdit;
  EDServerPort->setObjectName("EDServerPort");
  EDServerPort->setMaxLength(5);
  CBProxyCategory = new QComboBox;
  CBProxyCategory->addItems({QStringLiteral("不使用代理服务器"), QStringLiteral("使用Socks4代理"),
                             QStringLiteral("使用Socks4A代理"), QStringLiteral("使用Socks5代理"),
                             QStringLiteral("使用HTTP代理")});
  sf->addRow(QStringLiteral("服务器"), EDHostName);
  sf->addRow(QStringLiteral("端口"), EDServerPort);
  CBEncrypted = new QCheckBox(QStringLiteral("加密连接"));
  CBEncrypted->setObjectName("CBEncrypted");
  CBEncrypted->setToolTip(QStringLiteral("以 TLS 连接服务器的加密端口：登录密码与消息在网络上不可见"));
  sf->addRow(CBEncrypted);
  EDTlsPort = new QLineEdit;
  EDTlsPort->setObjectName("EDTlsPort");
  EDTlsPort->setMaxLength(5);
  BtnForgetTrust = new QPushButton(QStringLiteral("清除证书信任"));
  BtnForgetTrust->setObjectName("BtnForgetTrust");
  BtnForgetTrust->setToolTip(QStringLiteral("忘记此服务器已信任的证书：下次连接时重新询问"));
  sf->addRow(QStringLiteral("加密端口"), EDTlsPort);
  sf->addRow(QString(), BtnForgetTrust);
  sf->addRow(QStringLiteral("代理类型"), CBProxyCategory);
  sv->addLayout(sf);
  GBProxy = new QGroupBox(QStringLiteral("代理服务器信息"));
  auto* pf = new QFormLayout(GBProxy);
  EDProxyAddress = new QLineEdit;
  EDProxyPort = new QLineEdit;
  EDProxyPort->setMaxLength(5);
  EDProxyUser = new QLineEdit;
  EDProxyPassword = new QLineEdit;
  EDProxyPassword->setEchoMode(QLineEdit::Password);
  pf->addRow(QStringLiteral("代理服务器:"), EDProxyAddress);
  pf->addRow(QStringLiteral("端口:"), EDProxyPort);
  pf->addRow(QStringLiteral("用户名:"), EDProxyUser);
  pf->addRow(QStringLiteral("用户密码:"), EDProxyPassword);
  sv->addWidget(GBProxy);
  sv->addStretch();

  // ---- appearance ----
  auto* look = new QWidget;
  auto* lv = new QVBoxLayout(look);
  auto* grid = new QGridLayout;
  grid->setSpacing(3);
  int i = 0;
  for (std::uint32_t c : kGrid) {
    auto* b = new QToolButton;
    b->setFixedSize(28, 22);
    const QColor qc = QColor::fromRgb(rgbFromColorRef(c));
    b->setStyleSheet(QStringLiteral("background:%1;border:1px solid #777;").arg(qc.name()));
    b->setToolTip(qc.name());
    // A click only remembers the colour; BtnApply puts it to use. c is captured by value because
    // the loop variable is gone by the time of the click.
    connect(b, &QToolButton::clicked, this, [this, c] { gridColour_ = c; });
    // Eight to a row: the 24 colours fill three rows, and index 10 lands in row 1, column 2.
    grid->addWidget(b, i / 8, i % 8);
    ++i;
  }
  lv->addLayout(grid);
  auto* lb = new QHBoxLayout;
  BtnApply = new QPushButton(QStringLiteral("应用"));
  BtnMore = new QPushButton(QStringLiteral("更多"));
  BtnDefault = new QPushButton(QStringLiteral("默认"));
  BtnLoginPicture = new QPushButton(QStringLiteral("登陆图片"));
  for (auto* b : {BtnApply, BtnMore, BtnDefault, BtnLoginPicture}) lb->addWidget(b);
  lv->addLayout(lb);
  lv->addStretch();

  Tabs->addTab(basic, QStringLiteral("基本信息"));
  Tabs->addTab(server, QStringLiteral("服务器设置"));
  Tabs->addTab(look, QStringLiteral("界面风格"));
  DesktopTab = new QWidget;
  DesktopTab->setObjectName("DesktopTab");
  // showDesktopFeatures casts this tab's layout to QFormLayout without a check, so the type must
  // stay the same here and there.
  new QFormLayout(DesktopTab);
  Tabs->addTab(DesktopTab, QStringLiteral("桌面功能"));
  // The dialog opens on the server tab. The index follows the order of the addTab calls above, so
  // a tab put in front of it would shift this.
  Tabs->setCurrentIndex(1);

  auto* bb = new QDialogButtonBox;
  bb->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
  bb->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  v->addWidget(bb);
  // A refused input leaves the dialog open with everything the user typed.
  connect(bb, &QDialogButtonBox::accepted, this, [this] {
    if (OkClick()) accept();
  });
  connect(bb, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Choosing a proxy type overwrites the port field with the one proxyPortForCategory gives for
  // it, so a port typed before the choice is lost.
  connect(CBProxyCategory, &QComboBox::currentIndexChanged, this, [this](int idx) {
    EDProxyPort->setText(proxyPortForCategory(idx));
    syncEnabled();
  });
  connect(CBDontPlaySound, &QCheckBox::toggled, this, &TSystemSetForm::syncEnabled);
  connect(CBDontAutoConnect, &QCheckBox::toggled, this, &TSystemSetForm::syncEnabled);
  connect(CBEncrypted, &QCheckBox::toggled, this, &TSystemSetForm::syncEnabled);
  connect(BtnForgetTrust, &QPushButton::clicked, this, [this] {
    const QString host = EDHostName->text().trimmed();
    if (host.isEmpty()) return;
    // The host comes from the field and not from s_, so this also works for a server that has been
    // typed but not saved. The dotted form is used where dottedIpv4 yields one, otherwise the text
    // as typed.
    forgetTrustedFingerprints(store_, dottedIpv4(host).isEmpty() ? host : dottedIpv4(host));
    notify(QStringLiteral("提示"), QStringLiteral("已清除对 %1 的证书信任，下次连接时将重新询问。").arg(host));
  });
  connect(BtnPickSound, &QPushButton::clicked, this, [this] {
    const QString f = QFileDialog::getOpenFileName(this, {}, {}, QStringLiteral("*.wav"));
    if (f.isEmpty()) return;
    QDir().mkpath(folders_.SoundDir);
    const QString dest = folders_.SoundDir + QFileInfo(f).fileName();
    // QFile::copy does not overwrite, so an older file of the same name has to go first. If the
    // user picked the file already in SoundDir, source and target are one, and removing the target
    // would destroy the sound; hence the comparison of absolute paths.
    if (QFileInfo(f).absoluteFilePath() != QFileInfo(dest).absoluteFilePath()) {
      QFile::remove(dest);
      if (!QFile::copy(f, dest)) {
        notify(QStringLiteral("错误"), QStringLiteral("无法复制声音文件！"));
        return;
      }
    }
    EDMsgSound->setText(dest);
  });
  connect(BtnPlaySound, &QPushButton::clicked, this, [this] {
    // Each press makes its own effect object, which goes away when it stops playing. deleteLater
    // is needed because the object is still emitting the signal at that moment.
    auto* e = new QSoundEffect(this);
    e->setSource(QUrl::fromLocalFile(EDMsgSound->text()));
    connect(e, &QSoundEffect::playingChanged, e, [e] {
      if (!e->isPlaying()) e->deleteLater();
    });
    e->play();
  });
  connect(BtnApply, &QPushButton::clicked, this, [this] { applyTheme(gridColour_, false); });
  connect(BtnMore, &QPushButton::clicked, this, [this] {
    const QColor c = QColorDialog::getColor(QColor::fromRgb(rgbFromColorRef(gridColour_)), this);
    if (c.isValid()) applyTheme(colorRefFromRgb(c.rgb()), false);
  });
  connect(BtnDefault, &QPushButton::clicked, this, [this] { applyTheme(kDefaultSkinColour, true); });
  connect(BtnLoginPicture, &QPushButton::clicked, this, [this] {
    const QString f = QFileDialog::getOpenFileName(this, {}, {}, QStringLiteral("*.jpg *.jpeg"));
    if (f.isEmpty()) return;
    QDir().mkpath(folders_.SkinDir);
    QFile::remove(folders_.SkinDir + "login.jpg");
    if (!QFile::copy(f, folders_.SkinDir + "login.jpg"))
      notify(QStringLiteral("错误"), QStringLiteral("无法复制登陆图片！"));
  });

  // Comes last because fill() and syncEnabled() touch widgets on several tabs, and all of them
  // must exist by now.
  fill();
}

// Rebuilds the desktop tab from scratch, so it can be called again when the features change.
// removeRow deletes the labels of the row, which leaves the pointers in DesktopLines dangling
// until the clear() that follows.
void TSystemSetForm::showDesktopFeatures(const std::vector<DesktopFeature>& features) {
  auto* form = static_cast<QFormLayout*>(DesktopTab->layout());
  while (form->rowCount() > 0) form->removeRow(0);
  DesktopLines.clear();
  auto* intro = new QLabel(QStringLiteral("以下功能取决于当前的桌面环境（%1）：").arg(desktopName()));
  intro->setWordWrap(true);
  form->addRow(intro);
  for (const DesktopFeature& f : features) {
    auto* line = new QLabel(f.text());
    line->setObjectName(f.available ? QStringLiteral("available") : QStringLiteral("unavailable"));
    line->setWordWrap(true);
    if (!f.available) line->setStyleSheet(QStringLiteral("color: #C00000;"));
    form->addRow(f.name + QStringLiteral("："), line);
    DesktopLines.push_back(line);
  }
}

void TSystemSetForm::fill() {
  SEMsgTime->setValue(std::clamp(s_.MsgTime, 1, 100));
  EDMsgSound->setText(folders_.soundFile(s_.MsgSound));
  CBDontPlaySound->setChecked(s_.DontPlaySound);
  EDAutoConnect->setText(QString::number(s_.AutoConnectInterval));
  CBDontAutoConnect->setChecked(s_.DontAutoConnect);
  // Read from the system's autostart state and not from s_; OkClick writes it back the same way,
  // through setRunAtLogin.
  CBRunAtLogin->setChecked(runAtLogin());
  EDHostName->setText(s_.HostName);
  EDServerPort->setText(portShown(s_.ServerPort));
  CBEncrypted->setChecked(s_.Encrypted);
  EDTlsPort->setText(portShown(s_.TlsPort));
  {
    const QSignalBlocker block(CBProxyCategory);  // filling is not a change of proxy type
    // A stored value outside the list, say 7, becomes 4; unclamped it would leave the box with no
    // selection.
    CBProxyCategory->setCurrentIndex(std::clamp(s_.ProxyCategory, 0, 4));
  }
  EDProxyAddress->setText(s_.ProxyAddress);
  EDProxyPort->setText(QString::number(s_.ProxyPort));
  EDProxyUser->setText(s_.ProxyUsername);
  EDProxyPassword->setText(s_.ProxyPassword);
  syncEnabled();
}

// Derives the enabled state of the dependent fields from the boxes they hang on, so it can be run
// at any time and in any order. Disabled fields keep their text, and OkClick decides which of them
// still count. Index 0 of the proxy list means no proxy.
void TSystemSetForm::syncEnabled() {
  const bool sound = !CBDontPlaySound->isChecked();
  EDMsgSound->setEnabled(sound);
  BtnPickSound->setEnabled(sound);
  BtnPlaySound->setEnabled(sound);
  EDAutoConnect->setEnabled(!CBDontAutoConnect->isChecked());
  GBProxy->setEnabled(CBProxyCategory->currentIndex() != 0);
  EDTlsPort->setEnabled(CBEncrypted->isChecked());
}

bool TSystemSetForm::OkClick() {
  SystemSetInput in{EDHostName->text(),    EDServerPort->text(),           CBProxyCategory->currentIndex(),
                    EDProxyAddress->text(), EDProxyPort->text(),           CBDontAutoConnect->isChecked(),
                    EDAutoConnect->text()};
  // The check comes before the first write, so a refusal here or at the TLS port below leaves s_,
  // the store and the autostart entry untouched.
  if (auto refusal = checkSystemSettings(in)) {
    notify(QStringLiteral("提示"), *refusal);
    return false;
  }
  // toInt gives 0 for empty or non-numeric text, so the lower bound catches those too. The five
  // characters the field allows still admit 99999, which the upper bound refuses. Without
  // encryption the port is not looked at.
  const int tlsPort = EDTlsPort->text().trimmed().toInt();
  if (CBEncrypted->isChecked() && (tlsPort <= 0 || tlsPort > 65535)) {
    notify(QStringLiteral("提示"), QStringLiteral("请输入有效的加密端口（1-65535）！"));
    return false;
  }
  // A failure is reported but does not hold up the rest: the other settings are saved all the
  // same.
  if (!setRunAtLogin(CBRunAtLogin->isChecked(), programPath))
    notify(QStringLiteral("错误"), QStringLiteral("无法写入开机自动启动设置！"));
  const QString host = EDHostName->text().trimmed();
  const int port = EDServerPort->text().trimmed().toInt();
  // Has to be worked out before the assignments below overwrite the old values it compares with.
  // The TLS port counts only while encryption is on: changing 8443 to 9443 and then unticking a
  // box that was off when the dialog opened is no change of server.
  serverChanged_ = host != s_.HostName || port != s_.ServerPort || CBEncrypted->isChecked() != s_.Encrypted ||
                   (CBEncrypted->isChecked() && tlsPort != s_.TlsPort);
  s_.HostName = host;
  s_.ServerPort = port;
  s_.Encrypted = CBEncrypted->isChecked();
  // The TLS port, like the proxy port and the reconnect interval below, is taken over only while
  // its option is in use; otherwise the stored value survives, whatever the disabled field holds.
  if (s_.Encrypted) s_.TlsPort = tlsPort;
  s_.ProxyCategory = CBProxyCategory->currentIndex();
  s_.ProxyAddress = EDProxyAddress->text().trimmed();
  if (s_.ProxyCategory != 0) s_.ProxyPort = EDProxyPort->text().trimmed().toInt();
  s_.ProxyUsername = EDProxyUser->text();
  s_.ProxyPassword = EDProxyPassword->text();
  s_.MsgTime = SEMsgTime->value();
  // Only the file name is kept; fill() turns it back into a path with folders_.soundFile.
  s_.MsgSound = QFileInfo(EDMsgSound->text()).fileName();
  s_.DontPlaySound = CBDontPlaySound->isChecked();
  if (!CBDontAutoConnect->isChecked()) s_.AutoConnectInterval = EDAutoConnect->text().trimmed().toInt();
  s_.DontAutoConnect = CBDontAutoConnect->isChecked();
  // Derived from the host name just assigned, so it must follow that line and precede the storing.
  s_.HostAddress = dottedIpv4(s_.HostName);
  storeServerSettings(store_, s_);
  return true;
}

// Makes `colour` the current one, then rebuilds the skin bitmaps. A file that fails does not stop
// the others: it is noted in ok, the loop goes on, and the user gets one message at the end. False
// therefore means that at least one picture could not be updated, while the colour itself has
// already been taken over.
bool TSystemSetForm::applyTheme(std::uint32_t colour, bool restoreDefault) {
  QPushButton* button = restoreDefault ? BtnDefault : BtnApply;
  button->setEnabled(false);
  s_.CustomColor = colour;
  // The colour is stored under the user's own section; with no user name yet it lives only in s_.
  if (!s_.UserName.isEmpty()) {
    store_.write(s_.UserName + "/Init", "CustomColor", QString::number(colour));
    store_.sync();
  }
  if (applyColour) applyColour(colour);
  // Tint the skin bitmaps from their untinted copies in "dd"; a skin without them has nothing to do.
  bool ok = true;
  const QString dd = folders_.SkinDir + "dd/";
  for (const char* name : kSkinBitmaps) {
    const QString src = dd + name, dest = folders_.SkinDir + name;
    if (!QFileInfo::exists(src)) continue;
    // The previous result must go first, as QFile::copy refuses an existing target. Starting from
    // the "dd" copy each time keeps one tint from being laid over the last.
    QFile::remove(dest);
    if (!QFile::copy(src, dest)) {
      ok = false;
      continue;
    }
    // The plain copy is already the default look, so no tint is applied to it.
    if (restoreDefault) continue;
    QImage img(dest);
    if (img.isNull()) {
      ok = false;
      continue;
    }
    Colorize(img, colour);
    if (!img.save(dest, "BMP")) ok = false;
  }
  // Going back to the default also replaces a login picture the user chose, provided "dd" holds
  // one to put in its place; a mere change of colour leaves the picture alone.
  if (restoreDefault && QFileInfo::exists(dd + "login.jpg")) {
    QFile::remove(folders_.SkinDir + "login.jpg");
    if (!QFile::copy(dd + "login.jpg", folders_.SkinDir + "login.jpg")) ok = false;
  }
  button->setEnabled(true);
  if (!ok) notify(QStringLiteral("错误"), QStringLiteral("皮肤图片无法更新！"));
  return ok;
}

}  // namespace mirelo::client
