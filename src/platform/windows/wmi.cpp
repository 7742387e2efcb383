// WMI through COM: IWbemLocator into the namespace, one query per call, in an apartment
// entered for that call. The machine root's overrides answer before the service (common/wmi.cpp).
#include "platform/wmi.h"
#include "platform/windows/win32.h"

#define _WIN32_DCOM
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <algorithm>
#include <mutex>

#include "platform/common/wmi_system.h"
#include "platform/windows/com.h"
#include "platform/machine_root.h"

namespace vexil::platform::wmi {
namespace fs = std::filesystem;

namespace {

bool IsValidUtf8(std::string_view text) {
  return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

using win32::ComPtr;

std::string HrText(HRESULT hr) { return win32::ErrorMessage(static_cast<DWORD>(hr)); }

// COM for one query: the calling thread joins the multi-threaded apartment for the call only
// and leaves it after, so a thread that shows a window later can still be single-threaded. A
// thread already in an apartment (the window's own) is queried in it.
class ComForCall {
public:
  ComForCall() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    entered_ = SUCCEEDED(hr);
    ok_ = entered_ || hr == RPC_E_CHANGED_MODE;
    if (!ok_) return;
    // Once for the process; set already by someone else is fine.
    static std::once_flag security;
    std::call_once(security, [] {
      ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                             nullptr, EOAC_NONE, nullptr);
    });
  }
  ComForCall(const ComForCall&) = delete;
  ComForCall& operator=(const ComForCall&) = delete;
  ~ComForCall() {
    if (entered_) ::CoUninitialize();
  }
  [[nodiscard]] bool ok() const noexcept { return ok_; }

private:
  bool entered_ = false;
  bool ok_ = false;
};

WmiResult<IWbemServices*> ConnectServices(std::string_view ns) {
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

WmiResult<std::vector<Properties>> QueryInApartment(const ParsedQuery& query, std::string_view wql) {
  auto connected = ConnectServices(kCimV2Namespace);
  if (!connected.ok()) return {std::nullopt, connected.Error};
  auto services = ComPtr<IWbemServices>::Adopt(*connected.Value);
  // An unknown class or property is an error of the query, not an empty answer: the class's
  // own definition tells.
  {
    ComPtr<IWbemClassObject> definition;
    BSTR className = ::SysAllocString(win32::Wide(query.ClassName).c_str());
    const HRESULT found = services->GetObject(className, 0, nullptr, definition.out(), nullptr);
    ::SysFreeString(className);
    if (FAILED(found) || !definition) return {std::nullopt, "Invalid class"};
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

WmiResult<std::vector<Properties>> QuerySystem(const ParsedQuery& query, std::string_view wql) {
  const ComForCall com;
  if (!com.ok()) return {std::nullopt, "COM could not be started"};
  // Every COM object of the query is released inside, before the apartment is left.
  return QueryInApartment(query, wql);
}

std::optional<std::string> ValueText(std::string_view text) {
  if (!IsValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

std::string FileNameText(const fs::path& file) { return win32::PathText(file); }

fs::path OverrideFile(std::string_view className) { return MachineRoot() / L"wmi" / win32::PathFrom(className); }

// The classes come from the WMI service here; there is no file tree to move.
void SetSystemRootForTesting(const fs::path&) {}

}  // namespace vexil::platform::wmi
