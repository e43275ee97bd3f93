// What the parts of the office store share: the pause after each message of a bulk send, dates
// the database can hold, and texts as clients send them. Internal to server/office.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/datetime.h"
#include "protocol/records.h"
#include "server/core/db.h"

namespace mirelo::server::office_detail {

using Bytes = std::vector<std::uint8_t>;

constexpr int kGap = 30;  // ms after each message of a bulk send

// Dates the database can hold and compare as written (four-digit years).
bool usableDate(TDateTime dt);
// A date as it is bound; throws std::invalid_argument outside the usable range.
std::tm toTm(TDateTime dt);
inline TDateTime fromTm(const std::tm& t) { return fromDbTime(t); }

// Trim as the clients' texts are meant: control characters and spaces at both ends.
std::string trimmed(std::string_view s);
// The part of a body field that was really sent (up to the first NUL, a cut character dropped).
std::string carriedText(std::string_view s);
std::size_t gbkLength(const std::string& utf8);
Bytes rawMessage(std::uint8_t code, std::span<const std::uint8_t> payload);

}  // namespace mirelo::server::office_detail
