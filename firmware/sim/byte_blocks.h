// Text examined sixteen bytes at a time, as a vector of the compiler's: GCC and Clang map it onto
// the processor's vector instructions where it has them, and onto plain ones elsewhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace firmware::sim::detail {

using Block = std::uint8_t __attribute__((vector_size(16)));
inline constexpr std::size_t kBlock = sizeof(Block);

inline Block load(const void* at) {
  Block b;
  std::memcpy(&b, at, kBlock);
  return b;
}

// A vector comparison's result as bytes: all ones where it holds, else zero.
template <typename Mask>
Block ones_where(Mask condition) {
  static_assert(sizeof(Mask) == sizeof(Block));
  Block b;
  std::memcpy(&b, &condition, sizeof b);
  return b;
}

inline bool any(Block b) {
  std::uint64_t half[2];
  std::memcpy(half, &b, sizeof half);
  return (half[0] | half[1]) != 0;
}

// The index of the first byte of `b` that is not zero (kBlock when none is).
inline std::size_t first_set(Block b) {
  std::uint64_t half[2];
  std::memcpy(half, &b, sizeof half);
  for (std::size_t h = 0; h < 2; ++h) {
    if (half[h] == 0) continue;
    const int bits =
        std::endian::native == std::endian::little ? std::countr_zero(half[h]) : std::countl_zero(half[h]);
    return h * 8 + static_cast<std::size_t>(bits) / 8;
  }
  return kBlock;
}

// How many of the `n` bytes at `p` come before the first that a JSON string cannot hold as it
// stands: a quote, a backslash, a control character or a byte of a UTF-8 sequence.
inline std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t k = 0;
  for (; k + kBlock <= n; k += kBlock) {
    const Block x = load(p + k);
    const Block special =
        ones_where(x == '"') | ones_where(x == '\\') | ones_where(x < 0x20) | ones_where(x >= 0x80);
    if (any(special)) return k + first_set(special);
  }
  for (; k < n; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return k;
}

}  // namespace firmware::sim::detail
