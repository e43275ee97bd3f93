// The one table of server messages: for every code the server may send, its name, its payload
// size and its handler. Codes whose feature is not built yet are named entries that ignore their
// record. Messages are handled one by one in arrival order on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "protocol/framing.h"

namespace mirelo::client {

class Dispatcher {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t>)>;
  struct Entry {
    bool known = false;
    std::string_view name;
    std::size_t size = 0;
    Handler handler;  // empty: the record is read and ignored
  };

  Dispatcher();

  // Installs the handler of a code of the server's table; throws std::logic_error for any other
  // code and for a code that already has its handler.
  void on(std::uint8_t code, Handler h);

  // Runs the code's handler. Errors a handler raises drop the record with a warning in the log
  // (code, name, the error's text); the connection goes on.
  // Returns false for a code outside the table.
  bool dispatch(const MessageView& m) const;

  const Entry& entry(std::uint8_t code) const { return table_[code]; }

 private:
  std::array<Entry, 256> table_;
};

}  // namespace mirelo::client
