/*
 * Puts a modal yes/no question about a server certificate, with the fingerprint broken over two
 * lines for comparing.
 */
#include "client/app/trust_dialog.h"

#include <QMessageBox>

namespace mirelo::client {

// Counts on 32 colon-separated hex pairs: 16 pairs take 16*3-1 = 47 characters, the colon at index
// 47 gives way to the line break, and index 48 starts the second half.
QString serverTrustText(const QString& server, const QString& fingerprint) {
  // Two lines of 16 bytes each read more easily than one of 95 characters.
  const QString shown = fingerprint.left(47) + QLatin1Char('\n') + fingerprint.mid(48);
  return QStringLiteral("首次以加密连接登录服务器 %1。\n\n"
                        "它的证书没有受信任的机构签名，SHA-256 指纹为：\n%2\n\n"
                        "请与管理员公布的指纹核对。一致才选“是”：以后只接受这个证书；"
                        "若证书改变，连接将被拒绝。\n\n信任这个证书吗？")
      .arg(server, shown);
}

bool askServerTrust(QWidget* parent, const QString& server, const QString& fingerprint) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("服务器证书"), serverTrustText(server, fingerprint),
                  QMessageBox::Yes | QMessageBox::No, parent);
  // Enter alone must not grant trust; Esc or closing the box also counts as No.
  box.setDefaultButton(QMessageBox::No);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace mirelo::client
