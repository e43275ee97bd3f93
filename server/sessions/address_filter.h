// The network filter of the TCP port ([UserInfo] IP and limitIP): lists of address prefixes.
#pragma once

#include <string_view>

namespace mirelo::server {

// True when `address` (dotted IPv4) falls under one of the prefixes in `list` (separated by ';',
// ',' or white space). A prefix matches whole address components only: "192.168.1" admits
// 192.168.1.x and never 2.168.1.x.
bool addressMatches(std::string_view address, std::string_view list);

}  // namespace mirelo::server
