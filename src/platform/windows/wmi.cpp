// WMI through COM: IWbemLocator into the namespace, one query per call on the connecting
// thread's apartment. The machine root's overrides ("wmi/<class>", "wmi/unavailable") answer
// before the service, as on every platform.
#include "platform/wmi.h"
#include "platform/windows/win32.h"

#define _WIN32_DCOM
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/machine_root.h"

namespace vexil::platform::wmi {
namespace fs = std::filesystem;

namespace {

using Properties = std::vector<std::pair<std::string, std::optional<std::string>>>;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool IsValidUtf8(std::string_view text) {
  return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

std::optional<std::string> Clean(std::string_view text) {
  if (!IsValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

struct ParsedQuery {
  std::vector<std::string> Properties;  // empty for "*"
  std::string ClassName;
};

std::optional<ParsedQuery> ParseQuery(std::string_view wql) {
  wql = Trim(wql);
  if (wql.size() < 7 || !EqualsNoCase(wql.substr(0, 7), "SELECT ")) return std::nullopt;
  std::string lower(wql);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto from = lower.find(" from ");
  if (from == std::string::npos || from < 7) return std::nullopt;
  ParsedQuery q;
  q.ClassName = std::string(Trim(wql.substr(from + 6)));
  if (!IsName(q.ClassName)) return std::nullopt;
  const std::string_view list = Trim(wql.substr(7, from - 7));
  if (list == "*") return q;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto piece = Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!IsName(piece)) return std::nullopt;
    q.Properties.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return q;
}

std::optional<std::vector<Properties>> ReadOverride(std::string_view className) {
  const auto dir = MachineRoot() / L"wmi";
  std::optional<fs::path> file;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(win32::PathText(it->path().filename()), className)) file = it->path();
  }
  if (!file) return std::nullopt;
  auto text = ReadFile(*file);
  if (!text) return std::nullopt;
  std::vector<Properties> instances;
  Properties current;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!current.empty()) instances.push_back(std::move(current));
      current.clear();
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    current.emplace_back(std::string(Trim(std::string_view(line).substr(0, eq))),
                         Clean(std::string_view(line).substr(eq + 1)));
  }
  if (!current.empty()) instances.push_back(std::move(current));
  return instances;
}

std::optional<std::string> Unavailable() {
  const auto file = MachineRoot() / L"wmi" / L"unavailable";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string message(Trim(ReadFile(file).value_or("")));
  if (const auto nl = message.find('\n'); nl != std::string::npos) message = std::string(Trim(message.substr(0, nl)));
  return message.empty() ? std::string("The RPC server is unavailable.") : message;
}

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::string HrText(HRESULT hr) { return win32::ErrorMessage(static_cast<DWORD>(hr)); }

// The thread's COM apartment, entered once per thread and kept for its lifetime.
bool EnterCom() {
  thread_local const bool ok = [] {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return false;
    // Already set for this process by someone else: that is fine.
    ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                           nullptr, EOAC_NONE, nullptr);
    return true;
  }();
  return ok;
}

WmiResult<IWbemServices*> ConnectServices(std::string_view ns) {
  if (!EnterCom()) return {std::nullopt, "COM could not be started"};
  ComPtr<IWbemLocator> locator;
  HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return {std::nullopt, HrText(hr)};
  BSTR name = ::SysAllocString(win32::Wide(ns).c_str());
  IWbemServices* services = nullptr;
  hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  ::SysFreeString(name);
  if (FAILED(hr)) return {std::nullopt, HrText(hr)};
  ::CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  return {services, {}};
}

std::optional<std::string> TextOf(VARIANT& v) {
  switch (v.vt) {
    case VT_NULL:
    case VT_EMPTY: return std::nullopt;
    case VT_BSTR: return v.bstrVal ? win32::Utf8(std::wstring_view(v.bstrVal, ::SysStringLen(v.bstrVal))) : "";
    case VT_BOOL: return v.boolVal ? "True" : "False";
    case VT_I1: return std::to_string(v.cVal);
    case VT_UI1: return std::to_string(v.bVal);
    case VT_I2: return std::to_string(v.iVal);
    case VT_UI2: return std::to_string(v.uiVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_UI4: return std::to_string(v.ulVal);
    case VT_I8: return std::to_string(v.llVal);
    case VT_UI8: return std::to_string(v.ullVal);
    default: {
      VARIANT text;
      ::VariantInit(&text);
      std::optional<std::string> out;
      if (SUCCEEDED(::VariantChangeType(&text, &v, 0, VT_BSTR)) && text.bstrVal)
        out = win32::Utf8(std::wstring_view(text.bstrVal, ::SysStringLen(text.bstrVal)));
      ::VariantClear(&text);
      return out;
    }
  }
}

WmiResult<std::vector<Properties>> QueryService(const ParsedQuery& query, std::string_view wql) {
  auto connected = ConnectServices(kCimV2Namespace);
  if (!connected.ok()) return {std::nullopt, connected.Error};
  ComPtr<IWbemServices> services;
  services.p = *connected.Value;
  // An unknown class or property is an error of the query, not an empty answer: the class's
  // own definition tells.
  {
    ComPtr<IWbemClassObject> definition;
    BSTR className = ::SysAllocString(win32::Wide(query.ClassName).c_str());
    const HRESULT found = services->GetObject(className, 0, nullptr, definition.out(), nullptr);
    ::SysFreeString(className);
    if (FAILED(found) || !definition.p) return {std::nullopt, "Invalid class"};
    for (const auto& name : query.Properties) {
      VARIANT v;
      ::VariantInit(&v);
      const HRESULT has = definition->Get(win32::Wide(name).c_str(), 0, &v, nullptr, nullptr);
      ::VariantClear(&v);
      if (FAILED(has)) return {std::nullopt, "Invalid query"};
    }
  }
  BSTR language = ::SysAllocString(L"WQL");
  BSTR text = ::SysAllocString(win32::Wide(wql).c_str());
  ComPtr<IEnumWbemClassObject> rows;
  const HRESULT hr = services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                         nullptr, rows.out());
  ::SysFreeString(language);
  ::SysFreeString(text);
  if (FAILED(hr)) return {std::nullopt, HrText(hr)};
  std::vector<Properties> out;
  for (;;) {
    ComPtr<IWbemClassObject> row;
    ULONG got = 0;
    const HRESULT next = rows->Next(WBEM_INFINITE, 1, row.out(), &got);
    if (FAILED(next)) return {std::nullopt, HrText(next)};
    if (got == 0) break;
    Properties props;
    std::vector<std::string> names = query.Properties;
    if (names.empty()) {
      SAFEARRAY* list = nullptr;
      if (SUCCEEDED(row->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &list)) && list) {
        LONG lo = 0, hi = -1;
        ::SafeArrayGetLBound(list, 1, &lo);
        ::SafeArrayGetUBound(list, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
          BSTR n = nullptr;
          if (SUCCEEDED(::SafeArrayGetElement(list, &i, &n)) && n) {
            names.push_back(win32::Utf8(std::wstring_view(n, ::SysStringLen(n))));
            ::SysFreeString(n);
          }
        }
        ::SafeArrayDestroy(list);
      }
    }
    for (const auto& name : names) {
      VARIANT v;
      ::VariantInit(&v);
      std::optional<std::string> value;
      if (SUCCEEDED(row->Get(win32::Wide(name).c_str(), 0, &v, nullptr, nullptr))) value = TextOf(v);
      ::VariantClear(&v);
      props.emplace_back(name, std::move(value));
    }
    out.push_back(std::move(props));
  }
  return {std::move(out), {}};
}

}  // namespace

std::optional<std::string> WmiObject::Get(std::string_view property) const {
  for (const auto& [name, value] : properties_) {
    if (EqualsNoCase(name, property)) return value;
  }
  return std::nullopt;
}

WmiResult<WmiConnection> WmiConnection::Connect(std::string_view ns) noexcept {
  try {
    if (auto failure = Unavailable()) return {std::nullopt, *failure};
    if (!EqualsNoCase(ns, kCimV2Namespace) && !EqualsNoCase(ns, "root\\cimv2"))
      return {std::nullopt, "Invalid namespace"};
    return {WmiConnection(), {}};
  } catch (...) {
    return {std::nullopt, "Generic failure"};
  }
}

WmiResult<std::vector<WmiObject>> WmiConnection::Query(std::string_view wql) const noexcept {
  try {
    if (auto failure = Unavailable()) return {std::nullopt, *failure};
    auto query = ParseQuery(wql);
    if (!query) return {std::nullopt, "Invalid query"};
    std::vector<Properties> instances;
    if (auto overridden = ReadOverride(query->ClassName)) {
      instances = std::move(*overridden);
    } else {
      auto answered = QueryService(*query, wql);
      if (!answered.ok()) return {std::nullopt, answered.Error};
      instances = std::move(*answered.Value);
    }
    std::vector<WmiObject> out;
    for (auto& instance : instances) {
      if (query->Properties.empty()) {
        out.emplace_back(std::move(instance));
        continue;
      }
      Properties selected;
      for (const auto& p : query->Properties) {
        std::optional<std::string> value;
        for (const auto& [name, v] : instance) {
          if (EqualsNoCase(name, p)) value = v;
        }
        selected.emplace_back(p, std::move(value));
      }
      out.emplace_back(std::move(selected));
    }
    return {std::move(out), {}};
  } catch (...) {
    return {std::nullopt, "Generic failure"};
  }
}

fs::path OverrideFile(std::string_view className) { return MachineRoot() / L"wmi" / win32::PathFrom(className); }

// The classes come from the WMI service here; there is no file tree to move.
void SetSystemRootForTesting(const fs::path&) {}

}  // namespace vexil::platform::wmi
