#pragma once

// Word-at-a-time tests over JSON string bytes, shared by the reader and the writer.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace pvl::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The tests below take `w` as eight bytes loaded in memory order and flag a byte by its
// high bit. A flag can be false only in a byte above a true one (a borrow carries upward),
// so the first flagged byte in memory order always holds a true match.

// Flags the bytes of `w` that are '"' or '\'.
inline std::uint64_t quote_or_backslash(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

// Flags the bytes of `w` that are '"', '\' or below 0x20.
inline std::uint64_t needs_attention(std::uint64_t w) {
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return quote_or_backslash(w) | control;
}

// How many bytes in memory order precede the first flagged one of a nonzero result.
inline std::size_t first_flagged(std::uint64_t flagged) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flagged)) / 8;
  }
}

}  // namespace pvl::json::scan
