#pragma once

// Word-at-a-time tests over JSON string bytes, shared by the reader and the writer.

#include <cstdint>

namespace pvl::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero when some byte of `w` is '"', '\' or below 0x20 (false positives are possible
// only in bytes above a true match, so a nonzero result is always rechecked bytewise).
inline std::uint64_t needs_attention(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (zero_quote | zero_backslash | control) & kHighs;
}

}  // namespace pvl::json::scan
