/*
 * Maps presence texts and directory records to what the lists, menus and alerts show: icons,
 * colours, captions and sentences. The functions keep no state and work from their arguments
 * alone. Lengths are limited in GBK bytes, where a Chinese character or full-width bracket takes
 * two, while the strings themselves are UTF-8.
 */
#include "client/contacts/presence_rules.h"

#include "protocol/presence.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Texts are matched exactly; one not listed gets the offline icon and no brackets.
PresenceInfo presenceInfo(std::string_view s) {
  using namespace presence;
  if (s == kOnline) return {kIconOnline, 1, false, false, true};
  if (s == kBusy || s == kOnThePhone || s == kInAMeeting) return {kIconBusy, 3, true, false, true};
  if (s == kBeRightBack || s == kAway || s == kOutToLunch) return {kIconAway, 2, true, false, true};
  if (s == kAppearOffline) return {kIconOffline, 4, false, true, true};
  if (s == kOffline) return {kIconOffline, 0, false, true, true};
  return {kIconOffline, 2, false, false, false};
}

// The limits grow with each part: 40 bytes of name plus 2 for the bracket make 42, 20 of state
// make 62, and the closing bracket makes 64. A longer name loses its end and the opening bracket
// too.
std::string bracketedText(std::string_view name, std::string_view state) {
  std::string t = fitGbk(std::string(name) + "（", 42);
  t = fitGbk(t + std::string(state), 62);
  return fitGbk(t + "）", 64);
}

QString contactNodeText(const TEmployeeInfo& e) {
  return presenceInfo(e.StateText).bracketed ? q(bracketedText(e.UserName, e.StateText)) : q(e.UserName);
}

QString ownStateText(const TEmployeeInfo& e) { return q(bracketedText(e.UserName, e.StateText)); }

// Returns the full text when it fits or no test is given; otherwise shortens the name from its end
// until the result fits. If nothing fits, the shortest attempt is returned.
QString fitOwnStateText(const TEmployeeInfo& e, const std::function<bool(const QString&)>& fits) {
  QString text = ownStateText(e);
  if (!fits || fits(text)) return text;
  const std::string gbk = utf8ToGbk(e.UserName);
  const QString tail = QStringLiteral(" ...（") + q(e.StateText) + QStringLiteral("）");
  QString shortest = text;
  for (std::size_t cut = 1; cut < gbk.size(); ++cut) {
    // The byte count that keeps whole characters: a double-byte character is never split.
    const std::size_t keep = gbkPrefixLength(gbk, gbk.size() - cut);
    if (keep == 0) break;  // never the whole name
    // For a name of three double-byte characters, 6 bytes, cut 1 allows 5 and keeps 4. The extra
    // step skips cut 2, which would give the same 4, so cut 3 comes next and keeps 2.
    if (keep < gbk.size() - cut) ++cut;  // a character was dropped whole; go on from there
    shortest = q(gbkToUtf8(gbk.substr(0, keep))) + tail;
    if (fits(shortest)) return shortest;
  }
  return shortest;
}

// Offline has no menu entry and gives -1; a text outside the captions gives 8.
int ownStateMenuIndex(std::string_view s) {
  if (s == presence::kOffline) return -1;
  for (std::size_t i = 0; i < presence::kCaptions.size(); ++i)
    if (presence::kCaptions[i] == s) return static_cast<int>(i);
  return 8;
}

QColor mainTreeNodeColour(NodeKind kind, int icon) {
  switch (kind) {
    case NodeKind::Category: return QColor(0x46, 0x4A, 0x93);
    case NodeKind::Department: return QColor(0x00, 0x00, 0xFF);
    case NodeKind::Account:
      if (icon == kIconOffline) return QColor(0xC0, 0xC0, 0xC0);
      return icon < 10 ? QColor(0x00, 0x80, 0x00) : QColor(0xFF, 0x00, 0x00);
  }
  return Qt::black;
}

// Unlike the main tree, which greys offline accounts, the picker shows them in red.
QColor pickerNodeColour(NodeKind kind, int icon) {
  if (kind != NodeKind::Account) return Qt::black;
  return icon == kIconOffline || icon == 10 ? QColor(0xFF, 0x00, 0x00) : QColor(0x00, 0x80, 0x00);
}

bool mainTreeNodeBold(NodeKind kind) { return kind != NodeKind::Account; }

// 49 bytes hold a 40-byte name, the space and four Chinese characters: 40 + 1 + 8.
QString wentOfflineText(std::string_view name) { return q(fitGbk(std::string(name) + " 刚刚离线", 49)); }
QString cameOnlineText(std::string_view name) { return q(fitGbk(std::string(name) + " 刚刚上线", 49)); }

}  // namespace mirelo::client
