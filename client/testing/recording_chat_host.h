// A conversation window for tests of the flows that report into one (screen capture): it keeps the
// lines appended to it and counts how often it was asked to show itself again. Header only; the
// test links Qt Widgets.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "client/core/chat_flows.h"

namespace mirelo::client::testing {

class RecordingChatHost : public ChatHost {
 public:
  QWidget* hostWidget() override { return &w; }
  std::vector<std::int32_t> recipients() const override { return people; }
  void AppendHtml(const QString& html) override { lines << html; }
  void addTaskPanel(QWidget*) override {}
  void removeTaskPanel(QWidget*) override {}
  void setAudioOpen(bool) override {}
  void setVideoOpen(bool) override {}
  bool audioOpen() const override { return false; }
  bool videoOpen() const override { return false; }
  void showConversation(bool) override { ++shown; }

  std::vector<std::int32_t> people{2, 1};
  QWidget w;
  QStringList lines;
  int shown = 0;
};

}  // namespace mirelo::client::testing
