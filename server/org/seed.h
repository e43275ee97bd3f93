// The demo organisation (see the README): departments "Dept k" in a small tree, accounts
// user1..userN sharing one hash of the demo password; user1 is a manager who sees and may send
// to the whole organisation and may post on the board.
#pragma once

#include <string>

#include "server/core/soci.h"

namespace mirelo::server {

struct DemoOptions {
  int departments = 5;
  int users = 50;
  std::string password = "pass";
};

// Refuses (std::runtime_error) when departments or accounts exist already.
void seedDemo(soci::session& s, const DemoOptions& opt);

}  // namespace mirelo::server
