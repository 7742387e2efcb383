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

// The opened reply, and the result of every call: Error when the call failed (by the server
// or the transport), otherwise Message holds the endpoint's reply record as JSON text.
struct ApiResponse {
  std::optional<std::string> Error;
  std::optional<std::string> Message;

  bool operator==(const ApiResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::EncryptedEnvelope, VEXIL_FIELD(Timestamp), VEXIL_FIELD(Payload),
                  VEXIL_FIELD(EncryptResponse))
VEXIL_JSON_RECORD(vexil::backend::ApiRequest, VEXIL_FIELD(Key), VEXIL_FIELD(Nonce), VEXIL_FIELD(Data))
VEXIL_JSON_RECORD(vexil::backend::ApiEncryptedResponse, VEXIL_FIELD(Nonce), VEXIL_FIELD(Data))
VEXIL_JSON_RECORD(vexil::backend::ApiResponse, VEXIL_FIELD(Error), VEXIL_FIELD(Message))
