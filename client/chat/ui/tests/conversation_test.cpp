// The window's pure rules: sets, the link
// table, the splitter limits and the room of a received message.
#include <gtest/gtest.h>

#include "client/chat/composition.h"
#include "client/chat/conversation.h"

using namespace mirelo;
using namespace mirelo::client;

// Comparison must count and not just look up: every member of {1, 1} is found in {1, 2}, and the
// sizes agree, yet they differ. For the system window it is enough that -1 is among the members.
TEST(Conversation, SetsAreEqualInAnyOrderOnly) {
  EXPECT_TRUE(sameConversation({1, 2}, {2, 1}));
  EXPECT_TRUE(sameConversation({5, 1, 9}, {9, 5, 1}));
  EXPECT_FALSE(sameConversation({1, 2}, {1, 2, 3}));
  EXPECT_FALSE(sameConversation({1, 2}, {1, 3}));
  EXPECT_FALSE(sameConversation({1, 1}, {1, 2}));  // one ID twice is not the other conversation
  EXPECT_TRUE(isSystemMessageSet({7, -1}));
}

TEST(Conversation, ReceivedMessageLandsInItsOwnConversation) {
  TChatMessage m;
  m.SenderID = 2;
  setRoomMembers(m, {2, 1, 3});
  // A room holding both sender 2 and user 1 is taken as it is, in its own order.
  EXPECT_EQ(conversationOfMessage(m, 1), (TRecipientSet{2, 1, 3}));
  // A room that leaves out the sender or us, or names the system window, cannot steer the message.
  setRoomMembers(m, {1, 3});
  EXPECT_EQ(conversationOfMessage(m, 1), (TRecipientSet{1, 2}));
  setRoomMembers(m, {2, 3});
  EXPECT_EQ(conversationOfMessage(m, 1), (TRecipientSet{1, 2}));
  setRoomMembers(m, {2, 1, -1});
  EXPECT_EQ(conversationOfMessage(m, 1), (TRecipientSet{1, 2}));
  // A count of 0 means no room was sent, which gives the same fallback.
  m.RoomCount = 0;
  EXPECT_EQ(conversationOfMessage(m, 1), (TRecipientSet{1, 2}));
}

TEST(Conversation, InviteStopsAtSixteenAndKeepsWhatWasAdded) {
  TRecipientSet s;
  for (int i = 1; i <= 15; ++i) s.push_back(i);
  // Starting from 15 members, 3 is already in and is skipped without a refusal, 100 becomes the
  // sixteenth, and 101 hits the limit, so 102 is not added either.
  const InviteResult r = addInvitees(s, {3, 100, 101, 102});
  EXPECT_EQ(r.added, (std::vector<std::int32_t>{100}));
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(inviteLimitText(), QStringLiteral("多人对话环境的最大收件人数不得超过 15 个"));

  TRecipientSet receiving{1, 2};
  // The receiving side skips 2, which it already has, and appends the others in order.
  applyInvitation(receiving, {2, 5, 6});
  EXPECT_EQ(receiving, (TRecipientSet{1, 2, 5, 6}));
}

TEST(Conversation, TypingNoticeRules) {
  struct Case {
    const char* what;
    TypingState s;
    TypingDecision want;
  };
  // A state in which a notice is due: text just begun, one reachable partner, no audio or video.
  // Each row changes a copy of it, so the changed fields explain the result.
  TypingState base;
  base.empty = false;
  base.wasEmpty = true;
  base.nowMs = 10000;
  base.listedParticipants = 1;
  base.partnerReachable = true;
  auto with = [&](auto change) {
    TypingState s = base;
    change(s);
    return s;
  };
  // The limit is strict: with the clock at 10000, a notice sent at 5000 is exactly 5000 ms old and
  // still blocks, while one from 4999 does not. Emptying overrides both the time limit and the
  // one-participant rule.
  const Case cases[] = {
      {"first text", base, {true, true}},
      {"within 5000 ms", with([](TypingState& s) { s.sentAtMs = 6000; }), {false, true}},
      {"exactly 5000 ms", with([](TypingState& s) { s.sentAtMs = 5000; }), {false, true}},
      {"after 5000 ms", with([](TypingState& s) { s.sentAtMs = 4999; }), {true, true}},
      {"two participants", with([](TypingState& s) { s.listedParticipants = 2; }), {false, true}},
      {"audio running", with([](TypingState& s) { s.audioOpen = true; }), {false, true}},
      {"video running", with([](TypingState& s) { s.videoOpen = true; }), {false, true}},
      {"partner offline", with([](TypingState& s) { s.partnerReachable = false; }), {false, true}},
      {"just emptied, even at once", with([](TypingState& s) { s.empty = true; s.wasEmpty = false; s.sentAtMs = 9999; s.listedParticipants = 3; }), {true, false}},
      {"still empty", with([](TypingState& s) { s.empty = true; s.wasEmpty = true; }), {false, false}},
  };
  for (const Case& c : cases) {
    const TypingDecision d = typingNoticeFor(c.s);
    EXPECT_EQ(d.send, c.want.send) << c.what;
    // The flag matters only for a notice that is sent, so it is not compared otherwise.
    if (d.send) {
      EXPECT_EQ(d.flag, c.want.flag) << c.what;
    }
  }
  // A name of 60 characters and the 10 of the fixed text would make 70; the line is cut to 56 in
  // all.
  EXPECT_EQ(typingNoticeText(QString(60, QChar(u'名'))).size(), 56);
}

TEST(Conversation, SplitterDragLimits) {
  // Pane from 34; input panel down to 426; window 460 high. Splitter at 300 (pane 266, input 123).
  const SplitterGeometry g{34, 426, 460};
  // The pane is the new place less 34, the input panel is 426 less the place less 3. So 179 gives
  // a pane of 145 and 305 an input of 118, both accepted. A refused drag returns the old place and
  // does not stop at the nearest allowed one.
  struct Case {
    int from, to, want;
  } cases[] = {
      {300, 250, 250},  // up, pane stays above 145
      {300, 179, 179},  // pane 145
      {300, 178, 300},  // pane 144: refused
      {250, 305, 305},  // down, input 118
      {250, 306, 250},  // input 117: refused
      {300, 300, 300},
  };
  for (const Case& c : cases) EXPECT_EQ(dragSplitter(g, c.from, c.to), c.want) << c.from << "->" << c.to;
  // Above 80 or below height - 120 is undone even where the panels would allow it.
  const SplitterGeometry loose{-100, 1200, 1000};
  EXPECT_EQ(dragSplitter(loose, 300, 79), 300);
  EXPECT_EQ(dragSplitter(loose, 300, 80), 80);
  EXPECT_EQ(dragSplitter(loose, 300, 881), 300);
  EXPECT_EQ(dragSplitter(loose, 300, 880), 880);
}

TEST(Conversation, LinkTable) {
  // The prefixes match in any letter case, and a leading "about:" or "about:blank" and a trailing
  // blank are dropped before matching.
  struct Case {
    const char* url;
    LinkKind kind;
    const char* id;
  } cases[] = {
      {"PopMenu", LinkKind::PopMenu, ""},
      {"about:blankTFAccept_12", LinkKind::FileAccept, "12"},
      {"tfaccept_3", LinkKind::FileAccept, "3"},
      {"TFCancel_7", LinkKind::FileFlow, "7"},
      {"TFdecline_7", LinkKind::FileFlow, "7"},
      {"about:TFStop_7 ", LinkKind::FileFlow, "7"},
      {"File://_/home/u/My%20File.txt", LinkKind::OpenFile, "/home/u/My%20File.txt"},
      {"AHAccept_5", LinkKind::AudioFlow, "5"},
      {"AHdecline_5", LinkKind::AudioFlow, "5"},
      {"AHCancel_5", LinkKind::AudioFlow, "5"},
      {"AHStop_5", LinkKind::MediaStop, "5"},
      {"VHStop_5", LinkKind::MediaStop, "5"},
      {"VHAccept_9", LinkKind::VideoFlow, "9"},
      {"http://intranet/a_b", LinkKind::External, "b"},
      {"HTTPS://intranet/", LinkKind::External, ""},
      {"javascript:alert(1)", LinkKind::Ignored, ""},
      {"file:///etc/passwd", LinkKind::OpenFile, ""},  // opens only when the file flow confirms the path
      {"ftp://host/x", LinkKind::Ignored, ""},
  };
  for (const Case& c : cases) {
    const LinkDispatch d = classifyLink(QString::fromUtf8(c.url));
    EXPECT_EQ(d.kind, c.kind) << c.url;
    // Ignored and external links have no meaningful id, so the column is not compared for them.
    if (c.kind != LinkKind::Ignored && c.kind != LinkKind::External) {
      EXPECT_EQ(d.id, QString::fromUtf8(c.id)) << c.url;
    }
  }
  // The id keeps the path as written, with %20; the path field is the decoded one, to be used on
  // the disk.
  EXPECT_EQ(classifyLink("File://_/home/u/My%20File.txt").path, QStringLiteral("/home/u/My File.txt"));
  EXPECT_EQ(classifyLink("about:blankTFAccept_12").target, QStringLiteral("TFAccept_12"));
}
