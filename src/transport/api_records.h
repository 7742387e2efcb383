#pragma once
// The records of the sealed API transport: the sealed request's plaintext and body, the
// sealed reply's body, and the opened reply that every call returns.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_entry.h"

namespace vexil::backend {

// The plaintext of a sealed request.
struct EncryptedEnvelope {
  std::int64_t Timestamp = 0;  // Unix seconds on the server's clock at sealing
  std::string Payload;         // the inner request record's JSON text
  bool EncryptResponse = true;

  bool operator==(const EncryptedEnvelope&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The HTTP body of every sealed request (all Base64).
struct ApiRequest {
  std::string Key;    // RSA-OAEP wrap of the 32-byte AES key
  std::string Nonce;  // RSA-OAEP wrap of the 12-byte nonce
  std::string Data;   // AES-256-GCM ciphertext followed by the tag

  bool operator==(const ApiRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The HTTP body of every sealed reply (Base64). Either member may be missing in a reply
// that is not sealed.
struct ApiEncryptedResponse {
  std::optional<std::string> Nonce;
  std::optional<std::string> Data;

  bool operator==(const ApiEncryptedResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// What a failed call met, as the transport saw it: callers decide on this, never on the
// wording of a reply's Error, which the server may choose freely.
enum class ApiFailure : std::uint8_t {
  None,                  // the call did not fail, or the server's opened reply gave the failure
  Status,                // a status outside 200-299 (StatusCode)
  ClockTooFarOff,        // 425 on the send and on its retry
  RateLimited,           // 429
  Unauthenticated,       // a reply body that is not sealed
  FailedAuthentication,  // a sealed reply that does not open with the request's key
  InvalidJson,           // an opened reply that is not a reply record
  ReplyTooLarge,         // a reply body past the request's limit
  Unexpected,            // nothing came back: no network, time-out, TLS, the key, the request
};

// The opened reply, and the result of every call: Error when the call failed (by the server
// or the transport), otherwise Message holds the endpoint's reply record as JSON text.
// Failure and StatusCode are the transport's own note and never part of the JSON form.
struct ApiResponse {
  std::optional<std::string> Error;
  std::optional<std::string> Message;
  ApiFailure Failure = ApiFailure::None;
  int StatusCode = 0;  // the HTTP status behind a Status, ClockTooFarOff or RateLimited failure

  // Alike when they say the same to the caller (their texts); the note is checked on its own.
  bool operator==(const ApiResponse& other) const { return Error == other.Error && Message == other.Message; }
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::EncryptedEnvelope, VEXIL_FIELD(Timestamp), VEXIL_FIELD(Payload),
                  VEXIL_FIELD(EncryptResponse))
VEXIL_JSON_RECORD(vexil::backend::ApiRequest, VEXIL_FIELD(Key), VEXIL_FIELD(Nonce), VEXIL_FIELD(Data))
VEXIL_JSON_RECORD(vexil::backend::ApiEncryptedResponse, VEXIL_FIELD(Nonce), VEXIL_FIELD(Data))
VEXIL_JSON_RECORD(vexil::backend::ApiResponse, VEXIL_FIELD(Error), VEXIL_FIELD(Message))
