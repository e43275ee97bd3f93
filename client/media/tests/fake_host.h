// A conversation window as the media flows see it, for the tests and screenshots: it records
// what was appended, the panels it was given and the flags, and changes elements in place.
#pragma once

#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <map>

#include "client/media/media_flows.h"

namespace mirelo::test {

class FakeHost : public client::ChatHost, public client::ChatElementHost {
 public:
  FakeHost(std::int32_t own, std::int32_t peer) : own_(own), peer_(peer) {}
  QWidget* hostWidget() override { return &widget; }
  std::vector<std::int32_t> recipients() const override { return {own_, peer_}; }
  void AppendHtml(const QString& f) override { html << f; }
  void addTaskPanel(QWidget* p) override { panels.push_back(p); }
  void removeTaskPanel(QWidget* p) override { panels.erase(std::remove(panels.begin(), panels.end(), p), panels.end()); }
  void setAudioOpen(bool o) override { audio = o; }
  void setVideoOpen(bool o) override { video = o; }
  bool audioOpen() const override { return audio; }
  bool videoOpen() const override { return video; }
  void showConversation(bool alert) override { shown += alert ? 1 : 0; }
  client::ChatElementHost* elements() override { return this; }
  bool setElementHtml(const QString& id, const QString& h) override {
    changed[id] = h;
    return true;
  }
  bool setImageSource(const QString& id, const QString& src) override {
    images[id] = src;
    return true;
  }

  // The first link in what was appended that starts with `prefix` ("AHAccept_" ...).
  QString link(const QString& prefix) const {
    auto find = [&](const QString& h) -> QString {
      const int at = h.indexOf("href=\"" + prefix);
      if (at < 0) return {};
      const int start = at + 6;
      return h.mid(start, h.indexOf('"', start) - start);
    };
    for (const auto& [id, h] : changed)
      if (QString l = find(h); !l.isEmpty()) return l;
    for (auto it = html.rbegin(); it != html.rend(); ++it)
      if (QString l = find(*it); !l.isEmpty()) return l;
    return {};
  }
  bool saw(const QString& text) const {
    for (const auto& h : html)
      if (h.contains(text)) return true;
    for (const auto& [id, h] : changed)
      if (h.contains(text)) return true;
    return false;
  }

  QWidget widget;
  QStringList html;
  std::vector<QWidget*> panels;
  std::map<QString, QString> changed, images;
  bool audio = false, video = false;
  int shown = 0;

 private:
  std::int32_t own_, peer_;
};

}  // namespace mirelo::test
