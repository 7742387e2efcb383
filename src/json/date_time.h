#pragma once
// Date-time values in the wire's ISO 8601 form, with 100 ns resolution.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::json {

// Ticks are 100 ns units since 0001-01-01T00:00:00.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kMaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31T23:59:59.9999999
inline constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;

enum class DateTimeKind { Unspecified, Utc };

// A point in time. Utc values are written with a trailing "Z"; unspecified ones without zone.
struct DateTime {
  std::int64_t Ticks = 0;
  DateTimeKind Kind = DateTimeKind::Utc;

  bool operator==(const DateTime&) const = default;

  [[nodiscard]] static DateTime UtcNow();
  [[nodiscard]] static DateTime FromUnixMilliseconds(std::int64_t ms);
  [[nodiscard]] std::int64_t ToUnixMilliseconds() const noexcept;
  [[nodiscard]] static DateTime FromTimePoint(std::chrono::system_clock::time_point tp);
  [[nodiscard]] std::chrono::system_clock::time_point ToTimePoint() const;
  // ISO 8601 with seconds and up to seven fraction digits, trailing zeros dropped.
  [[nodiscard]] std::string ToString() const;
  // Reads the ISO 8601 forms the wire uses; a zone offset converts the value to UTC.
  [[nodiscard]] static std::optional<DateTime> Parse(std::string_view text);
};

// A local time with its offset from UTC, written with the offset ("+02:00").
struct DateTimeOffset {
  std::int64_t Ticks = 0;          // local clock time
  std::int32_t OffsetMinutes = 0;  // local minus UTC

  bool operator==(const DateTimeOffset&) const = default;

  [[nodiscard]] std::int64_t UtcTicks() const noexcept {
    return Ticks - std::int64_t{OffsetMinutes} * 60 * kTicksPerSecond;
  }
  [[nodiscard]] std::string ToString() const;
  [[nodiscard]] static std::optional<DateTimeOffset> Parse(std::string_view text);
};

}  // namespace vexil::json
