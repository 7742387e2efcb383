#pragma once
// A byte buffer for secret material: keys, nonces, tokens, envelope plaintext. Its bytes are
// wiped with zeros when it is released, so a secret does not outlive its use in memory.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil {

inline void SecureWipe(void* data, std::size_t size) noexcept {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  while (size--) *p++ = 0;
}

class SecureBuffer {
public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size) : bytes_(size) {}
  explicit SecureBuffer(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
  explicit SecureBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecureBuffer() { Wipe(); }

  // Zeros the bytes and empties the buffer.
  void Wipe() noexcept {
    if (!bytes_.empty()) SecureWipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return bytes_; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Grows or shrinks; bytes cut off are wiped first. Growing may move the bytes, so the old
  // block is wiped through a copy.
  void resize(std::size_t n) {
    if (n < bytes_.size()) {
      SecureWipe(bytes_.data() + n, bytes_.size() - n);
      bytes_.resize(n);
    } else if (n > bytes_.capacity()) {
      std::vector<std::uint8_t> bigger(n);
      std::copy(bytes_.begin(), bytes_.end(), bigger.begin());
      Wipe();
      bytes_ = std::move(bigger);
    } else {
      bytes_.resize(n);
    }
  }

private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vexil
