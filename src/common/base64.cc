/*
 * Converts between bytes and Base64 text, both directions resting on one alphabet string from
 * which the decode table is derived. The decoder works in two stages: full blocks of eight go
 * straight to output, then the last block is collected in one integer so that padding and leftover
 * bits can be checked before its bytes are written.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

#include "common/error.h"

namespace pvl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr auto kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

Error invalid_byte(std::size_t offset, unsigned char byte) {
  return Error("Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t n = text.size();
  if (n % 4 == 1) {
    if (byte(n - 1) != '=' && kDecode[byte(n - 1)] == kInvalid) throw invalid_byte(n - 1, byte(n - 1));
    throw Error("Encoded text cannot have a 6-bit remainder.");
  }
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  // Every block of eight but the last holds symbols only.
  const std::size_t last_block = n == 0 ? 0 : (n - 1) / 8 * 8;
  std::uint32_t bits = 0;
  int held = 0;
  // This part is a multiple of eight symbols long, so `held` is back at 0 when the loop ends and
  // no bits carry over. A '=' here is rejected as an invalid byte.
  for (std::size_t i = 0; i < last_block; ++i) {
    const std::uint8_t v = kDecode[byte(i)];
    if (v == kInvalid) throw invalid_byte(i, byte(i));
    bits = bits << 6 | v;
    if (++held == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      held = 0;
    }
  }
  // The last block: symbols, then padding only in the third or fourth place of a group
  // of four, and nothing but padding after it.
  std::uint64_t tail = 0;
  std::size_t symbols = 0, padding = 0, first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = last_block; i < n; ++i) {
    const std::size_t k = i - last_block;
    if (byte(i) == '=') {
      // A group needs two symbols to carry one byte, so padding cannot start earlier. Once padding
      // was seen, its first place is reported: "QQ====" fails at k = 4 but names offset 2.
      if (k % 4 < 2) throw invalid_byte(padding > 0 ? first_padding : i, '=');
      if (padding++ == 0) first_padding = i;
      continue;
    }
    if (padding > 0) throw invalid_byte(first_padding, '=');
    const std::uint8_t v = kDecode[byte(i)];
    if (v == kInvalid) throw invalid_byte(i, byte(i));
    last_symbol = byte(i);
    tail = tail << 6 | v;
    ++symbols;
  }
  // Whole bytes carried by the symbols of the last block; the remaining low bits must be
  // zero.
  const std::size_t tail_bits = symbols * 6;
  const std::size_t whole = tail_bits / 8;
  const std::size_t unused = tail_bits - whole * 8;
  // "QQ" gives 12 bits, 16 << 6 | 16 = 1040, with 1 whole byte and 4 unused bits, all zero; 1040
  // >> 4 = 65, "A". "QR" gives 1041, whose low bit is set, so it is refused.
  if (unused != 0 && (tail & ((std::uint64_t{1} << unused) - 1)) != 0) {
    throw Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                std::to_string(last_block + symbols - 1) + ".");
  }
  tail >>= unused;
  // Highest byte first, to keep the input order.
  for (std::size_t b = whole; b > 0; --b) out += static_cast<char>(tail >> ((b - 1) * 8));
  return out;
}

}  // namespace pvl
