// The presence texts that travel in TStateInfo and TEmployeeInfo. Two have a fixed meaning for
// every program that speaks the protocol: "联机" (online) and "断开" (not connected, set only by
// the server). The client offers eight captions of its own; any other text is a user's own words.
// Constants only: usable from any thread.
#pragma once

#include <array>
#include <string_view>

namespace mirelo::presence {

inline constexpr std::string_view kOnline = "联机";
inline constexpr std::string_view kOffline = "断开";
inline constexpr std::string_view kBusy = "忙碌";
inline constexpr std::string_view kBeRightBack = "马上回来";
inline constexpr std::string_view kAway = "离开";
inline constexpr std::string_view kOnThePhone = "接听电话";
inline constexpr std::string_view kOutToLunch = "外出就餐";
inline constexpr std::string_view kInAMeeting = "参加会议";
inline constexpr std::string_view kAppearOffline = "显示为脱机";

// The captions a user chooses from, in menu order.
inline constexpr std::array<std::string_view, 8> kCaptions = {
    kOnline, kBusy, kBeRightBack, kAway, kOnThePhone, kOutToLunch, kInAMeeting, kAppearOffline};

// "显示为脱机" and "断开": shown like an account that is not there.
constexpr bool isOfflineLike(std::string_view s) { return s == kAppearOffline || s == kOffline; }

}  // namespace mirelo::presence
