#include "client/core/dispatcher.h"

#include <QtGlobal>
#include <stdexcept>
#include <string>

#include "protocol/codes.h"

namespace mirelo::client {

Dispatcher::Dispatcher() {
  for (int c = 0; c < 256; ++c) {
    auto size = payloadSize(Direction::ServerToClient, static_cast<std::uint8_t>(c));
    if (!size) continue;
    Entry& e = table_[c];
    e.known = true;
    e.name = commandName(static_cast<std::uint8_t>(c));
    e.size = *size;
  }
}

void Dispatcher::on(std::uint8_t code, Handler h) {
  if (!table_[code].known) throw std::logic_error("no server message with code " + std::to_string(code));
  // Each code belongs to one feature: a second claim is a wiring fault, found at start-up.
  if (table_[code].handler)
    throw std::logic_error("server message " + std::string(table_[code].name) + " already has a handler");
  table_[code].handler = std::move(h);
}

bool Dispatcher::dispatch(const MessageView& m) const {
  const Entry& e = table_[m.code];
  if (!e.known) return false;
  if (!e.handler) return true;
  try {
    e.handler(m.payload);
  } catch (const std::exception& ex) {
    // A record that cannot be handled is dropped; the user sees nothing, the log says why.
    qWarning("server message %s (%d) dropped: %s", std::string(e.name).c_str(), int(m.code), ex.what());
  } catch (...) {
    qWarning("server message %s (%d) dropped: unknown error", std::string(e.name).c_str(), int(m.code));
  }
  return true;
}

}  // namespace mirelo::client
