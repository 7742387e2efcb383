#pragma once
// What the host sends the tweak pages: a category's tweaks with their live state, the state
// of every switch, the value behind a choice tweak, and which GPU makers are present.
//
// Texts copied from the catalog are json::Text: one the server left out stays out of the
// row. Every text from the server is written with the JSON writer's escaping, so markup in
// it reaches the page as text in a string, never as markup of the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::bridge {

// One service of a service-list tweak.
struct TweakServiceDto {
  json::Text Name;  // the service's key name
  json::Text Description;
  std::int32_t OriginalStartupType = 0;  // restored when the row is switched off (0 to 4)

  bool operator==(const TweakServiceDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One selectable value of a choice tweak.
struct TweakChoiceOptionDto {
  json::Text Value;  // what "setChoiceTweak" writes, and "getChoiceTweakValue" gives while set
  json::Text Label;
  bool Recommended = false;

  bool operator==(const TweakChoiceOptionDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The drop-down of a choice tweak. Hive, path and value kind stay on the host.
struct TweakChoicesDto {
  json::Text ValueName;
  std::optional<std::string> DefaultValue;  // what applies while the value is not set
  std::vector<TweakChoiceOptionDto> Options;

  bool operator==(const TweakChoicesDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One row of a tweak page. State has a value only for a switch with state checks; Partial is
// true only together with State true.
struct TweakDto {
  json::Text Id;
  json::Text Name;
  bool IsToggle = false;
  bool HasEnable = false;
  bool HasDisable = false;
  std::optional<bool> State;
  bool Partial = false;
  std::optional<std::vector<TweakServiceDto>> Services;
  std::optional<std::string> Group;
  std::optional<std::string> Description;
  std::optional<std::vector<json::Text>> Preview;
  std::optional<std::string> PreviewSummary;
  std::optional<TweakChoicesDto> Choices;

  bool operator==(const TweakDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getTweaks": the category's tweaks by display order; [] when none matches.
struct TweakListResponse {
  std::vector<TweakDto> Tweaks;

  bool operator==(const TweakListResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The live state of one switch; State always has a value here.
struct ToggleStateDto {
  json::Text Id;
  json::Text Name;
  json::Text Category;
  std::optional<bool> State;
  bool Partial = false;

  bool operator==(const ToggleStateDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getAllToggleStates": every switch with state checks, by display order.
struct ToggleStateListResponse {
  std::vector<ToggleStateDto> Tweaks;

  bool operator==(const ToggleStateListResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getChoiceTweakValue": the value's data as text, or none while it is not set
// (and for an unknown tweak, a tweak that is no choice, or a value that cannot be read).
struct ChoiceValueResponse {
  std::optional<std::string> Value;

  bool operator==(const ChoiceValueResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "gpuVendors": whether an NVIDIA and a Radeon display adapter are installed.
struct GpuVendorsResponse {
  bool Nvidia = false;
  bool Amd = false;

  bool operator==(const GpuVendorsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::TweakServiceDto, VEXIL_FIELD(Name), VEXIL_FIELD(Description),
                  VEXIL_FIELD(OriginalStartupType))
VEXIL_JSON_RECORD(vexil::bridge::TweakChoiceOptionDto, VEXIL_FIELD(Value), VEXIL_FIELD(Label), VEXIL_FIELD(Recommended))
VEXIL_JSON_RECORD(vexil::bridge::TweakChoicesDto, VEXIL_FIELD(ValueName), VEXIL_FIELD(DefaultValue),
                  VEXIL_FIELD(Options))
VEXIL_JSON_RECORD(vexil::bridge::TweakDto, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(IsToggle),
                  VEXIL_FIELD(HasEnable), VEXIL_FIELD(HasDisable), VEXIL_FIELD(State), VEXIL_FIELD(Partial),
                  VEXIL_FIELD(Services), VEXIL_FIELD(Group), VEXIL_FIELD(Description), VEXIL_FIELD(Preview),
                  VEXIL_FIELD(PreviewSummary), VEXIL_FIELD(Choices))
VEXIL_JSON_RECORD(vexil::bridge::TweakListResponse, VEXIL_FIELD(Tweaks))
VEXIL_JSON_RECORD(vexil::bridge::ToggleStateDto, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Category),
                  VEXIL_FIELD(State), VEXIL_FIELD(Partial))
VEXIL_JSON_RECORD(vexil::bridge::ToggleStateListResponse, VEXIL_FIELD(Tweaks))
VEXIL_JSON_RECORD(vexil::bridge::ChoiceValueResponse, VEXIL_FIELD(Value))
VEXIL_JSON_RECORD(vexil::bridge::GpuVendorsResponse, VEXIL_FIELD(Nvidia), VEXIL_FIELD(Amd))
