// "mirelo-server --dir DIR admin ...": the organisation maintained from a shell, for servers
// without a display. The same operations, rules and refusal texts as the organisation window
// (server/org/store.h); "apply" and "online" talk to the running server (server/admin/control.h).
//
// Exit codes: 0 done, 1 refused by a rule, 2 bad command line, 3 database or other error,
// 4 no server running on DIR. Passwords are never arguments: they are asked for on a terminal
// or read as one line from standard input.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirelo::server {

int adminMain(const std::filesystem::path& home, const std::vector<std::string>& args);

}  // namespace mirelo::server
