// The conversation history files: one file per partner (HistoryDir/<own ID>/<partner ID>.xml),
// written through the one history writer of client/core (history_file.h: the format, the in-place
// append, the reader and the failure reports), and the search of the history viewer.
//
// Threading: main thread.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "client/chat/rendering.h"
#include "client/core/history_file.h"
#include "protocol/records.h"

namespace mirelo::client {

// What a conversation entry needs besides the record.
struct ChatHistoryContext {
  QString historyDir;  // ends in '/' or not
  std::int32_t ownId = 0;
  QString ownName;
  // The display name of a contact; empty when the directory does not know him.
  std::function<QString(std::int32_t)> nameOf;
  DateTimeFormats formats = DateTimeFormats::local();
};

// The partner of a record: its sender when we are the receiver, else its receiver.
std::int32_t historyPartner(const TChatMessage& m, std::int32_t ownId);
QString chatHistoryPath(const QString& historyDir, std::int32_t ownId, std::int32_t partnerId);

// One entry (no line end).
QString chatHistoryEntry(const TChatMessage& m, const ChatHistoryContext& ctx);

// Appends the record to its partner's file (creating HistoryDir/<own ID> when missing; HistoryDir
// itself must exist). A failure is reported by the writer; the caller still shows the message.
HistoryAppendResult WriteChatHistory(const ChatHistoryContext& ctx, const TChatMessage& m);

// Indexes of the entries whose text, sender or receiver name contains `query` (case-insensitive),
// in file order; empty query: none.
std::vector<int> searchHistory(const std::vector<HistoryEntry>& entries, const QString& query);

}  // namespace mirelo::client
