// What a presence text means to the client: the icon of a contact node, the own tray icon, whether
// the text is shown in full-width brackets after the name, and the texts built from it (node text,
// own-state label, the fitting of that label into its width). Pure functions; any thread.
//
// Lengths are counted in GBK bytes, as the wire fields are, and texts are cut on character
// boundaries.
#pragma once

#include <QColor>
#include <QString>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace mirelo::client {

// Icon indices shared by every contact tree and the tray (ContactIcons draws them).
enum ContactIcon : int {
  kIconDeptCollapsed = 2,
  kIconDeptExpanded = 3,
  kIconCategoryExpanded = 4,
  kIconCategoryCollapsed = 5,
  kIconOffline = 6,
  kIconOnline = 7,
  kIconAway = 8,  // 马上回来, 离开, 外出就餐
  kIconBusy = 9,  // 忙碌, 接听电话, 参加会议
};

// Own tray icon indices (the tray's artwork): 0 not connected, 1 online, 2 away-ish or own words,
// 3 busy-ish, 4 appear offline.
struct PresenceInfo {
  int treeIcon = kIconOffline;
  int trayIcon = 2;
  bool bracketed = false;    // the node text shows the state in full-width brackets
  bool offlineLike = false;  // "显示为脱机" or "断开"
  bool known = false;        // one of the eight captions or "断开"
};

PresenceInfo presenceInfo(std::string_view stateText);

// Tray icon while logged out.
inline constexpr int kTrayIconLoggedOut = 0;

// name + "（" cut to 42 bytes, + state cut to 62, + "）" cut to 64.
std::string bracketedText(std::string_view name, std::string_view state);

// The text of an account node: the bare name, or the bracketed form for the six states that show.
QString contactNodeText(const TEmployeeInfo& e);

// The own-state label and tray tip text: always the bracketed form.
QString ownStateText(const TEmployeeInfo& e);

// The own-state label fitted to its width: the full text when `fits` accepts it; otherwise the
// name shortened by 1, 2, 3, ... bytes (never to nothing, never splitting a character) followed by
// " ...（" + state + "）", the first that fits; the shortest one when none does.
QString fitOwnStateText(const TEmployeeInfo& e, const std::function<bool(const QString&)>& fits);

// Menu position of the own state among the eight captions (0..7), 8 for "其它...", -1 for "断开"
// (no item checked).
int ownStateMenuIndex(std::string_view stateText);
inline const QString kOtherCaption = QStringLiteral("其它...");

// Node kinds, as the tree keeps them.
enum class NodeKind : int { Category = -1, Department = 1, Account = 2 };

// Text colour of a node that is not selected (selected nodes are white and bold).
QColor mainTreeNodeColour(NodeKind kind, int icon);
QColor pickerNodeColour(NodeKind kind, int icon);
// Category and department nodes are bold in the main tree.
bool mainTreeNodeBold(NodeKind kind);

// Presence alert texts: display name + " 刚刚离线" / " 刚刚上线", cut to 49 bytes.
QString wentOfflineText(std::string_view name);
QString cameOnlineText(std::string_view name);

}  // namespace mirelo::client
