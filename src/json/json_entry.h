#pragma once
// The JSON entry: how every registered type is written and read.
//
// A type takes part in JSON only through a declared member table (VEXIL_JSON_RECORD) or a
// declared polymorphic family (VEXIL_JSON_FAMILY); nothing is discovered at run time.
//
// Writing: members in declaration order, compact, names by the camel-case rule unless a
// member names itself explicitly; members that hold no value (an empty optional, a null
// pointer, a JSON value that is null) are left out, while booleans, numbers and dates are
// always written.
//
// Reading: strict kinds (numbers only from JSON numbers, integers never from fractions, range
// checked; texts only from JSON strings), member names matched without regard to case with
// the last occurrence winning, undeclared members ignored, missing members keeping the
// declared default of the record. A family's object must lead with a "type" member whose value
// names one of its kinds exactly.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "json/date_time.h"
#include "json/guid.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/naming.h"
#include "json/nullable.h"

namespace vexil::json {

// ---------------------------------------------------------------------------------------------
// Declarations

template <class T, class M>
struct Field {
  std::string_view Declared;  // the member's declared name
  M T::*Ptr;
  std::string_view Explicit;  // a wire name set by hand, or empty for the naming rule
  using Owner = T;
  using Type = M;
};

template <class T, class M>
constexpr Field<T, M> MakeField(std::string_view declared, M T::*ptr, std::string_view explicitName = {}) {
  return {declared, ptr, explicitName};
}

// Specialised for each registered record: `Name` (the full type name) and `Fields`.
template <class T>
struct Record;

// Specialised for each polymorphic family base: `Name` and `Kinds`.
template <class Base>
struct Family;

template <class D>
struct Kind {
  std::string_view Discriminator;
  using Type = D;
};

template <class D>
constexpr Kind<D> MakeKind(std::string_view discriminator) {
  return {discriminator};
}

template <class T>
concept RegisteredRecord = requires { Record<T>::Fields; };

template <class T>
concept RegisteredFamily = requires { Family<T>::Kinds; };

template <class T>
using MapOf = nlohmann::ordered_map<std::string, T>;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <class V>
struct IsMap<nlohmann::ordered_map<std::string, V>> : std::true_type {};
template <class T>
struct IsOrderedMap : std::false_type {};
template <class V>
struct IsOrderedMap<nlohmann::ordered_map<std::string, V>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};

}  // namespace detail

// Every kind the entry can write and read.
template <class T>
struct IsSerializable {
  static constexpr bool value = [] {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, double> || std::is_same_v<T, std::string> || std::is_same_v<T, DateTime> ||
                  std::is_same_v<T, DateTimeOffset> || std::is_same_v<T, Guid> || std::is_same_v<T, JsonValue> ||
                  std::is_same_v<T, Text>) {
      return true;
    } else if constexpr (RegisteredRecord<T>) {
      return true;
    } else if constexpr (detail::IsOptional<T>::value || detail::IsVector<T>::value || detail::IsList<T>::value) {
      return IsSerializable<typename T::value_type>::value;
    } else if constexpr (detail::IsSharedPtr<T>::value) {
      using E = std::remove_const_t<typename T::element_type>;
      return RegisteredFamily<E> || RegisteredRecord<E> || (detail::IsVector<E>::value && IsSerializable<E>::value);
    } else if constexpr (detail::IsMap<T>::value) {
      return IsSerializable<typename T::mapped_type>::value;
    } else {
      return false;
    }
  }();
};

template <class T>
concept Serializable = IsSerializable<T>::value;

// The full name of a type as the compiler spells it ("vexil::bridge::OkResponse").
template <class T>
[[nodiscard]] std::string TypeName() {
  if constexpr (RegisteredRecord<T>) {
    return std::string(Record<T>::Name);
  } else if constexpr (RegisteredFamily<T>) {
    return std::string(Family<T>::Name);
  } else {
    std::string_view f = __PRETTY_FUNCTION__;
    const auto start = f.find("T = ") + 4;
    const auto end = f.find_first_of(";]", start);
    return std::string(f.substr(start, end - start));
  }
}

// ---------------------------------------------------------------------------------------------
// Member names, encoded once per type: `"name":` ready to append.

template <class T>
struct EncodedNames {
  static constexpr std::size_t Count = std::tuple_size_v<decltype(Record<T>::Fields)>;
  std::array<std::string, Count> Prefix;  // "\"name\":"
  std::array<std::string, Count> Name;    // name

  static const EncodedNames& Get() {
    static const EncodedNames names = [] {
      EncodedNames n;
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            ((n.Name[i] = f.Explicit.empty() ? CamelCase(f.Declared) : std::string(f.Explicit),
              n.Prefix[i] = EncodeString(n.Name[i]) + ':', ++i),
             ...);
          },
          Record<T>::Fields);
      return n;
    }();
    return names;
  }
};

// Calls f(index, field) for each declared member of a record, in declaration order.
template <class T, class F>
void ForEachField(F&& f) {
  std::size_t i = 0;
  std::apply([&](const auto&... field) { (f(i++, field), ...); }, Record<T>::Fields);
}

// Calls f(kind) for each registered kind of a family, in order, until f returns true; tells
// whether one did. `kind.Discriminator` is its "type" value, `Type` of its type its record.
template <class Base, class F>
bool FindKind(F&& f) {
  return std::apply([&](const auto&... k) { return (f(k) || ...); }, Family<Base>::Kinds);
}

// Calls f(discriminator, derived) for the registered kind that v is, and tells whether one was.
template <class Base, class F>
bool VisitKind(const Base& v, F&& f) {
  return FindKind<Base>([&](const auto& k) {
    using D = typename std::remove_cvref_t<decltype(k)>::Type;
    if (typeid(v) != typeid(D)) return false;
    f(k.Discriminator, static_cast<const D&>(v));
    return true;
  });
}

template <class T>
std::string DynamicTypeName(const T& v) {
  return vexil::detail::Demangle(typeid(v).name());
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
void Write(JsonWriter& w, const T& v);

// Whether a member holding this value is left out.
template <class T>
[[nodiscard]] constexpr bool HoldsNoValue(const T& v) noexcept {
  if constexpr (detail::IsOptional<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, JsonValue>) {
      return !v.has_value() || v->is_null();
    } else {
      return !v.has_value();
    }
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Text> || detail::IsList<T>::value) {
    return v.IsNull();
  } else {
    return false;
  }
}

template <class T>
void WriteMembers(JsonWriter& w, const T& v, bool first) {
  const auto& names = EncodedNames<T>::Get();
  ForEachField<T>([&](std::size_t i, const auto& f) {
    const auto& member = v.*(f.Ptr);
    if (HoldsNoValue(member)) return;
    if (!first) w.Raw(',');
    first = false;
    w.Raw(names.Prefix[i]);
    Write(w, member);
  });
}

template <class Base>
void WriteFamily(JsonWriter& w, const Base& v) {
  const bool written = VisitKind(v, [&](std::string_view discriminator, const auto& derived) {
    w.Raw("{\"type\":");
    w.String(discriminator);
    WriteMembers(w, derived, false);
    w.Raw('}');
  });
  if (!written) {
    throw NotSupportedError("The kind " + DynamicTypeName(v) + " is not registered in the family " +
                            TypeName<Base>() + ".");
  }
}

template <class T>
void Write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Text>) {
    if (v.IsNull()) {
      w.Null();
    } else {
      w.String(v);
    }
  } else if constexpr (detail::IsList<T>::value) {
    if (v.IsNull()) {
      w.Null();
    } else {
      Write(w, static_cast<const std::vector<typename T::value_type>&>(v));
    }
  } else if constexpr (std::is_same_v<T, DateTime> || std::is_same_v<T, DateTimeOffset> ||
                       std::is_same_v<T, Guid>) {
    w.String(v.ToString());
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    w.Value(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    if (!v) {
      w.Null();
    } else if constexpr (RegisteredFamily<std::remove_const_t<typename T::element_type>>) {
      WriteFamily(w, *v);
    } else {
      Write(w, *v);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.Raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Raw(',');
      first = false;
      Write(w, e);
    }
    w.Raw(']');
  } else if constexpr (detail::IsMap<T>::value) {
    w.Raw('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) w.Raw(',');
      first = false;
      w.String(key);
      w.Raw(':');
      Write(w, value);
    }
    w.Raw('}');
  } else if constexpr (RegisteredRecord<T>) {
    w.Raw('{');
    WriteMembers(w, v, true);
    w.Raw('}');
  } else {
    static_assert(sizeof(T) == 0, "type is not registered with the JSON entry");
  }
}

// ---------------------------------------------------------------------------------------------
// Conversion to a JSON tree (the same rules as writing)

template <class T>
[[nodiscard]] JsonValue ToNode(const T& v);

template <class T>
void MembersToNode(JsonValue& obj, const T& v) {
  const auto& names = EncodedNames<T>::Get();
  ForEachField<T>([&](std::size_t i, const auto& f) {
    const auto& member = v.*(f.Ptr);
    if (!HoldsNoValue(member)) obj.emplace(names.Name[i], ToNode(member));
  });
}

template <class T>
JsonValue ToNode(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, std::string>) {
    return JsonValue(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(v)) throw JsonError("A non-finite number cannot be written as JSON.");
    return JsonValue(v);
  } else if constexpr (std::is_same_v<T, DateTime> || std::is_same_v<T, DateTimeOffset> ||
                       std::is_same_v<T, Guid>) {
    return JsonValue(v.ToString());
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v;
  } else if constexpr (std::is_same_v<T, Text>) {
    return v.IsNull() ? JsonValue(nullptr) : JsonValue(static_cast<const std::string&>(v));
  } else if constexpr (detail::IsList<T>::value) {
    return v.IsNull() ? JsonValue(nullptr) : ToNode(static_cast<const std::vector<typename T::value_type>&>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? ToNode(*v) : JsonValue(nullptr);
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    using E = std::remove_const_t<typename T::element_type>;
    if (!v) return JsonValue(nullptr);
    if constexpr (RegisteredFamily<E>) {
      JsonValue obj = JsonValue::object();
      const bool done = VisitKind(*v, [&](std::string_view discriminator, const auto& derived) {
        obj.emplace("type", std::string(discriminator));
        MembersToNode(obj, derived);
      });
      if (!done) {
        throw NotSupportedError("The kind " + DynamicTypeName(*v) + " is not registered in the family " +
                                TypeName<E>() + ".");
      }
      return obj;
    } else {
      return ToNode(*v);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    JsonValue arr = JsonValue::array();
    for (const auto& e : v) arr.push_back(ToNode(e));
    return arr;
  } else if constexpr (detail::IsMap<T>::value) {
    // A map's names are distinct, so each is appended without the tree's search for it.
    JsonValue obj = JsonValue::object();
    auto& members = static_cast<JsonValue::object_t::Container&>(obj.get_ref<JsonValue::object_t&>());
    members.reserve(v.size());
    for (const auto& [key, value] : v) members.emplace_back(key, ToNode(value));
    return obj;
  } else if constexpr (RegisteredRecord<T>) {
    JsonValue obj = JsonValue::object();
    MembersToNode(obj, v);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type is not registered with the JSON entry");
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

// Where in the document a value is, for failure texts ("$.payload.items[2].id").
struct ReadPath {
  const ReadPath* Parent = nullptr;
  std::string_view Member;  // member name, or empty for an array element
  std::size_t Index = 0;

  [[nodiscard]] std::string ToString() const {
    std::string tail;
    for (const ReadPath* p = this; p && p->Parent; p = p->Parent) {
      tail.insert(0, p->Member.empty() ? "[" + std::to_string(p->Index) + "]" : "." + std::string(p->Member));
    }
    return "$" + tail;
  }
};

[[noreturn]] inline void FailRead(const ReadPath& path, std::string_view expected) {
  throw JsonError("The JSON value could not be read as " + std::string(expected) + ". Path: " + path.ToString() + ".");
}

template <class T>
void Read(const JsonValue& j, T& out, const ReadPath& path);

template <class T>
void ReadMembers(const JsonValue& obj, T& out, const ReadPath& path, bool skipFirst) {
  const auto& names = EncodedNames<T>::Get();
  auto it = obj.begin();
  if (skipFirst && it != obj.end()) ++it;
  for (; it != obj.end(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    ForEachField<T>([&](std::size_t i, const auto& f) {
      if (matched || !EqualsIgnoreCase(key, names.Name[i])) return;
      matched = true;
      auto& member = out.*(f.Ptr);
      // Nested records start from their declared defaults, as construction would.
      std::remove_cvref_t<decltype(member)> fresh{};
      Read(it.value(), fresh, ReadPath{&path, key});
      member = std::move(fresh);
    });
  }
}

template <class Base>
std::shared_ptr<const Base> ReadFamily(const JsonValue& j, const ReadPath& path) {
  if (!j.is_object()) FailRead(path, "an object of the family " + TypeName<Base>());
  auto first = j.begin();
  if (first == j.end() || first.key() != "type") {
    throw JsonError("The object of the family " + TypeName<Base>() +
                    " must start with its \"type\" member. Path: " + path.ToString() + ".");
  }
  if (!first.value().is_string()) FailRead(path, "a text discriminator \"type\"");
  const auto& disc = first.value().template get_ref<const std::string&>();
  std::shared_ptr<const Base> result;
  FindKind<Base>([&](const auto& k) {
    using D = typename std::remove_cvref_t<decltype(k)>::Type;
    if (disc != k.Discriminator) return false;
    auto d = std::make_shared<D>();
    ReadMembers(j, *d, path, true);
    result = std::move(d);
    return true;
  });
  if (!result) {
    throw JsonError("The discriminator \"" + disc + "\" names no kind of " + TypeName<Base>() +
                    ". Path: " + path.ToString() + ".");
  }
  return result;
}

template <class I>
void ReadInteger(const JsonValue& j, I& out, const ReadPath& path, std::string_view what) {
  const auto v = NumberAsInt64(j);  // never from a fraction or an exponent
  if (!v || *v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) FailRead(path, what);
  out = static_cast<I>(*v);
}

template <class T>
void Read(const JsonValue& j, T& out, const ReadPath& path) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) FailRead(path, "a boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    ReadInteger(j, out, path, "a 32-bit integer");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    ReadInteger(j, out, path, "a 64-bit integer");
  } else if constexpr (std::is_same_v<T, double>) {
    const auto v = NumberAsDouble(j);
    if (!v) FailRead(path, "a number");
    if (!std::isfinite(*v)) FailRead(path, "a finite number");
    out = *v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) {
      out.clear();
    } else if (j.is_string()) {
      out = j.get_ref<const std::string&>();
    } else {
      FailRead(path, "a text");
    }
  } else if constexpr (std::is_same_v<T, Text>) {
    if (j.is_null()) {
      out = Text();
    } else if (j.is_string()) {
      out = j.get_ref<const std::string&>();
    } else {
      FailRead(path, "a text");
    }
  } else if constexpr (detail::IsList<T>::value) {
    if (j.is_null()) {
      out = T();
    } else {
      std::vector<typename T::value_type> items;
      Read(j, items, path);
      out = std::move(items);
    }
  } else if constexpr (std::is_same_v<T, DateTime> || std::is_same_v<T, DateTimeOffset> ||
                       std::is_same_v<T, Guid>) {
    if (!j.is_string()) FailRead(path, std::is_same_v<T, Guid> ? "an identifier" : "a date and time");
    auto parsed = T::Parse(j.get_ref<const std::string&>());
    if (!parsed) FailRead(path, std::is_same_v<T, Guid> ? "an identifier" : "a date and time");
    out = *parsed;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::optional<JsonValue>>) {
    out = j;  // a JSON null is a value here: it differs from an absent member
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      Read(j, inner, path);
      out = std::move(inner);
    }
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    using E = std::remove_const_t<typename T::element_type>;
    if (j.is_null()) {
      out = nullptr;
    } else if constexpr (RegisteredFamily<E>) {
      out = ReadFamily<E>(j, path);
    } else {
      auto p = std::make_shared<E>();
      Read(j, *p, path);
      out = std::move(p);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    if (j.is_null()) return;
    if (!j.is_array()) FailRead(path, "an array");
    out.reserve(j.size());
    std::size_t index = 0;
    for (const auto& e : j) {
      ReadPath child{&path, {}, index++};
      typename T::value_type item{};
      Read(e, item, child);
      out.push_back(std::move(item));
    }
  } else if constexpr (detail::IsMap<T>::value) {
    out.clear();
    if (j.is_null()) return;
    if (!j.is_object()) FailRead(path, "an object");
    // A tree's member names are distinct (the parser keeps the last of a repeated one), so an
    // ordered map takes each name at its end without searching itself for it.
    if constexpr (detail::IsOrderedMap<T>::value) out.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
      ReadPath child{&path, it.key()};
      typename T::mapped_type value{};
      Read(it.value(), value, child);
      if constexpr (detail::IsOrderedMap<T>::value) {
        out.T::Container::emplace_back(it.key(), std::move(value));
      } else {
        out.emplace_hint(out.end(), it.key(), std::move(value));
      }
    }
  } else if constexpr (RegisteredRecord<T>) {
    if (j.is_null()) return;  // keeps the declared defaults
    if (!j.is_object()) FailRead(path, "an object of " + TypeName<T>());
    ReadMembers(j, out, path, false);
  } else {
    static_assert(sizeof(T) == 0, "type is not registered with the JSON entry");
  }
}

// ---------------------------------------------------------------------------------------------
// Leaving out bad items

// An element of an outside list that was left out because it did not read.
struct DroppedItem {
  std::size_t Index = 0;  // its place in the list as it arrived
  std::string Id;         // its "id" member as written, or empty
  std::string Reason;
};

// The value of an object's member whose name matches `name` ignoring case (the last such, as
// records read), or null.
[[nodiscard]] inline JsonValue* FindMember(JsonValue& object, std::string_view name) noexcept {
  if (!object.is_object()) return nullptr;
  JsonValue* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) found = &it.value();
  }
  return found;
}

// Erases from an array every element that does not read as T, so that one bad item of an
// outside list does not spoil the rest, and gives them back. With `dropNull`, a null element
// (or any non-object for a record) is left out too. Anything but an array is left alone.
template <class T>
std::vector<DroppedItem> DropUnreadable(JsonValue& list, bool dropNull) {
  std::vector<DroppedItem> dropped;
  if (!list.is_array()) return dropped;
  auto& items = list.get_ref<JsonValue::array_t&>();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<std::string> reason;
    if (dropNull && (items[i].is_null() || (RegisteredRecord<T> && !items[i].is_object()))) {
      reason = items[i].is_null() ? "an empty entry" : "not an object";
    } else {
      try {
        T probe{};
        Read(items[i], probe, ReadPath{});
      } catch (const std::exception& e) {
        reason = e.what();
      }
    }
    if (!reason) {
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
      continue;
    }
    DroppedItem item{i, {}, std::move(*reason)};
    if (auto* id = FindMember(items[i], "id"); id && !id->is_null()) {
      item.Id = id->is_string() ? id->get_ref<const std::string&>() : id->dump();
      // Only enough to find it by: an id is no place for a large text.
      if (item.Id.size() > 80) item.Id.resize(80);
    }
    dropped.push_back(std::move(item));
  }
  items.resize(kept);
  return dropped;
}

// The same for one member of an object: a member that does not read as T is set to null.
template <class T>
std::optional<DroppedItem> DropUnreadableMember(JsonValue& object, std::string_view name) {
  JsonValue* member = FindMember(object, name);
  if (!member || member->is_null()) return std::nullopt;
  try {
    T probe{};
    Read(*member, probe, ReadPath{});
    return std::nullopt;
  } catch (const std::exception& e) {
    *member = nullptr;
    return DroppedItem{0, std::string(name), e.what()};
  }
}

// One line for a log: "<what> left out: [index] id: reason; ...".
[[nodiscard]] inline std::string DescribeDropped(std::string_view what, const std::vector<DroppedItem>& dropped) {
  std::string text = std::string(what) + " left out:";
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    text += i ? "; [" : " [";
    text += std::to_string(dropped[i].Index) + "] ";
    if (!dropped[i].Id.empty()) text += "\"" + dropped[i].Id + "\" ";
    text += dropped[i].Reason;
  }
  return text;
}

}  // namespace vexil::json

// Declares the member table of a record, at global scope after the record, and defines the
// record's ToString() (which it must declare) from that table:
//   VEXIL_JSON_RECORD(vexil::bridge::OkResponse, VEXIL_FIELD(Ok), VEXIL_FIELD(Error))
// VEXIL_FIELD_AS(WiFi, "wifi") gives a member its wire name by hand.
#define VEXIL_JSON_RECORD(Type_, ...)                                    \
  template <>                                                            \
  struct vexil::json::Record<Type_> {                                    \
    using T = Type_;                                                     \
    static constexpr std::string_view Name = #Type_;                     \
    static constexpr auto Fields = std::make_tuple(__VA_ARGS__);         \
  };                                                                     \
  inline std::string Type_::ToString() const { return ::vexil::json::RecordText(*this); }

#define VEXIL_FIELD(member) ::vexil::json::MakeField(#member, &T::member)
#define VEXIL_FIELD_AS(member, wireName) ::vexil::json::MakeField(#member, &T::member, wireName)

// Declares a polymorphic family: its base and its kinds with their "type" values.
//   VEXIL_JSON_FAMILY(vexil::tweaks::StateCheck, VEXIL_KIND(vexil::tweaks::RegistryValueCheck, "registryValue"), ...)
#define VEXIL_JSON_FAMILY(Base_, ...)                                    \
  template <>                                                            \
  struct vexil::json::Family<Base_> {                                    \
    static constexpr std::string_view Name = #Base_;                     \
    static constexpr auto Kinds = std::make_tuple(__VA_ARGS__);          \
  };

#define VEXIL_KIND(Derived_, discriminator) ::vexil::json::MakeKind<Derived_>(discriminator)

#include "json/record_text.h"
