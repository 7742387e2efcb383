#pragma once
// A value built on first use and kept for the rest of the run.
//
// One caller builds while the others wait for it, and afterwards every caller gets the same
// object. A build that throws, or that reports its value incomplete, keeps nothing: the next
// call builds again, so one failure does not stick for the whole run.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vexil {

template <class T>
class BuiltOnce {
public:
  // What a build gives: the value, and whether it is whole enough to keep.
  struct Built {
    T Value;
    bool Keep = true;
  };

  // The kept value, or the value of a new build. `build` returns a T (always kept) or a
  // Built; what it throws reaches the caller.
  template <class Build>
  std::shared_ptr<const T> Get(Build&& build) {
    std::lock_guard lock(mutex_);
    if (value_) return value_;
    auto result = build();
    if constexpr (std::is_same_v<decltype(result), Built>) {
      auto made = std::make_shared<const T>(std::move(result.Value));
      if (result.Keep) value_ = made;
      return made;
    } else {
      value_ = std::make_shared<const T>(std::move(result));
      return value_;
    }
  }

  // Whether `value` is the kept object (and not a value handed out without keeping it).
  [[nodiscard]] bool Holds(const std::shared_ptr<const T>& value) const {
    std::lock_guard lock(mutex_);
    return value_ != nullptr && value_ == value;
  }

  // Forgets the kept value (tests).
  void Reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace vexil
