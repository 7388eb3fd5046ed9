#include "ab_media/address_set.h"

#include <bit>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

namespace pvl::ab_media {

namespace {

constexpr std::size_t kGroupWidth = 16;

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return word;
}

// The hash of one address as the table keys it: its bytes, then the byte 0xFF.
std::uint64_t address_hash(std::string_view address) {
  std::string keyed;
  keyed.reserve(address.size() + 1);
  keyed.append(address);
  keyed.push_back('\xff');
  return sip_hash_1_3(keyed);
}

std::size_t bucket_count(std::size_t capacity) {
  if (capacity < 4) return 4;
  if (capacity < 8) return 8;
  return std::bit_ceil(capacity * 8 / 7);
}

// The bucket an insertion takes: the first free one of the probe sequence from `start`.
std::size_t free_bucket(const std::vector<bool>& full, std::size_t start) {
  const std::size_t mask = full.size() - 1;
  if (full.size() < kGroupWidth) {
    // One group covers the whole table; what lies past its end reads as free and sends
    // the insertion back to the first free bucket from the table's start.
    for (std::size_t i = start; i <= mask; ++i) {
      if (!full[i]) return i;
    }
    for (std::size_t i = 0; i <= mask; ++i) {
      if (!full[i]) return i;
    }
    return 0;  // not reached: the table always keeps a free bucket
  }
  std::size_t position = start;
  std::size_t stride = 0;
  for (;;) {
    for (std::size_t offset = 0; offset < kGroupWidth; ++offset) {
      const std::size_t bucket = (position + offset) & mask;
      if (!full[bucket]) return bucket;
    }
    stride += kGroupWidth;
    position = (position + stride) & mask;
  }
}

}  // namespace

std::uint64_t sip_hash_1_3(std::string_view bytes) {
  SipState state;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.compress(little_endian_word(bytes, at, 8));
  const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) |
                             little_endian_word(bytes, whole, bytes.size() - whole);
  state.compress(last);
  state.v2 ^= 0xff;
  state.round();
  state.round();
  state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::vector<std::string_view> address_set_order(std::span<const std::string> list) {
  if (list.empty()) return {};
  const std::size_t buckets = bucket_count(list.size());
  std::vector<bool> full(buckets, false);
  std::vector<std::optional<std::string_view>> slots(buckets);
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  for (const std::string& address : list) {
    if (!seen.insert(address).second) continue;
    const std::size_t start = static_cast<std::size_t>(address_hash(address)) & (buckets - 1);
    const std::size_t bucket = free_bucket(full, start);
    full[bucket] = true;
    slots[bucket] = address;
  }
  std::vector<std::string_view> order;
  order.reserve(seen.size());
  for (const auto& slot : slots) {
    if (slot.has_value()) order.push_back(*slot);
  }
  return order;
}

}  // namespace pvl::ab_media
