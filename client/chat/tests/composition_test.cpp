// Faces and the Send command: typed codes, the cut into pieces, the records and the send loop.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <set>

#include "client/chat/composition.h"
#include "client/chat/faces.h"
#include "client/chat/rendering.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

QString repeat(const QString& s, int n) { return s.repeated(n); }

// Converts the GBK bytes back before counting, so a two-byte Chinese character counts as one and
// the result compares with the 180-character limit, not with bytes.
int gbkChars(const std::string& gbk) { return static_cast<int>(QString::fromStdString(gbkToUtf8(gbk)).size()); }

}  // namespace

TEST(Faces, TableCodesAndSpriteGeometry) {
  const auto& t = FaceTable();
  std::set<std::string_view> codes;
  for (int i = 0; i < kFaceCount; ++i) {
    EXPECT_EQ(t[i].number, i + 1);
    EXPECT_FALSE(t[i].name.empty());
    codes.insert(t[i].code);
  }
  // The set swallows duplicates, so 70 entries after the loop means that no two faces share a
  // code.
  EXPECT_EQ(codes.size(), 70u) << "codes are unique";
  EXPECT_EQ(faceByNumber(2)->code, ":d");
  EXPECT_EQ(faceByNumber(70)->name, "向日葵");
  EXPECT_EQ(faceByNumber(0), nullptr);
  // The sheet holds ten faces to a row at a pitch of 30 pixels, starting at 6. Face 70 is column
  // 9, row 6, counted from 0: x = 6 + 9 * 30 = 276, y = 6 + 6 * 30 = 186.
  EXPECT_EQ(faceSpriteRect(1), QRect(6, 6, 19, 19));
  EXPECT_EQ(faceSpriteRect(10), QRect(276, 6, 19, 19));
  EXPECT_EQ(faceSpriteRect(11), QRect(6, 36, 19, 19));
  EXPECT_EQ(faceSpriteRect(70), QRect(276, 186, 19, 19));
  EXPECT_TRUE(QRect(0, 0, kFaceSheetWidth, kFaceSheetHeight).contains(faceSpriteRect(70)));
  EXPECT_EQ(faceFileName(7), "Face/7.gif");
}

TEST(Faces, TypedCodesAreFoundCaseInsensitively) {
  // ":D" is face 2 in the input box; "(H)" face 6; ":'(" wins over ":(" only by its own code.
  const auto hits = findTypedFaces(QStringLiteral(":D hi (H) :'( :( (bah)"));
  // Each hit is start, length and face number. "(bah)" starts at index 17 and is 5 characters
  // long, giving {17, 5, 30}.
  const std::vector<FaceHit> want{{0, 2, 2}, {6, 3, 6}, {10, 3, 11}, {14, 2, 10}, {17, 5, 30}};
  EXPECT_EQ(hits, want);
  EXPECT_TRUE(findTypedFaces(QStringLiteral("plain text")).empty());
}

TEST(Composition, PiecesOfAtMost180Characters) {
  struct Case {
    const char* what;
    QString text;
    std::vector<int> pieceChars;
    QChar last;  // the last character that travels
  };
  const QString a = QStringLiteral("a");
  // Two limits meet here: 540 characters and 1080 GBK bytes for the whole message. The
  // 541-character case is only 541 bytes long, so the character limit is what drops its final z
  // and leaves an a at the end.
  const Case cases[] = {
      {"180", repeat(a, 179) + 'z', {180}, 'z'},
      {"181", repeat(a, 180) + 'z', {180, 1}, 'z'},
      {"540", repeat(a, 539) + 'z', {180, 180, 180}, 'z'},
      {"541: the last character is dropped", repeat(a, 540) + 'z', {180, 180, 180}, 'a'},
      {"360 Chinese characters", repeat(QStringLiteral("中"), 360), {180, 180}, QChar(0x4E2D)},
      // 1 + 600 x 2 bytes: the 1080-byte cut falls inside a character and keeps it out whole.
      {"1080-byte cut of Chinese text", a + repeat(QStringLiteral("中"), 600), {180, 180, 180}, QChar(0x4E2D)},
      {"empty", QString(), {}, QChar()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pieces = splitMessage(c.text);
    std::vector<int> chars;
    std::string all;
    for (const auto& p : pieces) {
      // Each piece is decoded alone for its count; the joined bytes are decoded once more below to
      // compare them with the input.
      chars.push_back(gbkChars(p));
      all += p;
    }
    EXPECT_EQ(chars, c.pieceChars);
    const QString back = QString::fromStdString(gbkToUtf8(all));
    EXPECT_FALSE(back.contains(QChar(0xFFFD))) << "no character is cut in half";
    EXPECT_LE(all.size(), 1080u);
    // back() must not be called on an empty string, and the empty case yields no pieces at all.
    if (!back.isEmpty()) {
      EXPECT_EQ(back.back(), c.last);
      // What travels is a prefix of the input: pieces keep their order and text is lost only at
      // the end.
      EXPECT_TRUE(c.text.startsWith(back));
    }
  }
  // The Chinese case: 1 + 539 characters in 1079 bytes.
  const auto pieces = splitMessage(a + repeat(QStringLiteral("中"), 600));
  EXPECT_EQ(pieces[0].size() + pieces[1].size() + pieces[2].size(), 1079u);
}

TEST(Composition, RefusalsAndRecords) {
  TChatMessage room;
  setRoomMembers(room, {1, 7, 9});
  const ChatFont font{QStringLiteral("Microsoft YaHei UI Light Extra"), 0x0000FF, 11, true, false, true, false};
  struct Refusal {
    QString text;
    qsizetype doc;
    const char* want;
  };
  // Whitespace and line breaks alone count as empty. The document size limit is exclusive: exactly
  // kMaxInputDocumentBytes is refused, while one byte less is accepted further down.
  const Refusal refusals[] = {
      {QStringLiteral("  \r\n \n\t "), 10, kRefuseEmpty},
      {QString(), 0, kRefuseEmpty},
      {QStringLiteral("hi"), kMaxInputDocumentBytes, kRefuseTooManyPictures},
  };
  for (const auto& r : refusals) {
    const auto c = composeMessage(r.text, r.doc, font, room, 1, 46000.5);
    EXPECT_EQ(c.refusal, QString::fromUtf8(r.want));
    EXPECT_TRUE(c.records.empty());
  }

  // The 180 Chinese characters fill the first record exactly, so the second one starts at 第二.
  const QString text = repeat(QStringLiteral("中"), 180) + QStringLiteral("第二\n块 :)");
  const auto c = composeMessage(text, kMaxInputDocumentBytes - 1, font, room, 1, 46000.5);
  ASSERT_TRUE(c.refusal.isEmpty());
  ASSERT_EQ(c.records.size(), 2u);
  const TChatMessage& r0 = c.records[0];
  EXPECT_EQ(r0.SenderID, 1);
  EXPECT_EQ(r0.SendTime, 46000.5);
  EXPECT_EQ(r0.FontName, "Microsoft YaHei UI L");  // 20 characters
  EXPECT_EQ(r0.FontColor, 0x0000FF);
  EXPECT_EQ(r0.FontSize, 11);
  EXPECT_TRUE(r0.Bold && r0.Underline && !r0.Italic && !r0.StrikeOut);
  EXPECT_EQ(roomMembers(r0), (std::vector<std::int32_t>{1, 7, 9}));
  EXPECT_EQ(r0.TextLength, 360);  // 180 two-byte characters, a whole number of blocks
  EXPECT_LE(r0.TextLength, 369);
  EXPECT_EQ(chatMessageText(r0), repeat(QStringLiteral("中"), 180));
  // The input box's line feed travels as CR LF.
  EXPECT_EQ(chatMessageText(c.records[1]), QStringLiteral("第二\r\n块 :)"));
  // Comparing the encrypted bytes pins the GBK conversion, the CR LF and the key together, which a
  // decrypted comparison alone would not.
  EXPECT_EQ(c.records[1].Text, DesEncryptString(utf8ToGbk("第二\r\n块 :)"), ChatKey));
}

TEST(Composition, SendPlanOrderAndPauses) {
  const auto known = [](std::int32_t id) { return id != 13; };
  // Two people, three pieces: 100 ms before the second piece, 300 ms before the third.
  EXPECT_EQ(planSend({1, 7}, 1, 3, known), (std::vector<SendStep>{{7, 0, 0}, {7, 1, 100}, {7, 2, 300}}));
  // Four people (one unknown to the directory, skipped), two pieces: 10 ms after every record.
  EXPECT_EQ(planSend({7, 1, 13, 9}, 1, 2, known),
            (std::vector<SendStep>{{7, 0, 0}, {7, 1, 110}, {9, 0, 10}, {9, 1, 110}}));
  // A room holding nobody but the sender gives an empty plan.
  EXPECT_TRUE(planSend({1}, 1, 2, known).empty());
}

TEST(Composition, SendQueueHandsOverEachRecordAndLogsWhatWasTaken) {
  TChatMessage room;
  setRoomMembers(room, {1, 7, 8, 9});
  const auto c = composeMessage(QStringLiteral("x").repeated(200), 0, ChatFont{}, room, 1, 46000.0);
  ASSERT_EQ(c.records.size(), 2u);
  std::vector<std::pair<int, int>> sent, logged;  // (recipient, text length)
  // The send callback stamps the record and the log callback checks for a stamp above 100, so
  // logging must come after sending and see the changes made there.
  int stamp = 100;
  ChatSendQueue q(
      [&](TChatMessage& m) {
        sent.emplace_back(m.ReceiverID, m.TextLength);
        m.Stamp = ++stamp;
        // False makes the queue report notSent and skip the log for that record, yet it goes on:
        // both pieces for 8 are tried, then 9 is served.
        return m.ReceiverID != 8;  // the transport cannot take 8
      },
      [&](const TChatMessage& m) {
        EXPECT_GT(m.Stamp, 100);
        logged.emplace_back(m.ReceiverID, m.TextLength);
      });
  QSignalSpy notSent(&q, &ChatSendQueue::notSent);
  QSignalSpy done(&q, &ChatSendQueue::finished);
  // Without a directory check nobody is skipped as unknown, so 7, 8 and 9 all get steps. The spies
  // are connected before this call so that no signal is missed.
  q.enqueue(c.records, planSend(roomMembers(room), 1, 2, nullptr));
  // The pauses need a running event loop, which wait() provides. By the plan's rules they add up
  // to 3 * 110 + 2 * 10 = 350 ms, well within the limit.
  ASSERT_TRUE(done.wait(3000));
  const int l0 = c.records[0].TextLength, l1 = c.records[1].TextLength;
  EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{7, l0}, {7, l1}, {8, l0}, {8, l1}, {9, l0}, {9, l1}}));
  EXPECT_EQ(logged, (std::vector<std::pair<int, int>>{{7, l0}, {7, l1}, {9, l0}, {9, l1}}));
  EXPECT_EQ(notSent.count(), 2);
  EXPECT_TRUE(q.idle());
}
