// A stand-in for the web view's loader, built as WebView2Loader.dll for the window tests under
// Wine, where no web-view runtime exists. It answers the loader's environment creation with an
// environment, controller and web view of its own that show no page: they record what the
// host asks of them (navigations, scripts, settings, messages, filters) and let the test play
// the page (messages from the main frame or from a sub-frame, navigations, new windows,
// resource loads, a renderer that ends) through the functions exported at the end.
//
// The objects are laid out as the interfaces' C form: a table pointer first. Only the slots the
// host can use are filled; every other slot answers E_NOTIMPL and is logged with its number, so
// that a host asking for more shows up in the log rather than as a crash.
//
// Everything the "browser" raises is raised on the thread that created the environment, through
// a message-only window of that thread, as the real runtime does. The test's functions may be
// called from any thread: they run their step on that thread and wait for it.
//
// The environment's start (browser folder, user data, arguments, channels) is recorded as the
// runtime would take it: a WEBVIEW2_* variable of the process overrides what the loader was
// given, as the runtime's own does.
//
// Settings read from the environment:
//   VEXIL_STAND_IN_WEBVIEW_FAIL  "loader": environment creation fails at once, as the real
//                                loader does without a runtime; "environment": its completion
//                                reports a failure; "controller": the controller's does.
//   VEXIL_STAND_IN_WEBVIEW_LOG   a file to which every record is appended as a line.
//   VEXIL_STAND_IN_WEBVIEW_PAGE  a file of page messages to send once the document has loaded,
//                                one a line: "<text>\t<message>" waits until the host has posted
//                                a message holding <text> (nothing before the tab: at once).
//   VEXIL_STAND_IN_WEBVIEW_PREVIEW "never": the page's picture never comes.
#define CINTERFACE
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objidl.h>

#include "WebView2.h"

#include "util/quoted_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Texts

std::string Utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// A text handed to the caller, who frees it with CoTaskMemFree as the interfaces say.
HRESULT Give(const std::string& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  const auto wide = Wide(text);
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  *out = copy;
  return S_OK;
}

std::string Env(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 1024);
  return n > 0 && n < 1024 ? Utf8(buffer) : std::string();
}

// One line of the log: line breaks inside a record are written as \n.
std::string OneLine(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The objects' common part

using Slot = void*;
constexpr std::size_t kMaxSlots = 160;

struct Object;
void LogLine(const std::string& line);

template <std::size_t N>
HRESULT STDMETHODCALLTYPE Unimplemented(Object* self);

struct Object {
  const void* lpVtbl = nullptr;  // first, as the interfaces' C form has it
  std::atomic<ULONG> refs{1};
  const char* kind = "";
  std::vector<const IID*> iids;  // the interfaces this object answers for
  std::function<void()> destroy;  // frees the concrete object
};

HRESULT STDMETHODCALLTYPE QueryInterfaceOf(Object* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown)) {
    *out = self;
  } else {
    for (const auto* iid : self->iids)
      if (IsEqualIID(riid, *iid)) *out = self;
  }
  if (!*out) return E_NOINTERFACE;
  self->refs.fetch_add(1);
  return S_OK;
}

ULONG STDMETHODCALLTYPE AddRefOf(Object* self) { return self->refs.fetch_add(1) + 1; }

ULONG STDMETHODCALLTYPE ReleaseOf(Object* self) {
  const ULONG left = self->refs.fetch_sub(1) - 1;
  if (left == 0) self->destroy();
  return left;
}

// The table of one interface: every slot first answers E_NOTIMPL with its number logged.
template <class Vtbl>
struct Table {
  static_assert(sizeof(Vtbl) / sizeof(Slot) <= kMaxSlots);
  Vtbl v{};
  template <std::size_t... I>
  void FillUnimplemented(std::index_sequence<I...>) {
    auto* slots = reinterpret_cast<Slot*>(&v);
    ((slots[I] = reinterpret_cast<Slot>(&Unimplemented<I>)), ...);
  }
  Table() {
    FillUnimplemented(std::make_index_sequence<sizeof(Vtbl) / sizeof(Slot)>());
    auto* slots = reinterpret_cast<Slot*>(&v);
    slots[0] = reinterpret_cast<Slot>(&QueryInterfaceOf);
    slots[1] = reinterpret_cast<Slot>(&AddRefOf);
    slots[2] = reinterpret_cast<Slot>(&ReleaseOf);
  }
};

bool OnBrowserThread();
void WrongThread(const Object* self);

// A slot's function behind a check of the calling thread: the runtime's objects answer
// RPC_E_WRONG_THREAD to any call but from the thread that made them (their reference counts
// excepted), and the stand-in notes each such call as a fault of the host.
template <auto Fn>
struct Guarded;
template <class... A, HRESULT(STDMETHODCALLTYPE* Fn)(A...)>
struct Guarded<Fn> {
  static HRESULT STDMETHODCALLTYPE Call(A... args) {
    if (!OnBrowserThread()) {
      const Object* self = nullptr;
      if constexpr (sizeof...(A) > 0) {
        using First = std::tuple_element_t<0, std::tuple<A...>>;
        if constexpr (std::is_pointer_v<First> && std::is_base_of_v<Object, std::remove_pointer_t<First>>)
          self = std::get<0>(std::forward_as_tuple(args...));
      }
      WrongThread(self);
      return RPC_E_WRONG_THREAD;
    }
    return Fn(args...);
  }
};

template <auto Fn, class F>
void Set(F& slot) {
  slot = reinterpret_cast<F>(reinterpret_cast<Slot>(&Guarded<Fn>::Call));
}

template <class T>
T* Self(void* p) {
  return static_cast<T*>(static_cast<Object*>(p));
}

template <class T, class... A>
T* Make(A&&... args) {
  auto* object = new T(std::forward<A>(args)...);
  object->destroy = [object] { delete object; };
  return object;
}

void AddRefAny(void* p) {
  if (p) static_cast<IUnknown*>(p)->lpVtbl->AddRef(static_cast<IUnknown*>(p));
}
void ReleaseAny(void* p) {
  if (p) static_cast<IUnknown*>(p)->lpVtbl->Release(static_cast<IUnknown*>(p));
}

// While one of the host's handlers runs: the runtime supports no message loop run inside it
// (a box, a dialog, the system's size loop). A message posted as the handler is called tells:
// dispatched before the handler has returned, a loop ran inside it.
class InHandler {
public:
  explicit InHandler(const char* what);
  ~InHandler();
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;
};

// Every completion and event handler of the interfaces has Invoke(this, a, b) in slot 3.
HRESULT InvokeHandler(const char* what, void* handler, void* a, void* b) {
  auto** table = *static_cast<void***>(handler);
  auto invoke = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*)>(table[3]);
  InHandler inside(what);
  return invoke(handler, a, b);
}
HRESULT InvokeHandler(const char* what, void* handler, HRESULT code, void* b) {
  auto** table = *static_cast<void***>(handler);
  auto invoke = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT, void*)>(table[3]);
  InHandler inside(what);
  return invoke(handler, code, b);
}

// ---------------------------------------------------------------------------------------------
// The browser's state: one per environment, replaced by the next environment's creation

enum class Event {
  NavigationStarting, ContentLoading, SourceChanged, HistoryChanged, NavigationCompleted,
  FrameNavigationStarting, FrameNavigationCompleted, ScriptDialogOpening, PermissionRequested,
  ProcessFailed, WebMessageReceived, NewWindowRequested, DocumentTitleChanged,
  ContainsFullScreenElementChanged, WebResourceRequested, WindowCloseRequested,
  WebResourceResponseReceived, DOMContentLoaded, FrameCreated, DownloadStarting,
  ZoomFactorChanged, MoveFocusRequested, GotFocus, LostFocus, AcceleratorKeyPressed,
  NewBrowserVersionAvailable,
};

const char* EventName(Event e) {
  static const char* const kNames[] = {
      "NavigationStarting", "ContentLoading", "SourceChanged", "HistoryChanged", "NavigationCompleted",
      "FrameNavigationStarting", "FrameNavigationCompleted", "ScriptDialogOpening", "PermissionRequested",
      "ProcessFailed", "WebMessageReceived", "NewWindowRequested", "DocumentTitleChanged",
      "ContainsFullScreenElementChanged", "WebResourceRequested", "WindowCloseRequested",
      "WebResourceResponseReceived", "DOMContentLoaded", "FrameCreated", "DownloadStarting",
      "ZoomFactorChanged", "MoveFocusRequested", "GotFocus", "LostFocus", "AcceleratorKeyPressed",
      "NewBrowserVersionAvailable",
  };
  const auto i = static_cast<std::size_t>(e);
  return i < std::size(kNames) ? kNames[i] : "?";
}

struct Filter {
  std::string uri;
  int context = 0;
};

struct PageStep {
  std::string waitFor;
  std::string message;
};

struct Browser {
  std::mutex mutex;
  DWORD uiThread = 0;
  HWND messages = nullptr;  // the UI thread's message-only window
  std::map<std::string, std::vector<std::string>> records;
  std::map<Event, std::vector<std::pair<std::int64_t, void*>>> handlers;
  std::int64_t nextToken = 1;
  std::vector<Filter> filters;
  std::map<std::string, std::string> settings;
  std::string source = "about:blank";
  std::uint64_t navigationId = 0;
  bool closed = false;
  bool visible = true;
  RECT bounds{};
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  HWND parent = nullptr;
  Object* environment = nullptr;
  Object* controller = nullptr;
  Object* webView = nullptr;
  Object* settingsObject = nullptr;
  std::vector<PageStep> page;  // what the page still has to send
  bool pageStarted = false;
};

std::mutex g_browserMutex;
std::shared_ptr<Browser> g_browser;

std::shared_ptr<Browser> Current() {
  std::lock_guard lock(g_browserMutex);
  return g_browser;
}

std::mutex g_logMutex;

void LogLine(const std::string& line) {
  const auto file = Env(L"VEXIL_STAND_IN_WEBVIEW_LOG");
  if (file.empty()) return;
  std::lock_guard lock(g_logMutex);
  std::ofstream out(std::filesystem::path(Wide(file)), std::ios::binary | std::ios::app);
  out << OneLine(line) << '\n';
}

// Keeps a record of the kind ("navigations", "messages", ...) and writes it to the log.
void Record(Browser& b, const std::string& kind, const std::string& text) {
  {
    std::lock_guard lock(b.mutex);
    b.records[kind].push_back(text);
  }
  LogLine(kind + ": " + text);
}

template <std::size_t N>
HRESULT STDMETHODCALLTYPE Unimplemented(Object* self) {
  const std::string line = std::string(self ? self->kind : "?") + " slot " + std::to_string(N);
  if (auto b = Current()) Record(*b, "unimplemented", line);
  else LogLine("unimplemented: " + line);
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------
// Running on the UI thread

constexpr UINT kRunMessage = WM_APP + 0x51;
constexpr UINT kProbeMessage = WM_APP + 0x52;

// The UI thread's place: how deep in the message loop's work and in the host's handlers.
struct ThreadPlace {
  int dispatching = 0;
  int inHandler = 0;
  const char* handler = "";
  bool loopSeen = false;  // a loop inside the current handler has been noted
};
thread_local ThreadPlace t_place;

// Something the host did that the runtime does not allow: kept as a "faults" record and
// logged, so that a test fails on it.
void Fault(const std::string& what) {
  if (auto b = Current()) Record(*b, "faults", what);
  else LogLine("faults: " + what);
}

bool OnBrowserThread() {
  auto b = Current();
  return !b || ::GetCurrentThreadId() == b->uiThread;
}

void WrongThread(const Object* self) {
  Fault(std::string("the ") + (self ? self->kind : "web view") + " was called from another thread");
}

InHandler::InHandler(const char* what) {
  if (auto b = Current(); b && b->messages) ::PostMessageW(b->messages, kProbeMessage, 0, 0);
  ++t_place.inHandler;
  t_place.handler = what;
  t_place.loopSeen = false;
}

InHandler::~InHandler() {
  if (--t_place.inHandler == 0) t_place.handler = "";
}

void NoteMessageLoop() {
  if (t_place.inHandler == 0 || t_place.loopSeen) return;
  t_place.loopSeen = true;
  Fault(std::string("a message loop ran inside the host's ") + t_place.handler + " handler");
}

LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kProbeMessage) {
    NoteMessageLoop();
    return 0;
  }
  if (msg == kRunMessage) {
    NoteMessageLoop();
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    ++t_place.dispatching;
    (*work)();
    --t_place.dispatching;
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

HWND MakeMessageWindow() {
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = MessageWindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VexilStandInWebView";
    return ::RegisterClassW(&wc);
  }();
  (void)atom;
  return ::CreateWindowExW(0, L"VexilStandInWebView", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
}

// Queues the work to the browser's UI thread, to run after what the host is doing now.
bool Post(Browser& b, std::function<void()> work) {
  auto* item = new std::function<void()>(std::move(work));
  if (!b.messages || !::PostMessageW(b.messages, kRunMessage, 0, reinterpret_cast<LPARAM>(item))) {
    delete item;
    return false;
  }
  return true;
}

// Runs the work on the UI thread from its message loop and waits for it. False when the UI
// thread no longer takes work, or when called on it: the browser raises its events only as
// the loop pumps, never inside whatever the host is doing.
bool RunOnUi(Browser& b, const std::function<void()>& work) {
  if (::GetCurrentThreadId() == b.uiThread) return false;
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  if (!Post(b, [work, done] {
        work();
        std::lock_guard lock(done->m);
        done->done = true;
        done->cv.notify_all();
      }))
    return false;
  std::unique_lock lock(done->m);
  // A UI thread that ends before it runs the work leaves the wait to this limit only.
  return done->cv.wait_for(lock, std::chrono::minutes(2), [&] { return done->done; });
}

// ---------------------------------------------------------------------------------------------
// Events

std::int64_t AddHandler(Browser& b, Event e, void* handler) {
  AddRefAny(handler);
  std::lock_guard lock(b.mutex);
  const auto token = b.nextToken++;
  b.handlers[e].emplace_back(token, handler);
  return token;
}

void RemoveHandler(Browser& b, Event e, std::int64_t token) {
  void* gone = nullptr;
  {
    std::lock_guard lock(b.mutex);
    auto& list = b.handlers[e];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == token) {
        gone = it->second;
        list.erase(it);
        break;
      }
    }
  }
  ReleaseAny(gone);
}

// Raises the event to every handler in the order they were added; false when it has none.
bool Raise(Browser& b, Event e, void* sender, void* args) {
  if (t_place.dispatching == 0)
    Fault(std::string("the stand-in raised ") + EventName(e) + " outside the message loop");
  std::vector<void*> list;
  {
    std::lock_guard lock(b.mutex);
    if (b.closed) return false;
    for (auto& [token, handler] : b.handlers[e]) {
      AddRefAny(handler);
      list.push_back(handler);
    }
  }
  for (auto* handler : list) {
    InvokeHandler(EventName(e), handler, sender, args);
    ReleaseAny(handler);
  }
  return !list.empty();
}

template <Event E>
HRESULT STDMETHODCALLTYPE AddEvent(Object*, void* handler, EventRegistrationToken* token) {
  auto b = Current();
  if (!b || !handler) return E_INVALIDARG;
  const auto t = AddHandler(*b, E, handler);
  if (token) token->value = t;
  return S_OK;
}

template <Event E>
HRESULT STDMETHODCALLTYPE RemoveEvent(Object*, EventRegistrationToken token) {
  if (auto b = Current()) RemoveHandler(*b, E, token.value);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Event arguments, deferrals, requests and responses

struct Deferral : Object {
  std::shared_ptr<std::atomic<bool>> completed = std::make_shared<std::atomic<bool>>(false);
};

HRESULT STDMETHODCALLTYPE DeferralComplete(Object* self) {
  static_cast<Deferral*>(self)->completed->store(true);
  return S_OK;
}

Deferral* MakeDeferral() {
  static const Table<ICoreWebView2DeferralVtbl> table = [] {
    Table<ICoreWebView2DeferralVtbl> t;
    Set<&DeferralComplete>(t.v.Complete);
    return t;
  }();
  auto* d = Make<Deferral>();
  d->lpVtbl = &table.v;
  d->kind = "Deferral";
  d->iids = {&IID_ICoreWebView2Deferral};
  return d;
}

struct Headers : Object {
  std::vector<std::pair<std::string, std::string>> list;
};

HRESULT STDMETHODCALLTYPE HeadersGet(Object* self, LPCWSTR name, LPWSTR* value) {
  for (auto& [n, v] : static_cast<Headers*>(self)->list)
    if (_wcsicmp(Wide(n).c_str(), name) == 0) return Give(v, value);
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}
HRESULT STDMETHODCALLTYPE HeadersContains(Object* self, LPCWSTR name, BOOL* value) {
  *value = FALSE;
  for (auto& [n, v] : static_cast<Headers*>(self)->list)
    if (_wcsicmp(Wide(n).c_str(), name) == 0) *value = TRUE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE HeadersAppend(Object* self, LPCWSTR name, LPCWSTR value) {
  static_cast<Headers*>(self)->list.emplace_back(Utf8(name), Utf8(value));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE HeadersRemove(Object* self, LPCWSTR name) {
  auto& list = static_cast<Headers*>(self)->list;
  for (auto it = list.begin(); it != list.end();)
    it = _wcsicmp(Wide(it->first).c_str(), name) == 0 ? list.erase(it) : it + 1;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE HeadersSet(Object* self, LPCWSTR name, LPCWSTR value) {
  HeadersRemove(self, name);
  return HeadersAppend(self, name, value);
}

Headers* MakeRequestHeaders() {
  static const Table<ICoreWebView2HttpRequestHeadersVtbl> table = [] {
    Table<ICoreWebView2HttpRequestHeadersVtbl> t;
    Set<&HeadersGet>(t.v.GetHeader);
    Set<&HeadersContains>(t.v.Contains);
    Set<&HeadersSet>(t.v.SetHeader);
    Set<&HeadersRemove>(t.v.RemoveHeader);
    return t;
  }();
  auto* h = Make<Headers>();
  h->lpVtbl = &table.v;
  h->kind = "HttpRequestHeaders";
  h->iids = {&IID_ICoreWebView2HttpRequestHeaders};
  return h;
}

Headers* MakeResponseHeaders(const std::string& text) {
  static const Table<ICoreWebView2HttpResponseHeadersVtbl> table = [] {
    Table<ICoreWebView2HttpResponseHeadersVtbl> t;
    Set<&HeadersAppend>(t.v.AppendHeader);
    Set<&HeadersContains>(t.v.Contains);
    Set<&HeadersGet>(t.v.GetHeader);
    return t;
  }();
  auto* h = Make<Headers>();
  h->lpVtbl = &table.v;
  h->kind = "HttpResponseHeaders";
  h->iids = {&IID_ICoreWebView2HttpResponseHeaders};
  // "Name: value" lines, as the environment takes them.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    h->list.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

struct Response : Object {
  IStream* content = nullptr;
  int status = 200;
  std::string reason;
  Headers* headers = nullptr;
  ~Response() {
    ReleaseAny(content);
    ReleaseAny(headers);
  }
};

HRESULT STDMETHODCALLTYPE ResponseGetContent(Object* self, IStream** out) {
  auto* r = static_cast<Response*>(self);
  AddRefAny(r->content);
  *out = r->content;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ResponsePutContent(Object* self, IStream* content) {
  auto* r = static_cast<Response*>(self);
  AddRefAny(content);
  ReleaseAny(r->content);
  r->content = content;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ResponseGetHeaders(Object* self, Object** out) {
  auto* r = static_cast<Response*>(self);
  AddRefAny(r->headers);
  *out = r->headers;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ResponseGetStatus(Object* self, int* out) {
  *out = static_cast<Response*>(self)->status;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ResponsePutStatus(Object* self, int status) {
  static_cast<Response*>(self)->status = status;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ResponseGetReason(Object* self, LPWSTR* out) { return Give(static_cast<Response*>(self)->reason, out); }
HRESULT STDMETHODCALLTYPE ResponsePutReason(Object* self, LPCWSTR reason) {
  static_cast<Response*>(self)->reason = Utf8(reason);
  return S_OK;
}

Response* MakeResponse(IStream* content, int status, const std::string& reason, const std::string& headers) {
  static const Table<ICoreWebView2WebResourceResponseVtbl> table = [] {
    Table<ICoreWebView2WebResourceResponseVtbl> t;
    Set<&ResponseGetContent>(t.v.get_Content);
    Set<&ResponsePutContent>(t.v.put_Content);
    Set<&ResponseGetHeaders>(t.v.get_Headers);
    Set<&ResponseGetStatus>(t.v.get_StatusCode);
    Set<&ResponsePutStatus>(t.v.put_StatusCode);
    Set<&ResponseGetReason>(t.v.get_ReasonPhrase);
    Set<&ResponsePutReason>(t.v.put_ReasonPhrase);
    return t;
  }();
  auto* r = Make<Response>();
  r->lpVtbl = &table.v;
  r->kind = "WebResourceResponse";
  r->iids = {&IID_ICoreWebView2WebResourceResponse};
  AddRefAny(content);
  r->content = content;
  r->status = status;
  r->reason = reason;
  r->headers = MakeResponseHeaders(headers);
  return r;
}

std::string ReadStream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER zero{};
  stream->lpVtbl->Seek(stream, zero, STREAM_SEEK_SET, nullptr);
  char buffer[65536];
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->lpVtbl->Read(stream, buffer, sizeof buffer, &read);
    out.append(buffer, read);
    if (FAILED(hr) || read == 0) break;
  }
  return out;
}

// One object for the arguments of every event: the interfaces differ in their tables only.
struct Args : Object {
  std::string uri;       // the navigation's, the new window's or the request's address
  std::string source;    // a message's sender
  std::string message;   // a message's text
  bool isString = true;  // a string message, or JSON
  bool userInitiated = true;
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  BOOL success = TRUE;
  int webError = 0;
  int context = 0;
  int processKind = 0;
  std::uint64_t navigationId = 0;
  Object* request = nullptr;
  Response* response = nullptr;
  Headers* headers = nullptr;
  Deferral* deferral = nullptr;
  ~Args() {
    ReleaseAny(request);
    ReleaseAny(response);
    ReleaseAny(headers);
    ReleaseAny(deferral);
  }
  // Whether the handler took a deferral that it has not completed yet.
  [[nodiscard]] bool Deferred() const { return deferral && !deferral->completed->load(); }
};

Args* A(Object* self) { return static_cast<Args*>(self); }

HRESULT STDMETHODCALLTYPE ArgsGetUri(Object* self, LPWSTR* out) { return Give(A(self)->uri, out); }
HRESULT STDMETHODCALLTYPE ArgsPutUri(Object* self, LPCWSTR uri) {
  A(self)->uri = Utf8(uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetSource(Object* self, LPWSTR* out) { return Give(A(self)->source, out); }
HRESULT STDMETHODCALLTYPE ArgsGetJson(Object* self, LPWSTR* out) {
  return Give(A(self)->isString ? vexil::util::Quoted(A(self)->message) : A(self)->message, out);
}
HRESULT STDMETHODCALLTYPE ArgsTryGetString(Object* self, LPWSTR* out) {
  if (!A(self)->isString) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  return Give(A(self)->message, out);
}
HRESULT STDMETHODCALLTYPE ArgsGetUserInitiated(Object* self, BOOL* out) {
  *out = A(self)->userInitiated;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetFalse(Object*, BOOL* out) {
  *out = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetRequestHeaders(Object* self, Object** out) {
  auto* a = A(self);
  if (!a->headers) a->headers = MakeRequestHeaders();
  AddRefAny(a->headers);
  *out = a->headers;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetCancel(Object* self, BOOL* out) {
  *out = A(self)->cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsPutCancel(Object* self, BOOL cancel) {
  A(self)->cancel = cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetNavigationId(Object* self, UINT64* out) {
  *out = A(self)->navigationId;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetSuccess(Object* self, BOOL* out) {
  *out = A(self)->success;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetWebError(Object* self, COREWEBVIEW2_WEB_ERROR_STATUS* out) {
  *out = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(A(self)->webError);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsPutNewWindow(Object* self, void* window) {
  // A window given to the request would be navigated in place of a new one; none here.
  if (window) A(self)->handled = TRUE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetNull(Object*, void** out) {
  *out = nullptr;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsPutHandled(Object* self, BOOL handled) {
  A(self)->handled = handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetHandled(Object* self, BOOL* out) {
  *out = A(self)->handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetDeferral(Object* self, Object** out) {
  auto* a = A(self);
  if (!a->deferral) a->deferral = MakeDeferral();
  AddRefAny(a->deferral);
  *out = a->deferral;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetRequest(Object* self, Object** out) {
  AddRefAny(A(self)->request);
  *out = A(self)->request;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetResponse(Object* self, Object** out) {
  AddRefAny(A(self)->response);
  *out = A(self)->response;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsPutResponse(Object* self, Object* response) {
  auto* a = A(self);
  AddRefAny(response);
  ReleaseAny(a->response);
  a->response = static_cast<Response*>(response);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetContext(Object* self, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
  *out = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(A(self)->context);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetProcessKind(Object* self, COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
  *out = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(A(self)->processKind);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ArgsGetMethod(Object*, LPWSTR* out) { return Give("GET", out); }

// Arguments answering for one interface, whose table `fill` sets up once.
template <class Vtbl, class Fill>
Args* NewArgs(const char* kind, const IID& iid, Fill fill) {
  static const Table<Vtbl> table = [&] {
    Table<Vtbl> t;
    fill(t.v);
    return t;
  }();
  auto* a = Make<Args>();
  a->lpVtbl = &table.v;
  a->kind = kind;
  a->iids = {&iid};
  return a;
}

Args* MessageArgs(const std::string& source, const std::string& message, bool isString) {
  auto* a = NewArgs<ICoreWebView2WebMessageReceivedEventArgsVtbl>(
      "WebMessageReceivedEventArgs", IID_ICoreWebView2WebMessageReceivedEventArgs, [](auto& v) {
        Set<&ArgsGetSource>(v.get_Source);
        Set<&ArgsGetJson>(v.get_WebMessageAsJson);
        Set<&ArgsTryGetString>(v.TryGetWebMessageAsString);
      });
  a->source = source;
  a->message = message;
  a->isString = isString;
  return a;
}

Args* NavigationStartingArgs(const std::string& uri, bool user, std::uint64_t id) {
  auto* a = NewArgs<ICoreWebView2NavigationStartingEventArgsVtbl>(
      "NavigationStartingEventArgs", IID_ICoreWebView2NavigationStartingEventArgs, [](auto& v) {
        Set<&ArgsGetUri>(v.get_Uri);
        Set<&ArgsGetUserInitiated>(v.get_IsUserInitiated);
        Set<&ArgsGetFalse>(v.get_IsRedirected);
        Set<&ArgsGetRequestHeaders>(v.get_RequestHeaders);
        Set<&ArgsGetCancel>(v.get_Cancel);
        Set<&ArgsPutCancel>(v.put_Cancel);
        Set<&ArgsGetNavigationId>(v.get_NavigationId);
      });
  a->uri = uri;
  a->userInitiated = user;
  a->navigationId = id;
  return a;
}

Args* NavigationCompletedArgs(bool success, int error, std::uint64_t id) {
  auto* a = NewArgs<ICoreWebView2NavigationCompletedEventArgsVtbl>(
      "NavigationCompletedEventArgs", IID_ICoreWebView2NavigationCompletedEventArgs, [](auto& v) {
        Set<&ArgsGetSuccess>(v.get_IsSuccess);
        Set<&ArgsGetWebError>(v.get_WebErrorStatus);
        Set<&ArgsGetNavigationId>(v.get_NavigationId);
      });
  a->success = success;
  a->webError = error;
  a->navigationId = id;
  return a;
}

Args* ContentLoadingArgs(std::uint64_t id) {
  auto* a = NewArgs<ICoreWebView2ContentLoadingEventArgsVtbl>(
      "ContentLoadingEventArgs", IID_ICoreWebView2ContentLoadingEventArgs, [](auto& v) {
        Set<&ArgsGetFalse>(v.get_IsErrorPage);
        Set<&ArgsGetNavigationId>(v.get_NavigationId);
      });
  a->navigationId = id;
  return a;
}

Args* DomContentLoadedArgs(std::uint64_t id) {
  auto* a = NewArgs<ICoreWebView2DOMContentLoadedEventArgsVtbl>(
      "DOMContentLoadedEventArgs", IID_ICoreWebView2DOMContentLoadedEventArgs, [](auto& v) {
        Set<&ArgsGetNavigationId>(v.get_NavigationId);
      });
  a->navigationId = id;
  return a;
}

Args* NewWindowArgs(const std::string& uri) {
  auto* a = NewArgs<ICoreWebView2NewWindowRequestedEventArgsVtbl>(
      "NewWindowRequestedEventArgs", IID_ICoreWebView2NewWindowRequestedEventArgs, [](auto& v) {
        Set<&ArgsGetUri>(v.get_Uri);
        Set<&ArgsPutNewWindow>(v.put_NewWindow);
        Set<&ArgsGetNull>(v.get_NewWindow);
        Set<&ArgsPutHandled>(v.put_Handled);
        Set<&ArgsGetHandled>(v.get_Handled);
        Set<&ArgsGetUserInitiated>(v.get_IsUserInitiated);
        Set<&ArgsGetDeferral>(v.GetDeferral);
      });
  a->uri = uri;
  return a;
}

Args* RequestObject(const std::string& uri) {
  auto* a = NewArgs<ICoreWebView2WebResourceRequestVtbl>(
      "WebResourceRequest", IID_ICoreWebView2WebResourceRequest, [](auto& v) {
        Set<&ArgsGetUri>(v.get_Uri);
        Set<&ArgsPutUri>(v.put_Uri);
        Set<&ArgsGetMethod>(v.get_Method);
        Set<&ArgsGetNull>(v.get_Content);
        Set<&ArgsGetRequestHeaders>(v.get_Headers);
      });
  a->uri = uri;
  return a;
}

Args* ResourceRequestedArgs(const std::string& uri, int context) {
  auto* a = NewArgs<ICoreWebView2WebResourceRequestedEventArgsVtbl>(
      "WebResourceRequestedEventArgs", IID_ICoreWebView2WebResourceRequestedEventArgs, [](auto& v) {
        Set<&ArgsGetRequest>(v.get_Request);
        Set<&ArgsGetResponse>(v.get_Response);
        Set<&ArgsPutResponse>(v.put_Response);
        Set<&ArgsGetDeferral>(v.GetDeferral);
        Set<&ArgsGetContext>(v.get_ResourceContext);
      });
  a->uri = uri;
  a->context = context;
  a->request = RequestObject(uri);
  return a;
}

Args* ProcessFailedArgs(int kind) {
  auto* a = NewArgs<ICoreWebView2ProcessFailedEventArgsVtbl>(
      "ProcessFailedEventArgs", IID_ICoreWebView2ProcessFailedEventArgs, [](auto& v) {
        Set<&ArgsGetProcessKind>(v.get_ProcessFailedKind);
      });
  a->processKind = kind;
  return a;
}

// ---------------------------------------------------------------------------------------------
// The browser's behaviour

// Whether a filter the host added matches the address and context ('*' matches any run).
bool Matches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Filtered(Browser& b, const std::string& uri, int context) {
  std::lock_guard lock(b.mutex);
  for (const auto& f : b.filters)
    if ((f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) && Matches(f.uri, uri)) return true;
  return false;
}

// What became of a load: the host's response (status, content) or none (-1: the host never
// saw the request, 0: it let the request go on).
struct LoadResult {
  int status = -1;
  std::string content;
  std::string reason;
};

// Raises WebResourceRequested on the UI thread. `whenDone` runs there once the host's handler,
// or the deferral it took, has finished.
void RequestResource(const std::shared_ptr<Browser>& b, const std::string& uri, int context,
                     std::function<void(const LoadResult&)> whenDone) {
  if (!Filtered(*b, uri, context)) {
    Record(*b, "requests", uri + " unseen");
    whenDone({});
    return;
  }
  auto* args = ResourceRequestedArgs(uri, context);
  Raise(*b, Event::WebResourceRequested, b->webView, args);
  auto finish = std::make_shared<std::function<void()>>();
  *finish = [b, args, uri, whenDone, finish] {
    if (args->Deferred()) {
      // The host answers later on this thread: look again once it has had its turn.
      Post(*b, *finish);
      return;
    }
    LoadResult result;
    if (args->response) {
      result.status = args->response->status;
      result.reason = args->response->reason;
      result.content = ReadStream(args->response->content);
    } else {
      result.status = 0;
    }
    Record(*b, "requests", uri + " " + std::to_string(result.status));
    ReleaseAny(args);
    // Ends the cycle through the capture; this lambda is gone after it, so it keeps what it
    // still needs first.
    auto done = whenDone;
    auto self = finish;
    *self = nullptr;
    done(result);
  };
  (*finish)();
}

void RunPage(const std::shared_ptr<Browser>& b);

// The document is in: the scripts added for document creation run, then the load events.
void DocumentIn(const std::shared_ptr<Browser>& b, const std::string& document, std::uint64_t id) {
  Record(*b, "documents", document);
  {
    std::lock_guard lock(b->mutex);
    for (const auto& script : b->records["document-scripts"]) b->records["document-scripts-run"].push_back(script);
  }
  auto* loading = ContentLoadingArgs(id);
  Raise(*b, Event::ContentLoading, b->webView, loading);
  ReleaseAny(loading);
  auto* dom = DomContentLoadedArgs(id);
  Raise(*b, Event::DOMContentLoaded, b->webView, dom);
  ReleaseAny(dom);
  auto* done = NavigationCompletedArgs(true, 0, id);
  Raise(*b, Event::NavigationCompleted, b->webView, done);
  ReleaseAny(done);
  RunPage(b);
}

void LoadFailed(const std::shared_ptr<Browser>& b, int error, std::uint64_t id) {
  auto* done = NavigationCompletedArgs(false, error, id);
  Raise(*b, Event::NavigationCompleted, b->webView, done);
  ReleaseAny(done);
}

// A navigation the host or the page starts: NavigationStarting, which the host may cancel.
// Returns whether it was cancelled; `commit` runs when it was not.
bool StartNavigation(const std::shared_ptr<Browser>& b, const std::string& uri, bool user,
                     const std::function<void(std::uint64_t)>& commit) {
  std::uint64_t id;
  {
    std::lock_guard lock(b->mutex);
    id = ++b->navigationId;
  }
  auto* args = NavigationStartingArgs(uri, user, id);
  Raise(*b, Event::NavigationStarting, b->webView, args);
  const bool cancelled = args->cancel;
  ReleaseAny(args);
  Record(*b, "navigation-starts", uri + (cancelled ? " cancelled" : " allowed"));
  if (cancelled) {
    LoadFailed(b, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id);
    return true;
  }
  commit(id);
  return false;
}

// The secret the host's channel script puts before each page message: the one line
// `const secret = "<hex>";` of a script added for document creation.
std::string ChannelSecret(Browser& b) {
  std::lock_guard lock(b.mutex);
  constexpr std::string_view kLead = "const secret = \"";
  for (const auto& script : b.records["document-scripts"]) {
    const auto at = script.find(kLead);
    if (at == std::string::npos) continue;
    const auto from = at + kLead.size();
    const auto end = script.find('"', from);
    if (end != std::string::npos) return script.substr(from, end - from);
  }
  return {};
}

// Sends a page message as the page's window.external.sendMessage would, from the main frame or
// from a sub-frame at `frame`. False when the host has no handler for page messages.
bool PageMessage(const std::shared_ptr<Browser>& b, const std::string& text, const std::string& frame) {
  std::string source;
  {
    std::lock_guard lock(b->mutex);
    source = frame.empty() ? b->source : frame;
  }
  Record(*b, frame.empty() ? "page-sent" : "frame-sent", text);
  auto* args = MessageArgs(source, ChannelSecret(*b) + text, true);
  const bool heard = Raise(*b, Event::WebMessageReceived, b->webView, args);
  ReleaseAny(args);
  return heard;
}

// The page of VEXIL_STAND_IN_WEBVIEW_PAGE: each step waits for a host message holding its text.
void RunPage(const std::shared_ptr<Browser>& b) {
  std::vector<PageStep> ready;
  {
    std::lock_guard lock(b->mutex);
    if (!b->pageStarted) {
      b->pageStarted = true;
      std::ifstream in(std::filesystem::path(Wide(Env(L"VEXIL_STAND_IN_WEBVIEW_PAGE"))), std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        b->page.push_back({line.substr(0, tab), line.substr(tab + 1)});
      }
    }
    const auto& got = b->records["messages"];
    while (!b->page.empty()) {
      const auto& wait = b->page.front().waitFor;
      bool seen = wait.empty();
      for (const auto& m : got)
        if (!seen && m.find(wait) != std::string::npos) seen = true;
      if (!seen) break;
      ready.push_back(b->page.front());
      b->page.erase(b->page.begin());
    }
  }
  for (const auto& step : ready) PageMessage(b, step.message, "");
}

// ---------------------------------------------------------------------------------------------
// Settings

struct Settings : Object {};

template <const char* Name>
HRESULT STDMETHODCALLTYPE PutBool(Object*, BOOL value) {
  if (auto b = Current()) {
    {
      std::lock_guard lock(b->mutex);
      b->settings[Name] = value ? "true" : "false";
    }
    Record(*b, "settings", std::string(Name) + "=" + (value ? "true" : "false"));
  }
  return S_OK;
}

template <const char* Name, bool Default>
HRESULT STDMETHODCALLTYPE GetBool(Object*, BOOL* out) {
  *out = Default;
  if (auto b = Current()) {
    std::lock_guard lock(b->mutex);
    auto it = b->settings.find(Name);
    if (it != b->settings.end()) *out = it->second == "true";
  }
  return S_OK;
}

#define VEXIL_SETTING(name, fallback)                          \
  constexpr char k##name[] = #name;                            \
  constexpr auto kGet##name = &GetBool<k##name, fallback>;     \
  constexpr auto kPut##name = &PutBool<k##name>;
VEXIL_SETTING(IsScriptEnabled, true)
VEXIL_SETTING(IsWebMessageEnabled, true)
VEXIL_SETTING(AreDefaultScriptDialogsEnabled, true)
VEXIL_SETTING(IsStatusBarEnabled, true)
VEXIL_SETTING(AreDevToolsEnabled, true)
VEXIL_SETTING(AreDefaultContextMenusEnabled, true)
VEXIL_SETTING(AreHostObjectsAllowed, true)
VEXIL_SETTING(IsZoomControlEnabled, true)
VEXIL_SETTING(IsBuiltInErrorPageEnabled, true)
VEXIL_SETTING(AreBrowserAcceleratorKeysEnabled, true)
VEXIL_SETTING(IsPasswordAutosaveEnabled, false)
VEXIL_SETTING(IsGeneralAutofillEnabled, true)
VEXIL_SETTING(IsPinchZoomEnabled, true)
VEXIL_SETTING(IsSwipeNavigationEnabled, true)
#undef VEXIL_SETTING

HRESULT STDMETHODCALLTYPE GetUserAgent(Object*, LPWSTR* out) { return Give("Vexil stand-in web view", out); }
HRESULT STDMETHODCALLTYPE PutUserAgent(Object*, LPCWSTR value) {
  if (auto b = Current()) Record(*b, "settings", "UserAgent=" + Utf8(value));
  return S_OK;
}

Settings* MakeSettings() {
  static const Table<ICoreWebView2Settings6Vtbl> table = [] {
    Table<ICoreWebView2Settings6Vtbl> t;
#define VEXIL_BIND(name)            \
  Set<kGet##name>(t.v.get_##name); \
  Set<kPut##name>(t.v.put_##name);
    VEXIL_BIND(IsScriptEnabled)
    VEXIL_BIND(IsWebMessageEnabled)
    VEXIL_BIND(AreDefaultScriptDialogsEnabled)
    VEXIL_BIND(IsStatusBarEnabled)
    VEXIL_BIND(AreDevToolsEnabled)
    VEXIL_BIND(AreDefaultContextMenusEnabled)
    VEXIL_BIND(AreHostObjectsAllowed)
    VEXIL_BIND(IsZoomControlEnabled)
    VEXIL_BIND(IsBuiltInErrorPageEnabled)
    VEXIL_BIND(AreBrowserAcceleratorKeysEnabled)
    VEXIL_BIND(IsPasswordAutosaveEnabled)
    VEXIL_BIND(IsGeneralAutofillEnabled)
    VEXIL_BIND(IsPinchZoomEnabled)
    VEXIL_BIND(IsSwipeNavigationEnabled)
#undef VEXIL_BIND
    Set<&GetUserAgent>(t.v.get_UserAgent);
    Set<&PutUserAgent>(t.v.put_UserAgent);
    return t;
  }();
  auto* s = Make<Settings>();
  s->lpVtbl = &table.v;
  s->kind = "Settings";
  s->iids = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
             &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6};
  return s;
}

// ---------------------------------------------------------------------------------------------
// The web view

struct WebView : Object {};

HRESULT STDMETHODCALLTYPE WvGetSettings(Object*, Object** out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  AddRefAny(b->settingsObject);
  *out = b->settingsObject;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvGetSource(Object*, LPWSTR* out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  return Give(b->source, out);
}

HRESULT STDMETHODCALLTYPE WvNavigateToString(Object*, LPCWSTR html) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  const auto document = Utf8(html);
  // The real runtime refuses a text above its limit at once with E_INVALIDARG.
  if (wcslen(html) > 2u * 1024 * 1024) {
    Record(*b, "navigations", "string of " + std::to_string(document.size()) + " bytes refused");
    return E_INVALIDARG;
  }
  Record(*b, "navigations", "string of " + std::to_string(document.size()) + " bytes");
  Post(*b, [b, document] {
    StartNavigation(b, "about:blank", false, [&](std::uint64_t id) {
      {
        std::lock_guard lock(b->mutex);
        b->source = "about:blank";
      }
      DocumentIn(b, document, id);
    });
  });
  return S_OK;
}

// An address of the document: its content comes from the host's resource handler, as nothing
// here reaches a network.
void Navigate(const std::shared_ptr<Browser>& b, const std::string& uri, bool user) {
  StartNavigation(b, uri, user, [&](std::uint64_t id) {
    RequestResource(b, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [b, uri, id](const LoadResult& r) {
      if (r.status >= 200 && r.status < 300) {
        {
          std::lock_guard lock(b->mutex);
          b->source = uri;
        }
        DocumentIn(b, r.content, id);
      } else {
        LoadFailed(b, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, id);
      }
    });
  });
}

HRESULT STDMETHODCALLTYPE WvNavigate(Object*, LPCWSTR uri) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  const auto address = Utf8(uri);
  Record(*b, "navigations", address);
  Post(*b, [b, address] { Navigate(b, address, false); });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvAddScriptOnCreated(Object*, LPCWSTR script, void* handler) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  Record(*b, "document-scripts", Utf8(script));
  std::string id;
  {
    std::lock_guard lock(b->mutex);
    id = std::to_string(b->records["document-scripts"].size());
  }
  if (handler) {
    AddRefAny(handler);
    Post(*b, [handler, id] {
      const auto wide = Wide(id);
      InvokeHandler("AddScriptToExecuteOnDocumentCreated completion", handler, S_OK, const_cast<wchar_t*>(wide.c_str()));
      ReleaseAny(handler);
    });
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvRemoveScriptOnCreated(Object*, LPCWSTR id) {
  if (auto b = Current()) Record(*b, "document-scripts-removed", Utf8(id));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvExecuteScript(Object*, LPCWSTR script, void* handler) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  Record(*b, "scripts", Utf8(script));
  if (handler) {
    AddRefAny(handler);
    Post(*b, [handler] {
      InvokeHandler("ExecuteScript completion", handler, S_OK, const_cast<wchar_t*>(L"null"));
      ReleaseAny(handler);
    });
  }
  return S_OK;
}

// The page's picture: VEXIL_STAND_IN_WEBVIEW_PREVIEW "never" keeps the handler waiting, as a
// renderer that hangs would; otherwise it is answered once the host's turn is over.
HRESULT STDMETHODCALLTYPE WvCapturePreview(Object*, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, void* handler) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  Record(*b, "calls", "CapturePreview");
  if (!handler || Env(L"VEXIL_STAND_IN_WEBVIEW_PREVIEW") == "never") return S_OK;
  AddRefAny(handler);
  Post(*b, [handler] {
    auto** table = *static_cast<void***>(handler);
    InHandler inside("CapturePreview completion");
    reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT)>(table[3])(handler, S_OK);
    ReleaseAny(handler);
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvPostString(Object*, LPCWSTR text) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  Record(*b, "messages", Utf8(text));
  Post(*b, [b] { RunPage(b); });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvPostJson(Object*, LPCWSTR json) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  Record(*b, "json-messages", Utf8(json));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvAddFilter(Object*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  {
    std::lock_guard lock(b->mutex);
    b->filters.push_back({Utf8(uri), static_cast<int>(context)});
  }
  Record(*b, "filters", Utf8(uri) + " " + std::to_string(static_cast<int>(context)));
  return S_OK;
}

// The current form: the sources (documents, shared and service workers) it covers, too.
HRESULT STDMETHODCALLTYPE WvAddFilterWithSources(Object*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                                                 COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  {
    std::lock_guard lock(b->mutex);
    b->filters.push_back({Utf8(uri), static_cast<int>(context)});
  }
  const auto kinds = static_cast<unsigned>(sources);
  Record(*b, "filters", Utf8(uri) + " " + std::to_string(static_cast<int>(context)) +
                            (kinds == 0xFFFFFFFFu ? " from every source" : " from sources " + std::to_string(kinds)));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvRemoveFilter(Object*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  const auto text = Utf8(uri);
  for (auto it = b->filters.begin(); it != b->filters.end();)
    it = it->uri == text && it->context == static_cast<int>(context) ? b->filters.erase(it) : it + 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvGetEnvironment(Object*, Object** out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  AddRefAny(b->environment);
  *out = b->environment;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvGetProcessId(Object*, UINT32* out) {
  *out = ::GetCurrentProcessId();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvOpenDevTools(Object*) {
  if (auto b = Current()) Record(*b, "calls", "OpenDevToolsWindow");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvStop(Object*) { return S_OK; }

HRESULT STDMETHODCALLTYPE WvGetFalse(Object*, BOOL* out) {
  *out = FALSE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WvGetTitle(Object*, LPWSTR* out) { return Give("", out); }

WebView* MakeWebView() {
  static const Table<ICoreWebView2_22Vtbl> table = [] {
    Table<ICoreWebView2_22Vtbl> t;
    auto& v = t.v;
    Set<&WvGetSettings>(v.get_Settings);
    Set<&WvGetSource>(v.get_Source);
    Set<&WvNavigate>(v.Navigate);
    Set<&WvNavigateToString>(v.NavigateToString);
#define VEXIL_EVENT(name)                              \
  Set<&AddEvent<Event::name>>(v.add_##name); \
  Set<&RemoveEvent<Event::name>>(v.remove_##name);
    VEXIL_EVENT(NavigationStarting)
    VEXIL_EVENT(ContentLoading)
    VEXIL_EVENT(SourceChanged)
    VEXIL_EVENT(HistoryChanged)
    VEXIL_EVENT(NavigationCompleted)
    VEXIL_EVENT(FrameNavigationStarting)
    VEXIL_EVENT(FrameNavigationCompleted)
    VEXIL_EVENT(ScriptDialogOpening)
    VEXIL_EVENT(PermissionRequested)
    VEXIL_EVENT(ProcessFailed)
    VEXIL_EVENT(WebMessageReceived)
    VEXIL_EVENT(NewWindowRequested)
    VEXIL_EVENT(DocumentTitleChanged)
    VEXIL_EVENT(ContainsFullScreenElementChanged)
    VEXIL_EVENT(WebResourceRequested)
    VEXIL_EVENT(WindowCloseRequested)
    VEXIL_EVENT(WebResourceResponseReceived)
    VEXIL_EVENT(DOMContentLoaded)
    VEXIL_EVENT(FrameCreated)
    VEXIL_EVENT(DownloadStarting)
#undef VEXIL_EVENT
    Set<&WvAddScriptOnCreated>(v.AddScriptToExecuteOnDocumentCreated);
    Set<&WvRemoveScriptOnCreated>(v.RemoveScriptToExecuteOnDocumentCreated);
    Set<&WvExecuteScript>(v.ExecuteScript);
    Set<&WvCapturePreview>(v.CapturePreview);
    Set<&WvPostJson>(v.PostWebMessageAsJson);
    Set<&WvPostString>(v.PostWebMessageAsString);
    Set<&WvGetProcessId>(v.get_BrowserProcessId);
    Set<&WvGetFalse>(v.get_CanGoBack);
    Set<&WvGetFalse>(v.get_CanGoForward);
    Set<&WvStop>(v.Stop);
    Set<&WvGetTitle>(v.get_DocumentTitle);
    Set<&WvOpenDevTools>(v.OpenDevToolsWindow);
    Set<&WvGetFalse>(v.get_ContainsFullScreenElement);
    Set<&WvAddFilter>(v.AddWebResourceRequestedFilter);
    Set<&WvRemoveFilter>(v.RemoveWebResourceRequestedFilter);
    Set<&WvGetEnvironment>(v.get_Environment);
    Set<&WvAddFilterWithSources>(v.AddWebResourceRequestedFilterWithRequestSourceKinds);
    return t;
  }();
  auto* w = Make<WebView>();
  w->lpVtbl = &table.v;
  w->kind = "WebView";
  w->iids = {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
             &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
             &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
             &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
             &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
             &IID_ICoreWebView2_21, &IID_ICoreWebView2_22};
  return w;
}

// ---------------------------------------------------------------------------------------------
// The controller

struct Controller : Object {};

HRESULT STDMETHODCALLTYPE CtlGetVisible(Object*, BOOL* out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  *out = b->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlPutVisible(Object*, BOOL visible) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  {
    std::lock_guard lock(b->mutex);
    b->visible = visible;
  }
  Record(*b, "controller", std::string("IsVisible=") + (visible ? "true" : "false"));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlGetBounds(Object*, RECT* out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  *out = b->bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlPutBounds(Object*, RECT bounds) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  {
    std::lock_guard lock(b->mutex);
    b->bounds = bounds;
  }
  Record(*b, "bounds", std::to_string(bounds.left) + "," + std::to_string(bounds.top) + " " +
                           std::to_string(bounds.right - bounds.left) + "x" + std::to_string(bounds.bottom - bounds.top));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlGetZoom(Object*, double* out) {
  *out = 1.0;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlPutZoom(Object*, double) { return S_OK; }
HRESULT STDMETHODCALLTYPE CtlMoveFocus(Object*, COREWEBVIEW2_MOVE_FOCUS_REASON) { return S_OK; }
HRESULT STDMETHODCALLTYPE CtlGetParent(Object*, HWND* out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  *out = b->parent;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlPutParent(Object*, HWND parent) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  b->parent = parent;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlNotifyMoved(Object*) { return S_OK; }
HRESULT STDMETHODCALLTYPE CtlClose(Object*) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  Record(*b, "calls", "Close");
  std::vector<void*> gone;
  {
    std::lock_guard lock(b->mutex);
    // What the host left subscribed, by event: a host removes its handlers by their tokens.
    for (auto& [e, list] : b->handlers)
      if (!list.empty()) b->records["handlers-at-close"].push_back(std::string(EventName(e)) + " " + std::to_string(list.size()));
    b->closed = true;
    for (auto& [e, list] : b->handlers)
      for (auto& [token, handler] : list) gone.push_back(handler);
    b->handlers.clear();
  }
  for (auto* h : gone) ReleaseAny(h);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlGetWebView(Object*, Object** out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  AddRefAny(b->webView);
  *out = b->webView;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlGetBackground(Object*, COREWEBVIEW2_COLOR* out) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  std::lock_guard lock(b->mutex);
  *out = b->background;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CtlPutBackground(Object*, COREWEBVIEW2_COLOR color) {
  auto b = Current();
  if (!b) return E_UNEXPECTED;
  {
    std::lock_guard lock(b->mutex);
    b->background = color;
  }
  Record(*b, "controller", "DefaultBackgroundColor=" + std::to_string(color.A) + "," + std::to_string(color.R) + "," +
                               std::to_string(color.G) + "," + std::to_string(color.B));
  return S_OK;
}

Controller* MakeController() {
  static const Table<ICoreWebView2Controller2Vtbl> table = [] {
    Table<ICoreWebView2Controller2Vtbl> t;
    auto& v = t.v;
    Set<&CtlGetVisible>(v.get_IsVisible);
    Set<&CtlPutVisible>(v.put_IsVisible);
    Set<&CtlGetBounds>(v.get_Bounds);
    Set<&CtlPutBounds>(v.put_Bounds);
    Set<&CtlGetZoom>(v.get_ZoomFactor);
    Set<&CtlPutZoom>(v.put_ZoomFactor);
    Set<&CtlMoveFocus>(v.MoveFocus);
#define VEXIL_EVENT(name)                              \
  Set<&AddEvent<Event::name>>(v.add_##name); \
  Set<&RemoveEvent<Event::name>>(v.remove_##name);
    VEXIL_EVENT(ZoomFactorChanged)
    VEXIL_EVENT(MoveFocusRequested)
    VEXIL_EVENT(GotFocus)
    VEXIL_EVENT(LostFocus)
    VEXIL_EVENT(AcceleratorKeyPressed)
#undef VEXIL_EVENT
    Set<&CtlGetParent>(v.get_ParentWindow);
    Set<&CtlPutParent>(v.put_ParentWindow);
    Set<&CtlNotifyMoved>(v.NotifyParentWindowPositionChanged);
    Set<&CtlClose>(v.Close);
    Set<&CtlGetWebView>(v.get_CoreWebView2);
    Set<&CtlGetBackground>(v.get_DefaultBackgroundColor);
    Set<&CtlPutBackground>(v.put_DefaultBackgroundColor);
    return t;
  }();
  auto* c = Make<Controller>();
  c->lpVtbl = &table.v;
  c->kind = "Controller";
  c->iids = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2};
  return c;
}

// ---------------------------------------------------------------------------------------------
// The environment

struct Environment : Object {};

HRESULT STDMETHODCALLTYPE EnvCreateController(Object*, HWND parent, void* handler) {
  auto b = Current();
  if (!b || !handler) return E_INVALIDARG;
  if (!::IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  {
    std::lock_guard lock(b->mutex);
    b->parent = parent;
  }
  Record(*b, "calls", "CreateCoreWebView2Controller");
  AddRefAny(handler);
  Post(*b, [b, handler] {
    if (Env(L"VEXIL_STAND_IN_WEBVIEW_FAIL") == "controller") {
      InvokeHandler("CreateCoreWebView2Controller completion", handler, E_ABORT, nullptr);
    } else {
      InvokeHandler("CreateCoreWebView2Controller completion", handler, S_OK, b->controller);
    }
    ReleaseAny(handler);
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvCreateResponse(Object*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                            Object** out) {
  if (!out) return E_POINTER;
  *out = MakeResponse(content, status, Utf8(reason), Utf8(headers));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvGetVersion(Object*, LPWSTR* out) { return Give("0.0.0.1 stand-in", out); }

Environment* MakeEnvironment() {
  static const Table<ICoreWebView2EnvironmentVtbl> table = [] {
    Table<ICoreWebView2EnvironmentVtbl> t;
    Set<&EnvCreateController>(t.v.CreateCoreWebView2Controller);
    Set<&EnvCreateResponse>(t.v.CreateWebResourceResponse);
    Set<&EnvGetVersion>(t.v.get_BrowserVersionString);
    Set<&AddEvent<Event::NewBrowserVersionAvailable>>(t.v.add_NewBrowserVersionAvailable);
    Set<&RemoveEvent<Event::NewBrowserVersionAvailable>>(t.v.remove_NewBrowserVersionAvailable);
    return t;
  }();
  auto* e = Make<Environment>();
  e->lpVtbl = &table.v;
  e->kind = "Environment";
  e->iids = {&IID_ICoreWebView2Environment};
  return e;
}

std::string Copy(const std::string& kind, int index, bool& found) {
  auto b = Current();
  found = false;
  if (!b) return {};
  std::lock_guard lock(b->mutex);
  auto it = b->records.find(kind);
  if (it == b->records.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.size()) return {};
  found = true;
  return it->second[static_cast<std::size_t>(index)];
}

// What the browser starts with: the loader's arguments and options, each overridden, as the
// runtime does, by its WEBVIEW2_* variable where the process's environment has one.
struct StartOptions {
  std::string browserFolder;
  std::string userData;
  std::string arguments;
  std::string channels;  // "<release channels mask> <search kind>"
  std::vector<std::string> variables;  // the WEBVIEW2_* names the environment held
};

StartOptions EffectiveStart(PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options) {
  StartOptions start;
  start.browserFolder = Utf8(browserFolder);
  start.userData = Utf8(userDataFolder);
  int channels = 0xF;  // every channel, the most stable first
  int searchKind = COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
  if (options) {
    LPWSTR text = nullptr;
    if (SUCCEEDED(options->lpVtbl->get_AdditionalBrowserArguments(options, &text))) start.arguments = Utf8(text);
    ::CoTaskMemFree(text);
    ICoreWebView2EnvironmentOptions7* seven = nullptr;
    if (SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions7,
                                                  reinterpret_cast<void**>(&seven))) &&
        seven) {
      COREWEBVIEW2_RELEASE_CHANNELS mask{};
      COREWEBVIEW2_CHANNEL_SEARCH_KIND kind{};
      if (SUCCEEDED(seven->lpVtbl->get_ReleaseChannels(seven, &mask))) channels = static_cast<int>(mask);
      if (SUCCEEDED(seven->lpVtbl->get_ChannelSearchKind(seven, &kind))) searchKind = static_cast<int>(kind);
      seven->lpVtbl->Release(seven);
    }
  }
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      const std::string text = Utf8(entry);
      const auto name = text.substr(0, text.find('='));
      if (_strnicmp(name.c_str(), "WEBVIEW2_", 9) == 0) start.variables.push_back(name);
    }
    ::FreeEnvironmentStringsW(block);
  }
  const auto overridden = [](const wchar_t* name, std::string& value) {
    wchar_t probe[1];
    ::SetLastError(ERROR_SUCCESS);
    if (::GetEnvironmentVariableW(name, probe, 1) > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      value = Env(name);
      return true;
    }
    return false;
  };
  overridden(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", start.browserFolder);
  overridden(L"WEBVIEW2_USER_DATA_FOLDER", start.userData);
  overridden(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", start.arguments);
  std::string value;
  if (overridden(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", value) && value == "1")
    searchKind = COREWEBVIEW2_CHANNEL_SEARCH_KIND_LEAST_STABLE;
  if (overridden(L"WEBVIEW2_CHANNEL_SEARCH_KIND", value) && value == "1")
    searchKind = COREWEBVIEW2_CHANNEL_SEARCH_KIND_LEAST_STABLE;
  if (overridden(L"WEBVIEW2_RELEASE_CHANNELS", value)) channels = -1;  // a list of the user's
  start.channels = std::to_string(channels) + " " + std::to_string(searchKind);
  return start;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loader's function

// Whether, while the library was being loaded, its own file could have been replaced: the host
// must hold the file it tested against every change until the load is done.
bool g_fileWasOpenToChange = false;

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 1]{};
  const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  // Only kernel calls here, under the loader's lock: the result is logged at the first call. A
  // file mapped as an image refuses writers already, but not a rename, which is as good for
  // whoever would put another file in its place before the load.
  const HANDLE h = ::CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    g_fileWasOpenToChange = true;
    ::CloseHandle(h);
  }
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const auto fail = Env(L"VEXIL_STAND_IN_WEBVIEW_FAIL");
  if (g_fileWasOpenToChange) {
    g_fileWasOpenToChange = false;
    LogLine("faults: the loader's file could have been replaced while it was loaded");
  }
  const StartOptions start = EffectiveStart(browserFolder, userDataFolder, options);
  LogLine("environment: browser folder '" + start.browserFolder + "' user data '" + start.userData + "'");
  if (fail == "loader") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!handler) return E_POINTER;
  auto b = std::make_shared<Browser>();
  b->uiThread = ::GetCurrentThreadId();
  b->messages = MakeMessageWindow();
  if (!b->messages) return HRESULT_FROM_WIN32(::GetLastError());
  b->records["user-data"].push_back(start.userData);
  b->records["browser-folder"].push_back(start.browserFolder);
  b->records["browser-arguments"].push_back(start.arguments);
  b->records["release-channels"].push_back(start.channels);
  b->records["start-variables"] = start.variables;
  LogLine("browser-arguments: " + start.arguments);
  LogLine("release-channels: " + start.channels);
  for (const auto& v : start.variables) LogLine("start-variables: " + v);
  b->environment = MakeEnvironment();
  b->controller = MakeController();
  b->webView = MakeWebView();
  b->settingsObject = MakeSettings();
  {
    std::lock_guard lock(g_browserMutex);
    g_browser = b;  // the previous browser's objects stay with whoever still holds them
  }
  AddRefAny(handler);
  Post(*b, [b, handler, fail] {
    if (fail == "environment") InvokeHandler("environment completion", handler, E_FAIL, nullptr);
    else InvokeHandler("environment completion", handler, S_OK, b->environment);
    ReleaseAny(handler);
  });
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                                                    LPWSTR* version) {
  if (Env(L"VEXIL_STAND_IN_WEBVIEW_FAIL") == "loader") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return Give("0.0.0.1 stand-in", version);
}

// ---------------------------------------------------------------------------------------------
// The test's functions (texts are UTF-8). Each runs its step on the browser's UI thread and
// waits for it; -1 means no browser exists or its thread takes no more work.

// A message from the page's main frame, or from a sub-frame at `frame` (null or empty: the
// main frame). 1 when the host has a handler for page messages, 0 when not.
extern "C" __declspec(dllexport) int VexilStandInPageMessage(const char* text, const char* frame) {
  auto b = Current();
  if (!b) return -1;
  int heard = -1;
  const std::string t = text ? text : "", f = frame ? frame : "";
  if (!RunOnUi(*b, [&] { heard = PageMessage(b, t, f) ? 1 : 0; })) return -1;
  return heard;
}

// The page navigates its main frame to the address: 1 when the host cancelled it, 0 when not.
extern "C" __declspec(dllexport) int VexilStandInNavigate(const char* uri) {
  auto b = Current();
  if (!b) return -1;
  int cancelled = -1;
  const std::string u = uri ? uri : "";
  if (!RunOnUi(*b, [&] { cancelled = StartNavigation(b, u, true, [](std::uint64_t) {}) ? 1 : 0; })) return -1;
  return cancelled;
}

// The page opens a new window at the address: 1 when the host handled (refused) it, 0 when
// the window would have opened.
extern "C" __declspec(dllexport) int VexilStandInNewWindow(const char* uri) {
  auto b = Current();
  if (!b) return -1;
  int handled = -1;
  const std::string u = uri ? uri : "";
  if (!RunOnUi(*b, [&] {
        auto* args = NewWindowArgs(u);
        Raise(*b, Event::NewWindowRequested, b->webView, args);
        handled = args->handled ? 1 : 0;
        Record(*b, "new-windows", u + (handled ? " refused" : " opened"));
        ReleaseAny(args);
      }))
    return -1;
  return handled;
}

// The page loads a resource (context: the interfaces' resource context number). The host's
// response status, 0 when it let the load go on, -2 when its filters never showed it the load.
// The response's content is copied to `content` (up to `size` bytes) when one is given.
extern "C" __declspec(dllexport) int VexilStandInRequest(const char* uri, int context, char* content, int size) {
  auto b = Current();
  if (!b) return -1;
  const std::string u = uri ? uri : "";
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    LoadResult result;
  };
  auto wait = std::make_shared<Wait>();
  auto done = [wait](const LoadResult& r) {
    std::lock_guard lock(wait->m);
    wait->result = r;
    wait->done = true;
    wait->cv.notify_all();
  };
  if (::GetCurrentThreadId() == b->uiThread) return -1;  // a deferral would need this thread
  if (!Post(*b, [b, u, context, done] { RequestResource(b, u, context, done); })) return -1;
  std::unique_lock lock(wait->m);
  if (!wait->cv.wait_for(lock, std::chrono::minutes(2), [&] { return wait->done; })) return -1;
  if (content && size > 0) {
    const auto n = std::min<std::size_t>(wait->result.content.size(), static_cast<std::size_t>(size));
    std::memcpy(content, wait->result.content.data(), n);
  }
  return wait->result.status == -1 ? -2 : wait->result.status;
}

// The browser's process of the kind (the interfaces' process-failed kind number) ends.
extern "C" __declspec(dllexport) int VexilStandInProcessFailed(int kind) {
  auto b = Current();
  if (!b) return -1;
  int heard = -1;
  if (!RunOnUi(*b, [&] {
        Record(*b, "process-failed", std::to_string(kind));
        auto* args = ProcessFailedArgs(kind);
        heard = Raise(*b, Event::ProcessFailed, b->webView, args) ? 1 : 0;
        ReleaseAny(args);
      }))
    return -1;
  return heard;
}

// Item `index` of the records of a kind, copied to `out` (up to `size` bytes); returns its
// length in bytes, or -1 when there is no such item. Kinds: "navigations", "navigation-starts",
// "documents", "document-scripts", "document-scripts-run", "scripts", "messages" (the host's
// string messages), "json-messages", "page-sent", "frame-sent", "settings", "filters",
// "requests", "new-windows", "controller", "bounds", "calls", "user-data", "browser-folder",
// "process-failed", "unimplemented", "faults" (what the host did that the runtime does not
// allow: a call from another thread, a message loop inside one of its handlers), "browser-arguments", "release-channels" ("<mask> <search
// kind>"), "start-variables" (the WEBVIEW2_* names the environment held at the start),
// "handlers-at-close" ("<event> <count>" for each event that still had handlers at Close).
extern "C" __declspec(dllexport) int VexilStandInRecord(const char* kind, int index, char* out, int size) {
  bool found = false;
  const auto text = Copy(kind ? kind : "", index, found);
  if (!found) return -1;
  if (out && size > 0) std::memcpy(out, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(size)));
  return static_cast<int>(text.size());
}

// The current value of a setting the host put ("IsWebMessageEnabled", ...): 1, 0, or -1 when
// the host never set it.
extern "C" __declspec(dllexport) int VexilStandInSetting(const char* name) {
  auto b = Current();
  if (!b || !name) return -1;
  std::lock_guard lock(b->mutex);
  auto it = b->settings.find(name);
  return it == b->settings.end() ? -1 : it->second == "true" ? 1 : 0;
}
