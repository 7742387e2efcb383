#pragma once
// The one JSON context of the program: its fixed options and the typed entry points that
// the bridge and every service use to write and read registered types.

#include <optional>
#include <string>
#include <string_view>

#include "json/json_entry.h"
#include "json/json_reader.h"

namespace vexil::json {

// The options every text is written and read with. They are fixed: the context hands out
// a read-only copy and nothing can change them.
struct JsonOptions {
  bool CamelCaseNames = true;
  bool CaseInsensitiveNames = true;
  bool OmitNullMembers = true;
  bool StrictNumbers = true;
  bool IgnoreUnknownMembers = true;
  bool Indented = false;
  bool AllowComments = false;
  bool AllowTrailingCommas = false;
  int MaxDepth = kMaxDepth;
  std::string_view Discriminator = "type";
};

class VexilJsonContext {
public:
  [[nodiscard]] static const VexilJsonContext& Default() noexcept {
    static const VexilJsonContext instance;
    return instance;
  }

  [[nodiscard]] const JsonOptions& Options() const noexcept { return options_; }

  // The compact text of a value. Throws JsonError for values that cannot be written.
  template <Serializable T>
  [[nodiscard]] std::string Serialize(const T& value) const {
    JsonWriter w;
    Write(w, value);
    return std::move(w).Take();
  }

  // The same for a value that holds secrets: no copy of the text is left in a freed buffer
  // while it is written (JsonWriter::ForSecrets). The caller wipes the text it gets.
  template <Serializable T>
  [[nodiscard]] std::string SerializeSecret(const T& value) const {
    JsonWriter w{JsonWriter::ForSecrets{}};
    Write(w, value);
    return std::move(w).Take();
  }

  // The value as a JSON tree, by the same rules as Serialize.
  template <Serializable T>
  [[nodiscard]] JsonValue Node(const T& value) const {
    return ToNode(value);
  }

  // Reads a value from a text. Throws JsonError when the text is not JSON or not of T's shape.
  template <Serializable T>
  [[nodiscard]] T Deserialize(std::string_view text) const {
    return FromNode<T>(ParseJson(text));
  }

  // Reads a value from a parsed tree. Throws JsonError when it is not of T's shape.
  template <Serializable T>
  [[nodiscard]] T FromNode(const JsonValue& node) const {
    T value{};
    Read(node, value, ReadPath{});
    return value;
  }

private:
  VexilJsonContext() = default;
  const JsonOptions options_{};
};

// Serialises and deserialises by type, for the callers that handle server and file JSON.
class JsonHelper {
public:
  // The JSON text of a value. A type the context does not register fails with
  // "Type <name> not registered in JSON context"; writer failures reach the caller.
  template <class T>
  [[nodiscard]] static std::string Serialize(const T& value) {
    if constexpr (Serializable<T>) {
      return VexilJsonContext::Default().Serialize(value);
    } else {
      throw NotSupportedError("Type " + TypeName<T>() + " not registered in JSON context");
    }
  }

  // Serialize for values that hold secrets (VexilJsonContext::SerializeSecret).
  template <class T>
  [[nodiscard]] static std::string SerializeSecret(const T& value) {
    if constexpr (Serializable<T>) {
      return VexilJsonContext::Default().SerializeSecret(value);
    } else {
      throw NotSupportedError("Type " + TypeName<T>() + " not registered in JSON context");
    }
  }

  // The value read from a text, or none on any failure (empty or malformed text, a value of
  // the wrong shape, a type the context does not register). Never throws.
  template <class T>
  [[nodiscard]] static std::optional<T> Deserialize(std::string_view text) noexcept {
    if constexpr (Serializable<T>) {
      if (text.empty()) return std::nullopt;
      try {
        const auto& context = VexilJsonContext::Default();
        JsonValue node = ParseJson(text);
        if (node.is_null()) return std::nullopt;  // the text "null" reads as no value
        return context.FromNode<T>(node);
      } catch (...) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
};

}  // namespace vexil::json
