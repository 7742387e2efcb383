#pragma once
// COM helpers of the Win32 files: an owning interface pointer, and callback objects that carry
// a function, for the handler interfaces that have one Invoke.
#include "platform/windows/win32.h"

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace vexil::platform::win32 {

template <class T>
class ComPtr {
public:
  ComPtr() = default;
  ComPtr(T* p) noexcept : p_(p) {  // takes a new reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }
  // Adopts a reference the caller already owns (an out-parameter's).
  static ComPtr Adopt(T* p) noexcept {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  void reset() noexcept {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // For an out-parameter: releases what is held first.
  T** out() noexcept {
    reset();
    return &p_;
  }
  [[nodiscard]] T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  template <class U>
  [[nodiscard]] ComPtr<U> As(const IID& iid) const noexcept {
    ComPtr<U> u;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(u.out()));
    return u;
  }

private:
  T* p_ = nullptr;
};

// The reference count of an object of ours that answers for the interfaces I...; it is
// deleted with its last reference. Made with a count of 1, for ComPtr::Adopt.
template <class... I>
class ComObject : public I... {
public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // QueryInterface's answer: `found` (the interface asked for), or none of this object's.
  HRESULT Answer(void* found, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = found;
    if (!found) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

private:
  std::atomic<ULONG> refs_{1};
};

// An object of handler interface I (whose IID is Id) that calls a function. A failure the
// function throws never crosses into the caller: it becomes E_FAIL.
template <class I, const IID& Id, class... A>
class Callback final : public ComObject<I> {
public:
  using Function = std::function<HRESULT(A...)>;

  static ComPtr<I> Make(Function fn) { return ComPtr<I>::Adopt(new Callback(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return this->Answer(IsEqualIID(iid, Id) || IsEqualIID(iid, IID_IUnknown) ? static_cast<I*>(this) : nullptr, out);
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      return fn_ ? fn_(args...) : S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

private:
  explicit Callback(Function fn) : fn_(std::move(fn)) {}
  ~Callback() override = default;

  Function fn_;
};

}  // namespace vexil::platform::win32
