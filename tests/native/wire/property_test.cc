// Properties that hold for every message type: random values survive encode and decode,
// sizes are exact, copies are equal; and decoding random or mutated bytes never crashes,
// fails only with a known description, and is stable under decode, encode, decode.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "wire_test_util.h"

namespace pvl::wire::wire_property_test {
namespace {

// message() is checked for this opening, while known_description() matches description() without
// it, so the two texts of a ProtobufDecodeError are tested apart.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// Per-type work stays in small templates without test macros (they are instantiated for
// every message type); the checks live in the plain functions below.
struct RoundTrip {
  std::string_view name;
  bool size_exact, decoded_equal, copy_equal, framed_equal;
  std::string body, rendered, decoded_rendering;
};

template <class T>
RoundTrip round_trip(Generator& g) {
  T value{};
  Ops<T>::generate(value, g, 0);
  RoundTrip r{Ops<T>::kName, false, false, false, false, encode(value), render_pretty(value), ""};
  r.size_exact = r.body.size() == encoded_size(value);
  const T decoded = decode<T>(r.body);
  r.decoded_equal = decoded == value;
  // The second rendering is made only on a mismatch, where the assertion prints it next to the
  // original so that the differing field can be found.
  if (!r.decoded_equal) r.decoded_rendering = render_pretty(decoded);
  const T copy = value;
  // Equality alone would not show a copy that encodes differently, so the bytes are compared with
  // those of the original as well.
  r.copy_equal = copy == value && encode(copy) == r.body;
  r.framed_equal = decode_length_delimited<T>(encode_length_delimited(value)) == value;
  return r;
}

// When decoded is false, error and description hold the failure. When it is true, stable tells
// whether the value survived a second pass.
struct Probe {
  bool decoded = false;
  bool stable = false;
  std::string error, description;
};

template <class T>
Probe probe(std::string_view input, bool length_delimited) {
  Probe p;
  try {
    const T value = length_delimited ? decode_length_delimited<T>(input) : decode<T>(input);
    // Set before the value is encoded again. If decoding that new encoding throws, decoded stays
    // true and stable stays false, so the caller reports an unstable value and not a rejected
    // input.
    p.decoded = true;
    const std::string again = encode(value);
    const T second = decode<T>(again);
    // The second encoding is compared with the first one and not with the input, since different
    // bytes can decode to the same value, for example a varint padded with extra bytes.
    p.stable = second == value && encode(second) == again;
    (void)render_pretty(value);
  } catch (const ProtobufDecodeError& e) {
    p.error = e.message();
    p.description = e.description();
  }
  return p;
}

template <class T>
std::string random_encoding(Generator& g, bool length_delimited) {
  T value{};
  Ops<T>::generate(value, g, 0);
  return length_delimited ? encode_length_delimited(value) : encode(value);
}

struct TypeEntry {
  RoundTrip (*round_trip)(Generator&);
  Probe (*probe)(std::string_view, bool);
  std::string (*random_encoding)(Generator&, bool);
};

// Plain function pointers hide the message type, so one loop in each test can run over every entry
// of the list.
const TypeEntry kTypes[] = {
#define PVL_TYPE_ENTRY(Type, proto) {&round_trip<Type>, &probe<Type>, &random_encoding<Type>},
    PVL_WIRE_ALL_MESSAGES(PVL_TYPE_ENTRY)
#undef PVL_TYPE_ENTRY
};

TEST(WireProperties, RandomValuesSurviveEncodeAndDecode) {
  // The fixed seed makes a failure repeatable. One generator serves all types in turn, so adding
  // or moving a type changes the values drawn for those after it.
  Generator g(20240601);
  for (const TypeEntry& type : kTypes) {
    for (int i = 0; i < 40; ++i) {
      const RoundTrip r = type.round_trip(g);
      ASSERT_TRUE(r.size_exact) << r.name;
      ASSERT_TRUE(r.decoded_equal) << r.name << "\n" << r.rendered << "\n" << r.decoded_rendering;
      ASSERT_TRUE(r.copy_equal) << r.name;
      ASSERT_TRUE(r.framed_equal) << r.name;
    }
  }
}

bool known_description(std::string_view text) {
  static constexpr std::string_view kKnown[] = {
      "invalid varint",
      "buffer underflow",
      "delimited length exceeded",
      "invalid key value: ",
      "invalid wire type value: ",
      "invalid tag value: 0",
      "invalid wire type: ",
      "recursion limit reached",
      "unexpected end group tag",
      "invalid string value: data is not UTF-8 encoded",
  };
  for (const auto known : kKnown) {
    // Only the start has to match, which lets entries ending in a colon and a space cover texts
    // that go on with a value. A text shorter than the entry gives a shorter substr and does not
    // match.
    if (text.substr(0, known.size()) == known) return true;
  }
  return false;
}

std::string mutate(std::string bytes, Generator& g) {
  const std::size_t rounds = 1 + g.below(3);
  for (std::size_t r = 0; r < rounds; ++r) {
    // Empty bytes get position 0 without a draw. The inserting cases can still use it, while those
    // that overwrite or erase check for empty first.
    const std::size_t at = bytes.empty() ? 0 : g.below(bytes.size());
    switch (g.below(7)) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<char>(g.below(256));
        break;
      case 1:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(g.below(256)));
        break;
      case 2:
        if (!bytes.empty()) bytes.erase(at, 1 + g.below(4));
        break;
      case 3:
        bytes.resize(at);
        break;
      case 4:
        // Repeats up to eight bytes in place: with "abcd", position 1 and length 2 the result is
        // "abcbcd". Near the end substr yields fewer bytes.
        bytes.insert(at, bytes.substr(at, 1 + g.below(8)));
        break;
      case 5: {
        // Keys and counts that exercise groups, wire types and long varints.
        static constexpr char kInteresting[] = {'\x0b', '\x0c', '\x0f', '\x00', '\x7f',
                                                '\x80', '\xff', '\x4b', '\x4c'};
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     kInteresting[g.below(sizeof kInteresting)]);
        break;
      }
      default:
        // Flipping one bit always changes the byte, whereas case 0 may draw the value that is
        // already there.
        if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << g.below(8)));
    }
  }
  return bytes;
}

TEST(WireRobustness, RandomAndMutatedInputsNeverCrash) {
  Generator g(777);
  std::size_t cases = 0;
  std::size_t decoded = 0;
  auto check = [&](const TypeEntry& type, std::string_view input, bool length_delimited) {
    ++cases;
    const Probe p = type.probe(input, length_delimited);
    if (p.decoded) {
      ++decoded;
      EXPECT_TRUE(p.stable) << testing::to_hex(input);
    } else {
      EXPECT_EQ(p.error.substr(0, kPrefix.size()), kPrefix);
      EXPECT_TRUE(known_description(p.description)) << p.error;
    }
  };
  for (const TypeEntry& type : kTypes) {
    for (int i = 0; i < 150; ++i) {
      std::string random;
      // The length is drawn once, in the loop header, and lies between 0 and 47, so empty input is
      // tried too.
      for (std::size_t n = g.below(48); n > 0; --n) random += static_cast<char>(g.below(256));
      check(type, random, g.chance(50));
      const std::string mutated = mutate(type.random_encoding(g, g.chance(50)), g);
      // The same bytes are read both bare and framed, whichever way they were encoded, so a length
      // prefix also gets parsed as a field key and a key as a length.
      check(type, mutated, false);
      check(type, mutated, true);
    }
  }
  // Some inputs must get through, or the mutations test nothing but the error paths.
  EXPECT_GT(decoded, cases / 20);
  std::printf("wire robustness: %zu decode cases, %zu decoded\n", cases, decoded);
}

}  // namespace
}  // namespace pvl::wire::wire_property_test
