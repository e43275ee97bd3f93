/*
 * Turns a web-mail page and a list of field names into a script that logs in. The page's HTML goes
 * through mailSearchablePageText, mailNamedField picks a field name out of the result, and
 * mailFillScript wraps that name and the login into JavaScript. The script does not look at the
 * page's address itself, so isWebMailPage has to be asked before it runs. The functions share no
 * state.
 */
#include "client/office/mail_fill.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

namespace mirelo::client {

QString mailSearchablePageText(const QString& bodyOuterHtml) {
  QString t = bodyOuterHtml;
  t.remove(QStringLiteral("&nbsp;"));
  t.remove(QLatin1Char(' '));
  return t;
}

// Entries are tried in order and the first that yields a name wins. For the entry 用户名 and the text
// 用户名<inputname="user"type="text">, value starts as "user"type="text", its closing quote is at
// index 5, and mid(1, 4) leaves user.
std::optional<QString> mailNamedField(const QString& pageText, const QString& fieldNames) {
  const QStringList entries = fieldNames.split(QLatin1Char(','));
  for (const QString& entry : entries) {
    if (entry.startsWith(QLatin1Char('@'))) return entry.mid(1);
    if (entry.isEmpty()) continue;
    const qsizetype at = pageText.indexOf(entry);
    if (at < 0) continue;
    const qsizetype name = pageText.indexOf(QStringLiteral("name="), at);
    if (name < 0) continue;
    const qsizetype from = name + 5;
    const qsizetype tagEnd = pageText.indexOf(QLatin1Char('>'), from);
    QString value = pageText.mid(from, tagEnd < 0 ? -1 : tagEnd - from);
    if (!value.isEmpty() && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))) {
      // Quoted: the attribute ends at its closing quote, not at the end of the tag.
      const qsizetype close = value.indexOf(value.front(), 1);
      value = value.mid(1, close < 0 ? -1 : close - 1);
    } else {
      if (value.endsWith(QLatin1Char('/'))) value.chop(1);  // <input name=x/>
    }
    value.remove(QLatin1Char('\'')).remove(QLatin1Char('"'));
    // Tabs and line breaks survive mailSearchablePageText, so an unquoted value may still run on
    // into the next attribute; it is cut at the first of them.
    const qsizetype space = value.indexOf(QRegularExpression(QStringLiteral("\\s")));
    if (space >= 0) value.truncate(space);
    value = value.trimmed();
    if (!value.isEmpty()) return value;
  }
  return std::nullopt;
}

QUrl webMailUrl(const QString& webMailAddress) { return QUrl::fromUserInput(webMailAddress.trimmed()); }

bool isWebMailPage(const QUrl& page, const QString& webMailAddress) {
  const QUrl configured = webMailUrl(webMailAddress);
  // Without the tests for empty hosts, a page that has none, such as about:blank, would equal an
  // address that has none.
  if (!configured.isValid() || configured.host().isEmpty() || page.host().isEmpty()) return false;
  return page.host().compare(configured.host(), Qt::CaseInsensitive) == 0;
}

QString mailFillScript(const std::optional<QString>& fieldName, const QString& user, const QString& password) {
  // A missing name becomes JSON null, which makes the script skip its search for the named
  // element.
  const QJsonArray args{fieldName ? QJsonValue(*fieldName) : QJsonValue(QJsonValue::Null), user, password};
  const QString argText = QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
  // The named element is filled first, so the pass over blank text fields finds it taken. The
  // input and change events let the page's own scripts notice the values. submit is called through
  // the prototype because a form control named "submit" would hide the form's own method.
  return QStringLiteral(R"JS((function (name, user, pass) {
  function put(el, v) {
    try {
      el.value = v;
      el.dispatchEvent(new Event('input', {bubbles: true}));
      el.dispatchEvent(new Event('change', {bubbles: true}));
    } catch (e) {}
  }
  if (name !== null) {
    var all = document.getElementsByTagName('*');
    for (var i = 0; i < all.length; i++) {
      if (all[i].getAttribute('name') === name || all[i].id === name) { put(all[i], user); break; }
    }
  }
  var inputs = document.getElementsByTagName('input');
  for (var j = 0; j < inputs.length; j++) {
    var t = (inputs[j].type || '').toLowerCase();
    if (t === 'text' && inputs[j].value.trim() === '') put(inputs[j], user);
    else if (t === 'password') put(inputs[j], pass);
  }
  for (var k = 0; k < inputs.length; k++) {
    if ((inputs[k].type || '').toLowerCase() === 'submit') { inputs[k].click(); return 'clicked'; }
  }
  var forms = document.getElementsByTagName('form');
  if (forms.length > 0) { HTMLFormElement.prototype.submit.call(forms[0]); return 'submitted'; }
  return 'none';
}).apply(null, %1))JS").arg(argText);
}

}  // namespace mirelo::client
