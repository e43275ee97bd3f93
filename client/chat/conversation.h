// The rules of a conversation window that do not need the window: participant sets and their
// equality, adding invited people under the 16-person limit, when a typing notice goes out, the
// splitter's drag limits, and what a link clicked in the conversation pane asks for. The records
// themselves (TRecipientSet, TInviteInfo, TTypingInfo) are in protocol/records.h.
//
// Threading: pure functions; any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "protocol/records.h"

namespace mirelo::client {

inline constexpr int kMaxParticipants = 16;
inline constexpr std::int32_t kSystemMessageId = -1;

// Same conversation: equal counts and every ID of one occurs in the other (order does not matter).
bool sameConversation(const TRecipientSet& a, const TRecipientSet& b);
bool isSystemMessageSet(const TRecipientSet& s);

// The conversation of a received chat record: its room when that is a proper set holding both the
// sender and us; otherwise the two-person set (us, sender), so a damaged or forged room cannot put
// a message into someone else's conversation.
TRecipientSet conversationOfMessage(const TChatMessage& m, std::int32_t ownId);

// Invite: the ticked accounts (tree order) that are not yet participants are appended to `set`
// until it holds 16; `refused` tells that the limit stopped the addition (what was added stands).
struct InviteResult {
  std::vector<std::int32_t> added;
  bool refused = false;
};
InviteResult addInvitees(TRecipientSet& set, const std::vector<std::int32_t>& ticked);
QString inviteLimitText();  // "多人对话环境的最大收件人数不得超过 15 个"

// The receiving side of an invitation: appends the added IDs that are not yet there, up to 16.
void applyInvitation(TRecipientSet& set, const TRecipientSet& added);

// Whether a change of the input box sends a typing notice, and with which flag.
struct TypingState {
  bool empty = true;          // the input box holds no text now
  bool wasEmpty = true;       // before this change
  qint64 nowMs = 0;
  qint64 sentAtMs = -1;       // FTypingSentAt; -1 when none was sent yet
  int listedParticipants = 0; // nodes of the participants list
  bool audioOpen = false, videoOpen = false;
  bool partnerReachable = false;  // state neither "断开" nor "显示为脱机"
};
struct TypingDecision {
  bool send = false;
  bool flag = false;
};
inline constexpr qint64 kTypingIntervalMs = 5000;
TypingDecision typingNoticeFor(const TypingState& s);

// The typing line: the name and " 正在输入消息...", at most 56 characters.
QString typingNoticeText(const QString& name);
// The offline line of a rebuilt participants list.
QString unreachableNoticeText(const QStringList& names);

// Splitter drag: the pane's top edge `paneTop`, the input panel's bottom edge `inputBottom`, the
// window's height. Returns the splitter top a drag from `from` to `to` ends at (`from` when the
// move is refused or undone).
struct SplitterGeometry {
  int paneTop = 0;
  int inputBottom = 0;
  int windowHeight = 0;
};
inline constexpr int kSplitterHeight = 3;
inline constexpr int kMinPaneHeight = 145;
inline constexpr int kMinInputHeight = 90;
inline constexpr int kMinDraggedInputHeight = 118;
int dragSplitter(const SplitterGeometry& g, int from, int to);

// A link clicked in the conversation pane.
enum class LinkKind {
  PopMenu,        // "PopMenu": the pane's context menu
  FileFlow,       // TFCancel, TFAccept, TFdecline, TFStop
  FileAccept,     // TFAccept (the window hides while the flow asks where to save)
  OpenFile,       // "File://": a received file or its folder
  AudioFlow,      // AHCancel, AHdecline, AHAccept
  MediaStop,      // AHStop, VHStop: the running audio conversation, or else the video one
  VideoFlow,      // VHCancel, VHdecline, VHAccept
  External,       // http:// or https://: opened outside
  Ignored,        // anything else: nothing opens
};
struct LinkDispatch {
  LinkKind kind = LinkKind::Ignored;
  QString target;  // "about:blank" and "about:" removed, trimmed
  QString id;      // the text after the first "_"
  QString path;    // OpenFile: the id with "%20" as spaces
};
LinkDispatch classifyLink(const QString& url);

}  // namespace mirelo::client
