#pragma once
// The window's state, the list of downloadable programs and a program download's progress,
// as the host sends them to the page.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_entry.h"

namespace vexil::bridge {

// The reply of "getWindowState".
struct WindowStateResponse {
  bool Maximized = false;

  bool operator==(const WindowStateResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The push event "windowStateChanged": the maximised state after a change.
struct WindowStateChangedEvent {
  bool Maximized = false;

  bool operator==(const WindowStateChangedEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The push event "hostDialog": a prompt or error of the host's own work, shown by the page.
// `Buttons` is "ok" (a notice; nothing waits for it) or "yesNo" (the host waits for the
// page's "hostDialogAnswer" with this `Id`); `Tone` is "info", "error", "warning" or
// "question".
struct HostDialogEvent {
  std::int64_t Id = 0;
  std::string Text;
  std::string Caption;
  std::string Buttons;
  std::string Tone;

  bool operator==(const HostDialogEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One row of the program list: what the page may know of a catalog program. The page names
// a program only by its id; address, digest and signer stay on the host.
struct ProgramDto {
  std::string Id;
  std::string Name;
  std::string Blurb;
  std::string IconUrl;  // empty when the catalog has no icon; else versioned so a new version reloads it

  bool operator==(const ProgramDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getPrograms"; an empty list is written as [].
struct ProgramsListResponse {
  std::vector<ProgramDto> Programs;

  bool operator==(const ProgramsListResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "downloadProgram": the generic success and message, and whether the program
// was fetched (false: the cached copy was started, or nothing was).
struct ProgramDownloadResponse {
  bool Success = false;
  std::optional<std::string> Message;
  bool Downloaded = false;

  bool operator==(const ProgramDownloadResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The push event "downloadProgress".
struct DownloadProgressEvent {
  std::string Id;
  std::string Phase;  // "downloading" or "extracting"
  std::int32_t Percent = 0;

  bool operator==(const DownloadProgressEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// A program row's icon address: empty without a catalog address, otherwise the address with
// "v=" and the percent-encoded version appended, so a new catalog version loads it afresh.
[[nodiscard]] inline std::string ProgramIconUrl(const std::optional<std::string>& iconUrl, std::string_view version) {
  if (!iconUrl || iconUrl->empty()) return {};
  std::string out = *iconUrl;
  out += iconUrl->find('?') != std::string::npos ? "&v=" : "?v=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : version) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A download fraction as the event's percent: rounded to the nearest whole percent (the
// sources report whole percents as fractions, and 0.29 * 100 is 28.999... in binary), 0 for
// a value that is not a number, clamped to the 32-bit range.
[[nodiscard]] inline std::int32_t DownloadPercent(double fraction) noexcept {
  if (std::isnan(fraction)) return 0;
  const double percent = std::round(fraction * 100.0);
  if (percent >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (percent <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(percent);
}

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::WindowStateResponse, VEXIL_FIELD(Maximized))
VEXIL_JSON_RECORD(vexil::bridge::WindowStateChangedEvent, VEXIL_FIELD(Maximized))
VEXIL_JSON_RECORD(vexil::bridge::HostDialogEvent, VEXIL_FIELD(Id), VEXIL_FIELD(Text), VEXIL_FIELD(Caption),
                  VEXIL_FIELD(Buttons), VEXIL_FIELD(Tone))
VEXIL_JSON_RECORD(vexil::bridge::ProgramDto, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Blurb),
                  VEXIL_FIELD(IconUrl))
VEXIL_JSON_RECORD(vexil::bridge::ProgramsListResponse, VEXIL_FIELD(Programs))
VEXIL_JSON_RECORD(vexil::bridge::ProgramDownloadResponse, VEXIL_FIELD(Success), VEXIL_FIELD(Message),
                  VEXIL_FIELD(Downloaded))
VEXIL_JSON_RECORD(vexil::bridge::DownloadProgressEvent, VEXIL_FIELD(Id), VEXIL_FIELD(Phase), VEXIL_FIELD(Percent))
