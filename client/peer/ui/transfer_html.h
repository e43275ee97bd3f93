// The HTML fragments a file transfer puts into a conversation: the offer (with its accept,
// decline and cancel links), the screen picture, the completion lines and the lines of an early
// ending. Names and paths are escaped for element text and attribute values alike.
//
// Threading: plain functions, any thread.
#pragma once

#include <QString>

#include "client/peer/file_transfers.h"

namespace mirelo::client::transfer_html {

// `receiver`: the fragment as the receiving side shows it.
QString offer(const TransferView& v, const QString& appDir, bool receiver);
// A screen picture: the sender's own copy at once, the receiver's when it is saved.
QString picture(const QString& senderName, const QString& timeText, const QString& imagePath);
// How the offer's fragment changes when the transfer ends on this side: the text of its Percent
// element, the content of its Action element, and the line appended below it ("" when this side
// appends none).
struct EndState {
  QString percent, action, line;
};
EndState completedState(const TransferView& v, const QString& appDir, bool receiver);
EndState endedState(const TransferView& v, TransferEnd how, std::int32_t by, std::int32_t own, const QString& appDir);
// The Action element of a started transfer: its interrupt link.
QString stopAction(const QString& id);
// The element ids of a transfer's offer fragment.
QString percentId(const QString& id);
QString completedId(const QString& id);  // the bar's done part, a table cell
QString actionId(const QString& id);
QString imageId(const QString& id);
QString imageSrc(const QString& appDir, const char* name);
// For a window that cannot change a shown fragment: one line that says everything.
QString completed(const TransferView& v, const QString& appDir, bool receiver);
QString ended(const TransferView& v, TransferEnd how, std::int32_t by, std::int32_t own, const QString& appDir);
// The status text of the progress line: transferred, remaining, speed.
QString progressText(const TransferView& v);
// The file:// link the conversation window opens (only received paths open).
QString fileLink(const QString& path);

}  // namespace mirelo::client::transfer_html
