/*
 * Stores a chat record as an XML entry in the file of the other party, and searches entries
 * already read. The partner is worked out from the record and our own ID, and decides both the
 * file path and the name shown for the other side. Writing goes through the shared history writer,
 * whose result is returned to the caller.
 */
#include "client/chat/history.h"

#include <QDir>

namespace mirelo::client {

std::int32_t historyPartner(const TChatMessage& m, std::int32_t ownId) {
  // Testing the receiver first also covers a message to ourselves: the partner is then our own ID.
  return m.ReceiverID == ownId ? m.SenderID : m.ReceiverID;
}

QString chatHistoryPath(const QString& historyDir, std::int32_t ownId, std::int32_t partnerId) {
  return QDir(QDir(historyDir).filePath(QString::number(ownId))).filePath(QString::number(partnerId) + ".xml");
}

QString chatHistoryEntry(const TChatMessage& m, const ChatHistoryContext& ctx) {
  const std::int32_t partner = historyPartner(m, ctx.ownId);
  // Calling an empty std::function throws, so without a lookup the name stays empty.
  const QString partnerName = ctx.nameOf ? ctx.nameOf(partner) : QString();
  const QString from = m.SenderID == ctx.ownId ? ctx.ownName : partnerName;
  const QString to = m.ReceiverID == ctx.ownId ? ctx.ownName : partnerName;
  // The cut of 32 includes the 12 characters of "font-family:", which leaves 20 for the font name.
  return historyEntryHead(m.SendTime, m.SenderID, ctx.formats) + QStringLiteral("<From>") + historyUserElement(from) +
         QStringLiteral("</From><To>") + historyUserElement(to) + QStringLiteral("</To><Text Style=\"") +
         escapeXml(chatTextStyle(m, 32)) + QStringLiteral("\">") + escapeXml(chatMessageText(m)) +
         QStringLiteral("</Text></Message>");
}

HistoryAppendResult WriteChatHistory(const ChatHistoryContext& ctx, const TChatMessage& m) {
  ensureHistoryStylesheet(ctx.historyDir, QStringLiteral("History.xsl"), historyStylesheet());
  const std::int32_t partner = historyPartner(m, ctx.ownId);
  // The entry file lies one folder below historyDir, in the folder named after our ID, so "../"
  // leads back to the stylesheet.
  return appendHistoryEntry(chatHistoryPath(ctx.historyDir, ctx.ownId, partner),
                            historyFileHead(QStringLiteral("../History.xsl"), ctx.ownId, partner),
                            chatHistoryEntry(m, ctx));
}

std::vector<int> searchHistory(const std::vector<HistoryEntry>& entries, const QString& query) {
  std::vector<int> hits;
  // Every string contains the empty string, so without this exit an empty query would select all
  // entries.
  if (query.isEmpty()) return hits;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const HistoryEntry& e = entries[i];
    if (e.text.contains(query, Qt::CaseInsensitive) || e.from.contains(query, Qt::CaseInsensitive) ||
        e.to.contains(query, Qt::CaseInsensitive))
      hits.push_back(i);
  }
  return hits;
}

}  // namespace mirelo::client
