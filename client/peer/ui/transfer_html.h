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
// The line appended when a transfer completes on this side.
QString completed(const TransferView& v, const QString& appDir, bool receiver);
// The line of an early ending on this side (`own`: the own user ID).
QString ended(const TransferView& v, TransferEnd how, std::int32_t by, std::int32_t own, const QString& appDir);
// The status text of the progress line: transferred, remaining, speed.
QString progressText(const TransferView& v);
// The file:// link the conversation window opens (only received paths open).
QString fileLink(const QString& path);

}  // namespace mirelo::client::transfer_html
