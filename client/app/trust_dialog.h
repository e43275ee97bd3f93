// The trust-on-first-use question: a server's certificate that no authority of this system vouches
// for, shown by its fingerprint, for the user to compare with what the administrator announced.
#pragma once

#include <QString>

class QWidget;

namespace mirelo::client {

// Modal; true when the user trusts the certificate.
bool askServerTrust(QWidget* parent, const QString& server, const QString& fingerprint);

// The question's text (tests read it).
QString serverTrustText(const QString& server, const QString& fingerprint);

}  // namespace mirelo::client
