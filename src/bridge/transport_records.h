#pragma once
// The shapes of every message between the page and the host, and the three small replies
// that many handlers share.

#include <optional>
#include <string>

#include "json/json_entry.h"

namespace vexil::bridge {

using json::JsonValue;

// A request as the page sends it. Only read, never written.
struct BridgeRequest {
  std::string Type;                    // empty when the message has none
  std::optional<std::string> RequestId;  // none when the message has none
  std::optional<JsonValue> Payload;    // none when absent; a JSON null when sent as null

  bool operator==(const BridgeRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The outer object of every message from the host to the page.
struct BridgeEnvelope {
  std::string Type;  // "response", or the name of a push event
  std::optional<JsonValue> Payload;

  bool operator==(const BridgeEnvelope&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// What a "response" envelope carries. Ordinary replies fill RequestId and Payload; error
// replies fill RequestId, Error, Detail and Type.
struct BridgeResponsePayload {
  std::optional<std::string> RequestId;
  std::optional<JsonValue> Payload;
  std::optional<std::string> Error;
  std::optional<std::string> Detail;
  std::optional<std::string> Type;

  bool operator==(const BridgeResponsePayload&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The generic acknowledgement.
struct OkResponse {
  bool Ok = true;
  std::optional<std::string> Error;

  bool operator==(const OkResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The generic outcome with a text the page may show.
struct SuccessMessageResponse {
  bool Success = false;
  std::optional<std::string> Message;

  bool operator==(const SuccessMessageResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// A reply that carries only an error text.
struct ErrorResponse {
  std::string Error;

  bool operator==(const ErrorResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::BridgeRequest, VEXIL_FIELD_AS(Type, "type"), VEXIL_FIELD_AS(RequestId, "requestId"),
                  VEXIL_FIELD_AS(Payload, "payload"))
VEXIL_JSON_RECORD(vexil::bridge::BridgeEnvelope, VEXIL_FIELD(Type), VEXIL_FIELD(Payload))
VEXIL_JSON_RECORD(vexil::bridge::BridgeResponsePayload, VEXIL_FIELD(RequestId), VEXIL_FIELD(Payload),
                  VEXIL_FIELD(Error), VEXIL_FIELD(Detail), VEXIL_FIELD(Type))
VEXIL_JSON_RECORD(vexil::bridge::OkResponse, VEXIL_FIELD(Ok), VEXIL_FIELD(Error))
VEXIL_JSON_RECORD(vexil::bridge::SuccessMessageResponse, VEXIL_FIELD(Success), VEXIL_FIELD(Message))
VEXIL_JSON_RECORD(vexil::bridge::ErrorResponse, VEXIL_FIELD(Error))
