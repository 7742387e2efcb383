/*
 * Converts tick counts to and from ISO 8601 text and the system clock. Both Parse methods go
 * through ParseIso, which yields the clock time as written plus its offset, and check the range
 * once an offset is applied; both ToString methods go through FormatTicks. Calendar arithmetic
 * runs on day numbers counted from 1970, so kDayOfYearOne shifts them to and from the year 1
 * origin of ticks.
 */
#include "json/date_time.h"

#include <cstdio>

namespace vexil::json {
namespace {

constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. 2024-02-29 becomes year 2023 with day of year (153 * 11 + 2) / 5 + 28 = 365.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365: day 1460, a leap day, gives 1459
  // / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr std::int64_t kDayOfYearOne = DaysFromCivil(1, 1, 1);

constexpr bool IsLeap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Expects ticks of 0 or more: division truncates toward zero, so a negative count would give
// negative time parts.
std::string FormatTicks(std::int64_t ticks) {
  const std::int64_t days = ticks / kTicksPerDay;
  std::int64_t rest = ticks % kTicksPerDay;
  const Civil c = CivilFromDays(days + kDayOfYearOne);
  const int hh = static_cast<int>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  const int mm = static_cast<int>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  const int ss = static_cast<int>(rest / kTicksPerSecond);
  int fraction = static_cast<int>(rest % kTicksPerSecond);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(c.y), c.m, c.d,
                        hh, mm, ss);
  std::string out(buf, static_cast<std::size_t>(n));
  // Padding to seven digits keeps the leading zeros that place the fraction: 5'000'000 ends as
  // ".5" and 1'000 as ".0001".
  if (fraction != 0) {
    char digits[12];  // room for any int, so the compiler sees no truncation
    std::snprintf(digits, sizeof digits, "%07d", fraction);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

// Cursor over the text with small digit readers.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  // Reads exactly count digits; on failure neither the cursor nor out changes.
  bool Digits(std::size_t count, int& out) {
    if (i + count > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += count;
    out = v;
    return true;
  }
  bool Take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool AtEnd() const { return i == s.size(); }
};

// A "Z" and a missing zone both leave offsetMinutes at 0; hasZone tells them apart.
struct Parsed {
  std::int64_t localTicks = 0;
  bool hasZone = false;
  int offsetMinutes = 0;
};

std::optional<Parsed> ParseIso(std::string_view text) {
  Scanner sc{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!sc.Digits(4, y) || !sc.Take('-') || !sc.Digits(2, mo) || !sc.Take('-') || !sc.Digits(2, d)) {
    return std::nullopt;
  }
  // The month is checked before DaysInMonth uses it as an index. Refusing year 0 keeps localTicks
  // from going negative, as ticks start at year 1.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(DaysInMonth(y, mo))) return std::nullopt;
  std::int64_t fractionTicks = 0;
  if (sc.Take('T')) {
    if (!sc.Digits(2, h) || !sc.Take(':') || !sc.Digits(2, mi)) return std::nullopt;
    if (sc.Take(':')) {
      if (!sc.Digits(2, s)) return std::nullopt;
      if (sc.Take('.')) {
        // The first digit is worth 1'000'000 ticks and the seventh 1, so ".25" gives 2'500'000.
        // After that scale is 0: digits eight to sixteen are accepted but add nothing, and a
        // seventeenth fails the parse.
        std::int64_t scale = kTicksPerSecond / 10;
        std::size_t count = 0;
        while (sc.i < text.size() && text[sc.i] >= '0' && text[sc.i] <= '9') {
          if (count >= 16) return std::nullopt;
          fractionTicks += (text[sc.i] - '0') * scale;
          scale /= 10;
          ++sc.i;
          ++count;
        }
        if (count == 0) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  }
  Parsed p;
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kDayOfYearOne;
  p.localTicks = days * kTicksPerDay + (std::int64_t{h} * 3600 + mi * 60 + s) * kTicksPerSecond + fractionTicks;
  if (sc.Take('Z')) {
    p.hasZone = true;
  } else if (sc.i < text.size() && (text[sc.i] == '+' || text[sc.i] == '-')) {
    const bool negative = text[sc.i] == '-';
    ++sc.i;
    int oh = 0, om = 0;
    if (!sc.Digits(2, oh) || !sc.Take(':') || !sc.Digits(2, om) || om > 59 || oh * 60 + om > 14 * 60) {
      return std::nullopt;
    }
    p.hasZone = true;
    p.offsetMinutes = (negative ? -1 : 1) * (oh * 60 + om);
  }
  if (!sc.AtEnd()) return std::nullopt;
  return p;
}

// The sign is written apart from the absolute value, so -330 gives "-05:30"; zero gives "+00:00".
std::string FormatOffset(int minutes) {
  char buf[16];  // room for any int's hours, so the compiler sees no truncation
  const int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

}  // namespace

DateTime DateTime::UtcNow() { return FromTimePoint(std::chrono::system_clock::now()); }

DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return {kUnixEpochTicks + ns / 100, DateTimeKind::Utc};
}

// The product is in nanoseconds, so Ticks must lie within about 292 years of 1970 to fit 64 bits.
std::chrono::system_clock::time_point DateTime::ToTimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds((Ticks - kUnixEpochTicks) * 100)));
}

DateTime DateTime::FromUnixMilliseconds(std::int64_t ms) { return {kUnixEpochTicks + ms * 10'000, DateTimeKind::Utc}; }

std::int64_t DateTime::ToUnixMilliseconds() const noexcept { return (Ticks - kUnixEpochTicks) / 10'000; }

std::string DateTime::ToString() const {
  std::string out = FormatTicks(Ticks);
  if (Kind == DateTimeKind::Utc) out += 'Z';
  return out;
}

std::optional<DateTime> DateTime::Parse(std::string_view text) {
  auto p = ParseIso(text);
  if (!p) return std::nullopt;
  if (!p->hasZone) return DateTime{p->localTicks, DateTimeKind::Unspecified};
  const std::int64_t utc = p->localTicks - std::int64_t{p->offsetMinutes} * 60 * kTicksPerSecond;
  // The offset can push a valid clock time out of range: "0001-01-01T00:00:00+01:00" lies an hour
  // before tick 0 and gives none.
  if (utc < 0 || utc > kMaxTicks) return std::nullopt;
  return DateTime{utc, DateTimeKind::Utc};
}

std::string DateTimeOffset::ToString() const { return FormatTicks(Ticks) + FormatOffset(OffsetMinutes); }

std::optional<DateTimeOffset> DateTimeOffset::Parse(std::string_view text) {
  auto p = ParseIso(text);
  if (!p) return std::nullopt;
  // Keeps the clock time as written; a text without a zone counts as offset 0.
  DateTimeOffset v{p->localTicks, p->offsetMinutes};
  if (v.UtcTicks() < 0 || v.UtcTicks() > kMaxTicks) return std::nullopt;
  return v;
}

}  // namespace vexil::json
