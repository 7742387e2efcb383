// In-memory protection through CryptProtectMemory (same-process scope). The system call only
// encrypts whole blocks and cannot tell its own output from other bytes, so the sealed form
// carries the length and a digest of the plain bytes inside the encrypted part.
#include "platform/memory_protection.h"
#include "platform/windows/win32.h"

#include <dpapi.h>

#include <cstring>

#include "platform/crypto.h"

namespace vexil::platform {
namespace {
constexpr std::size_t kHeader = 8 + 16;  // length, then the first half of the digest
}

std::optional<std::vector<std::uint8_t>> ProtectMemory(std::span<const std::uint8_t> plain) {
  const std::size_t body = kHeader + plain.size();
  const std::size_t size = (body + CRYPTPROTECTMEMORY_BLOCK_SIZE - 1) / CRYPTPROTECTMEMORY_BLOCK_SIZE *
                           CRYPTPROTECTMEMORY_BLOCK_SIZE;
  std::vector<std::uint8_t> sealed(size, 0);
  const std::uint64_t length = plain.size();
  for (int i = 0; i < 8; ++i) sealed[i] = static_cast<std::uint8_t>(length >> (8 * i));
  const auto digest = crypto::Sha256(plain);
  std::memcpy(sealed.data() + 8, digest.data(), 16);
  if (!plain.empty()) std::memcpy(sealed.data() + kHeader, plain.data(), plain.size());
  if (!::CryptProtectMemory(sealed.data(), static_cast<DWORD>(sealed.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
    SecureWipe(sealed.data(), sealed.size());
    return std::nullopt;
  }
  return sealed;
}

std::optional<SecureBuffer> UnprotectMemory(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kHeader || sealed.size() % CRYPTPROTECTMEMORY_BLOCK_SIZE) return std::nullopt;
  SecureBuffer work(sealed);
  if (!::CryptUnprotectMemory(work.data(), static_cast<DWORD>(work.size()), CRYPTPROTECTMEMORY_SAME_PROCESS))
    return std::nullopt;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(work.data()[i]) << (8 * i);
  if (length > work.size() - kHeader) return std::nullopt;
  const std::span<const std::uint8_t> plain(work.data() + kHeader, static_cast<std::size_t>(length));
  const auto digest = crypto::Sha256(plain);
  if (std::memcmp(digest.data(), work.data() + 8, 16) != 0) return std::nullopt;
  return SecureBuffer(plain);
}

}  // namespace vexil::platform
