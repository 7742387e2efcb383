#pragma once
// Exception types of the system and their stable short names.
//
// Reports and error replies name an exception by a short type name. Our own exceptions carry
// a fixed name; library and standard exceptions fall back to their demangled class name
// without namespace, which is stable for a given build of the library.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace vexil {

// Base of every exception the system throws on purpose.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  // A short name, fixed per class, used in reports and error replies.
  [[nodiscard]] virtual const char* TypeName() const noexcept { return "Error"; }
};

#define VEXIL_DECLARE_ERROR(Name, Base)                                              \
  class Name : public Base {                                                         \
  public:                                                                            \
    using Base::Base;                                                                \
    [[nodiscard]] const char* TypeName() const noexcept override { return #Name; }   \
  }

// A caller handed a value that the operation cannot take.
VEXIL_DECLARE_ERROR(ArgumentError, Error);
// The operation is not valid in the current state.
VEXIL_DECLARE_ERROR(InvalidOperationError, Error);
// The operation is not supported for this type or value.
VEXIL_DECLARE_ERROR(NotSupportedError, Error);
// The operation was cancelled; cancellations are never reported.
VEXIL_DECLARE_ERROR(OperationCanceledError, Error);

namespace detail {
inline std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                             std::free);
  std::string name = (status == 0 && out) ? out.get() : mangled;
  // Drop template arguments, then the namespace.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}
}  // namespace detail

// The short type name of an exception: ours by their fixed name, others demangled.
[[nodiscard]] inline std::string ExceptionTypeName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return own->TypeName();
  return detail::Demangle(typeid(e).name());
}

// Type name and message of whatever an exception_ptr holds.
struct ExceptionInfo {
  std::string TypeName;
  std::string Message;
};

[[nodiscard]] inline ExceptionInfo DescribeException(const std::exception_ptr& ep) noexcept {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    try {
      return {ExceptionTypeName(e), e.what()};
    } catch (...) {
      return {"Exception", ""};
    }
  } catch (...) {
    return {"UnknownException", "An exception of unknown type was thrown."};
  }
  return {"Exception", ""};
}

}  // namespace vexil
