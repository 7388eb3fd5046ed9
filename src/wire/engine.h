/*
 * Turns a compile-time list of field descriptors into the size, write, read, compare, render and
 * generate operations of a message. PVL_WIRE_DEFINE builds a schema and defines the type's Ops,
 * whose functions fold over the descriptors; a descriptor handles the container and presence, and
 * passes single values to a codec, which for a nested message goes back to that message's Ops.
 * Writing works on a bare pointer without bounds, so the size computed beforehand must match the
 * bytes written exactly. Reading passes one Reader through all levels with a nesting budget that
 * shrinks on the way down, and failures gather their path on the way up.
 */
#pragma once

// The declarative protobuf engine. A message's descriptor lists its fields in wire order:
//
//   PVL_WIRE_DEFINE(ComputeNode,
//       field(1, "node_name", &ComputeNode::node_name),
//       oneof("node", &ComputeNode::node, member<1>(2, "Leaf"), member<2>(3, "Branch"),
//             member<3>(4, "Parameter"), member<4>(6, "Airlock")),
//       field(5, "rate_limiting", &ComputeNode::rate_limiting));
//
// The C++ type of a member decides its presence: a plain scalar is left out at its default,
// std::optional is written whenever present, std::vector once per element, std::map once per
// entry in key order, and a std::variant (first alternative std::monostate) is a oneof whose
// member<I> is the variant's alternative I. The value codec is deduced from the element type
// (std::string is text, checked for UTF-8 when read); pass kBytes, enumeration(names) or
// another codec as the last argument to choose it. A oneof is declared at the place of its
// lowest member number, which is where it is written; rendering lists plain fields first and
// oneofs after them.
//
// Include this header only from the package sources under wire/messages/: it instantiates
// the engine for the messages defined there.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "wire/reader.h"
#include "wire/shared_list.h"
#include "wire/wire.h"

namespace pvl::wire {

namespace detail {

// Counts groups of seven bits: 127 takes one byte, 128 takes two. Zero still takes one byte, which
// is why the count starts at 1.
constexpr std::size_t constexpr_varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The field number sits above the three bits of the wire type: number 2 with a length-delimited
// value gives (2 << 3) | 2 = 0x12. The number is widened before the shift so that its high bits
// are kept.
constexpr std::uint64_t key_value(std::uint32_t number, WireType type) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type);
}

void render_text(RenderBuffer& out, std::string_view text);
void render_bytes(RenderBuffer& out, std::string_view bytes, RenderStyle style, int depth);
void render_float(RenderBuffer& out, float value);
void render_unsigned(RenderBuffer& out, std::uint64_t value);
void render_signed(RenderBuffer& out, std::int64_t value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsSharedList : std::false_type {};
template <class T>
struct IsSharedList<SharedList<T>> : std::true_type {};
// Matches maps with string keys only. A map with another key type counts as one plain value, which
// codec_for refuses unless it is itself a declared message.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// The type that one codec call handles: one container layer is taken off, and for a map it is the
// value type, since keys go through StringCodec. Containers do not nest, so a vector of optionals
// would yield an optional as its element.
template <class T>
struct Element {
  using type = T;
};
template <class T>
struct Element<std::optional<T>> {
  using type = T;
};
template <class T>
struct Element<std::vector<T>> {
  using type = T;
};
template <class T>
struct Element<SharedList<T>> {
  using type = T;
};
template <class T>
struct Element<std::map<std::string, T>> {
  using type = T;
};

}  // namespace detail

// ---- Value codecs: how one value of a kind is sized, written, read, compared, rendered ----

struct StringCodec {
  using Value = std::string;
  static constexpr WireType kWire = WireType::LengthDelimited;
  bool is_default(const Value& v) const { return v.empty(); }
  // The length prefix counts bytes, not characters: a three-byte text takes 1 + 3 = 4 bytes.
  std::size_t size(const Value& v) const { return detail::varint_size(v.size()) + v.size(); }
  char* write(char* out, const Value& v) const {
    out = detail::write_varint(out, v.size());
    if (!v.empty()) std::memcpy(out, v.data(), v.size());
    return out + v.size();
  }
  void read(Reader& reader, Value& v, int) const {
    const std::string_view bytes = reader.length_delimited();
    if (!detail::is_utf8(bytes)) {
      // The target is emptied before the failure is raised, so it keeps neither the bad bytes nor
      // an earlier value.
      v.clear();
      detail::fail("invalid string value: data is not UTF-8 encoded");
    }
    v.assign(bytes);
  }
  bool equal(const Value& a, const Value& b) const { return a == b; }
  void render(RenderBuffer& out, const Value& v, RenderStyle, int) const { detail::render_text(out, v); }
  void generate(Value& v, Generator& g, int) const { v = g.text(); }
};

// Shares the size, write and equality of StringCodec and hides its read, render and generate.
// Nothing here is virtual, so the codec must be held by its own type; used as a StringCodec it
// would check for UTF-8 again.
struct BytesCodec : StringCodec {
  void read(Reader& reader, Value& v, int) const { v.assign(reader.length_delimited()); }
  void render(RenderBuffer& out, const Value& v, RenderStyle style, int depth) const {
    detail::render_bytes(out, v, style, depth);
  }
  void generate(Value& v, Generator& g, int) const { v = g.bytes(); }
};

// Integers carried as varints: T is the in-memory type; the wire value is the 64-bit
// (sign-extended for signed types) value, and reading keeps the low bits of T.
template <class T>
struct VarintCodec {
  using Value = T;
  static constexpr WireType kWire = WireType::Varint;
  // Signed values are widened with their sign first, so an int32 of -1 becomes 64 one bits and
  // takes ten bytes. Size and write both go through this function and therefore agree.
  static std::uint64_t wire_value(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  bool is_default(const T& v) const { return v == T{}; }
  std::size_t size(const T& v) const { return detail::varint_size(wire_value(v)); }
  char* write(char* out, const T& v) const { return detail::write_varint(out, wire_value(v)); }
  void read(Reader& reader, T& v, int) const {
    const std::uint64_t raw = reader.varint();
    if constexpr (std::is_same_v<T, bool>) {
      // Tests all 64 bits, so a wire value of 256 is true, where cutting it to one byte first
      // would give false.
      v = raw != 0;
    } else {
      using Unsigned = std::make_unsigned_t<T>;
      // Keeps the low bits without a range check: for int32, 2^32 + 5 reads as 5, and the ten-byte
      // form of -1 reads as -1 again.
      v = static_cast<T>(static_cast<Unsigned>(raw));
    }
  }
  bool equal(const T& a, const T& b) const { return a == b; }
  void render(RenderBuffer& out, const T& v, RenderStyle, int) const {
    if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_signed_v<T>) {
      detail::render_signed(out, v);
    } else {
      detail::render_unsigned(out, v);
    }
  }
  void generate(T& v, Generator& g, int) const {
    if constexpr (std::is_same_v<T, bool>) {
      v = g.chance(50);
    } else {
      // Small values, the extremes and (for signed types) negative values.
      switch (g.below(4)) {
        case 0:
          v = 0;
          break;
        case 1:
          v = static_cast<T>(g.below(300));
          break;
        case 2:
          v = static_cast<T>(g.next());
          break;
        default:
          // Signed types get a small negative number here, which exercises the ten-byte form;
          // unsigned types get their largest value.
          v = std::is_signed_v<T> ? static_cast<T>(-1 - static_cast<T>(g.below(5))) : T(~T{});
      }
    }
  }
};

// An int32 enumeration: written like int32; rendered by name where the value has one.
struct EnumName {
  std::int32_t value;
  std::string_view name;
};

// Holds a bare pointer to the name table, which must outlive the codec; for a descriptor in a
// constexpr schema that means static storage. Reading accepts numbers without a name and keeps
// them as they are, so they are written back unchanged.
struct EnumCodec : VarintCodec<std::int32_t> {
  const EnumName* names;
  std::size_t count;
  void render(RenderBuffer& out, const std::int32_t& v, RenderStyle, int) const {
    // The first match wins, so where two names share a value the earlier entry is the one shown.
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i].value == v) {
        out += names[i].name;
        return;
      }
    }
    detail::render_signed(out, v);
  }
  void generate(std::int32_t& v, Generator& g, int) const {
    v = g.chance(75) ? names[g.below(count)].value : static_cast<std::int32_t>(g.next());
  }
};

// Takes the table by array reference, so the count comes from its type and cannot be zero. The
// generator relies on that when it picks an entry.
template <std::size_t N>
constexpr EnumCodec enumeration(const EnumName (&names)[N]) {
  return EnumCodec{{}, names, N};
}

// A 32-bit IEEE float in the fixed32 wire type; 0.0 and -0.0 are its default.
struct FloatCodec {
  using Value = float;
  static constexpr WireType kWire = WireType::ThirtyTwoBit;
  // NaN compares unequal to zero and is therefore written. A plain field of -0.0 is left out and
  // reads back as 0.0, while an optional or a list element is written with its sign.
  bool is_default(const float& v) const { return v == 0.0f; }
  std::size_t size(const float&) const { return 4; }
  char* write(char* out, const float& v) const {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    // Shifting the bits out puts the lowest byte first whatever the byte order of the host: 1.0
    // has the bits 0x3f800000 and is written as 00 00 80 3f.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return out + 4;
  }
  void read(Reader& reader, float& v, int) const {
    const std::uint32_t bits = reader.fixed32();
    std::memcpy(&v, &bits, 4);
  }
  // Compares numbers, not bits: 0.0 equals -0.0, and a message holding NaN is not equal to its own
  // copy.
  bool equal(const float& a, const float& b) const { return a == b; }
  void render(RenderBuffer& out, const float& v, RenderStyle, int) const { detail::render_float(out, v); }
  void generate(float& v, Generator& g, int) const {
    // Yields multiples of one eighth from -250 to 250. A float holds these exactly, and NaN, which
    // would break a comparison after a round trip, does not occur.
    v = static_cast<float>(static_cast<std::int64_t>(g.below(4001)) - 2000) / 8.0f;
  }
};

// A nested message: its byte count, then its body, read one level deeper in the budget.
template <class M>
struct MessageCodec {
  using Value = M;
  static constexpr WireType kWire = WireType::LengthDelimited;
  // Used for map values only: a message value with an empty body is left out of its entry.
  bool is_default(const M& v) const { return Ops<M>::body_size(v) == 0; }
  std::size_t size(const M& v) const {
    const std::size_t body = Ops<M>::body_size(v);
    return detail::varint_size(body) + body;
  }
  char* write(char* out, const M& v) const {
    // The body is measured before it is written because its length comes first. Sizes are not
    // remembered here: each enclosing message measures its nested ones again when it writes its
    // own length.
    return Ops<M>::write_body(v, detail::write_varint(out, Ops<M>::body_size(v)));
  }
  void read(Reader& reader, M& v, int budget) const {
    // Checked before the length is read, so the budget does not go below zero. With a budget of 1
    // this message is read and its fields get 0, so a message nested within it fails.
    if (budget == 0) detail::fail("recursion limit reached");
    const unsigned char* limit = reader.region();
    // The target is not cleared first. When the same nested message arrives twice, the second is
    // merged into the first: lists grow, and scalars that occur again are replaced.
    Ops<M>::read_fields(v, reader, limit, budget - 1);
  }
  bool equal(const M& a, const M& b) const { return Ops<M>::equal(a, b); }
  void render(RenderBuffer& out, const M& v, RenderStyle style, int depth) const {
    Ops<M>::render(out, v, style, depth);
  }
  // The depth grows by one per nested message and reaches the generator through present and count.
  // A message that can contain itself stops growing only when one of these declines.
  void generate(M& v, Generator& g, int depth) const { Ops<M>::generate(v, g, depth + 1); }
};

inline constexpr BytesCodec kBytes{};

namespace detail {

// Stands for a codec that is still to be deduced: member<I>() does not know the variant, so the
// type of its alternative is settled later in resolve_member.
struct AutoCodec {};

template <class E>
constexpr auto codec_for() {
  if constexpr (std::is_same_v<E, std::string>) {
    return StringCodec{};
  } else if constexpr (std::is_same_v<E, float>) {
    // Only float is handled among the floating-point types; a double reaches the assertion below.
    // The same holds for C++ enum types, so enumeration members are held as std::int32_t.
    return FloatCodec{};
  } else if constexpr (std::is_integral_v<E>) {
    return VarintCodec<E>{};
  } else {
    static_assert(Message<E>, "a field's element type must be a scalar or a declared message");
    return MessageCodec<E>{};
  }
}

template <class E, class C>
constexpr auto resolve_codec(C codec) {
  if constexpr (std::is_same_v<C, AutoCodec>) {
    return codec_for<E>();
  } else {
    static_assert(std::is_same_v<typename C::Value, E>, "codec does not fit the member's type");
    return codec;
  }
}

// Size of a map entry without its own key and length. The 1 is the key byte of entry field 1 or 2,
// both small enough for one byte. The key "a" with the varint value 5 gives (1 + 2) + (1 + 1) = 5.
// An empty key with a default value gives 0, and the entry is still written, with length 0.
template <class Codec, class Value>
std::size_t entry_body_size(const Codec& codec, const std::string& key, const Value& value) {
  std::size_t size = 0;
  if (!key.empty()) size += 1 + StringCodec{}.size(key);
  if (!codec.is_default(value)) size += 1 + codec.size(value);
  return size;
}

}  // namespace detail

// ---- Field descriptors ----

template <class M, class V, class Codec>
struct Field {
  static constexpr bool kOneof = false;
  std::uint32_t number;
  std::string_view name;
  V M::*member;
  Codec codec;

  constexpr std::uint32_t first_number() const { return number; }
  std::size_t key_size() const {
    return detail::constexpr_varint_size(detail::key_value(number, Codec::kWire));
  }
  char* write_key(char* out) const {
    return detail::write_varint(out, detail::key_value(number, Codec::kWire));
  }

  std::size_t size(const M& m) const {
    const V& v = m.*member;
    if constexpr (detail::IsOptional<V>::value) {
      // Presence decides, not the value: an optional holding 0 still takes its key and one byte.
      return v ? key_size() + codec.size(*v) : 0;
    } else if constexpr (detail::IsVector<V>::value) {
      // Each element carries its own key, and default elements count too, since leaving one out
      // would shorten the list. Varints 1 and 2 in field 1 become 08 01 08 02, four bytes.
      std::size_t total = key_size() * v.size();
      for (const auto& e : v) total += codec.size(e);
      return total;
    } else if constexpr (detail::IsSharedList<V>::value) {
      // Asking for the size already has the run encoded, so the size and the later copy come from
      // the same bytes.
      return shared_run(v).size();
    } else if constexpr (detail::IsMap<V>::value) {
      std::size_t total = 0;
      for (const auto& [key, value] : v) {
        const std::size_t entry = detail::entry_body_size(codec, key, value);
        total += key_size() + detail::varint_size(entry) + entry;
      }
      return total;
    } else {
      return codec.is_default(v) ? 0 : key_size() + codec.size(v);
    }
  }

  char* write(char* out, const M& m) const {
    const V& v = m.*member;
    if constexpr (detail::IsOptional<V>::value) {
      if (v) out = codec.write(write_key(out), *v);
    } else if constexpr (detail::IsVector<V>::value) {
      for (const auto& e : v) out = codec.write(write_key(out), e);
    } else if constexpr (detail::IsSharedList<V>::value) {
      const std::string& run = shared_run(v);
      if (!run.empty()) std::memcpy(out, run.data(), run.size());
      out += run.size();
    } else if constexpr (detail::IsMap<V>::value) {
      for (const auto& [key, value] : v) {
        // The conditions on key and value below must mirror entry_body_size; otherwise this length
        // prefix would not match the bytes that follow it.
        out = detail::write_varint(write_key(out), detail::entry_body_size(codec, key, value));
        // 0x0a is the key of entry field 1 with a length-delimited value: (1 << 3) | 2.
        if (!key.empty()) out = StringCodec{}.write(detail::write_varint(out, 0x0a), key);
        if (!codec.is_default(value)) {
          out = codec.write(detail::write_varint(out, detail::key_value(2, Codec::kWire)), value);
        }
      }
    } else {
      if (!codec.is_default(v)) out = codec.write(write_key(out), v);
    }
    return out;
  }

  // The bytes of a shared list's elements, each with its key: encoded once per list and
  // copied for every message that holds the list.
  template <class E>
  const std::string& shared_run(const SharedList<E>& list) const {
    // Measures first, then writes in place into a string of exactly that size. The comparison at
    // the end catches a codec whose size and write disagree before the run is copied into
    // messages.
    const auto encode = [&](const std::vector<E>& items, std::string& out) {
      std::size_t total = key_size() * items.size();
      for (const auto& e : items) total += codec.size(e);
      out.resize(total);
      char* at = out.data();
      for (const auto& e : items) at = codec.write(write_key(at), e);
      const auto written = static_cast<std::size_t>(at - out.data());
      if (written != total) detail::size_mismatch(Ops<M>::kName, total, written);
    };
    // The field's key is passed along because it is part of the encoded bytes: the same list under
    // another number or wire type needs a different run.
    return list.encoded(detail::key_value(number, Codec::kWire), encode);
  }

  bool read(M& m, Key key, Reader& reader, int budget) const {
    // Returns false without consuming anything, so that the next descriptor can be tried. A
    // matching number with the wrong wire type is a failure instead, and is not skipped as an
    // unknown field.
    if (key.number != number) return false;
    try {
      if (key.wire_type != Codec::kWire) detail::fail_wire_type(key.wire_type, Codec::kWire);
      V& v = m.*member;
      if constexpr (detail::IsOptional<V>::value) {
        // A value that is already there is kept and read into, so a repeated optional message is
        // merged while a repeated scalar is replaced.
        if (!v) v.emplace();
        codec.read(reader, *v, budget);
      } else if constexpr (detail::IsVector<V>::value) {
        // The element is appended before it is read, so a failure leaves a partly read element
        // behind. The message is not rolled back, and callers must not use it after a failure.
        v.emplace_back();
        codec.read(reader, v.back(), budget);
      } else if constexpr (detail::IsSharedList<V>::value) {
        auto& items = v.mutable_items();
        items.emplace_back();
        codec.read(reader, items.back(), budget);
      } else if constexpr (detail::IsMap<V>::value) {
        read_entry(v, reader, budget);
      } else {
        codec.read(reader, v, budget);
      }
    } catch (detail::DecodeFailure& failure) {
      // Each level adds its step while the exception passes through, so the path runs from the
      // innermost field outwards. Catching by reference and rethrowing with a bare throw keeps the
      // additions on the same object.
      failure.path.push_back({Ops<M>::kName, name});
      throw;
    }
    return true;
  }

  // A map entry is a nested message: field 1 the key, field 2 the value; a later entry with
  // the same key replaces the earlier one.
  void read_entry(V& map, Reader& reader, int budget) const {
    // An entry uses up one level, as any nested message does, and a message as its value uses
    // another: with a budget of 2, the entry's value is read with 1 and the fields of that value
    // with 0.
    if (budget == 0) detail::fail("recursion limit reached");
    const unsigned char* limit = reader.region();
    // Key and value start at their defaults because the writer leaves default parts out: an entry
    // of length 0 stands for an empty key with a default value.
    std::string key;
    typename V::mapped_type value{};
    while (reader.pos() < limit) {
      const Key k = reader.key();
      if (k.number == 1) {
        if (k.wire_type != WireType::LengthDelimited)
          detail::fail_wire_type(k.wire_type, WireType::LengthDelimited);
        StringCodec{}.read(reader, key, budget - 1);
      } else if (k.number == 2) {
        if (k.wire_type != Codec::kWire) detail::fail_wire_type(k.wire_type, Codec::kWire);
        codec.read(reader, value, budget - 1);
      } else {
        reader.skip(k.number, k.wire_type, budget - 1);
      }
    }
    // The loop stops at or past the limit. Past it means that the last part ran over the end of
    // the entry.
    if (reader.pos() != limit) detail::fail("delimited length exceeded");
    // Done only after the whole entry has been read, so a broken entry leaves the map as it was.
    map.insert_or_assign(std::move(key), std::move(value));
  }

  bool equal(const M& a, const M& b) const {
    const V& x = a.*member;
    const V& y = b.*member;
    if constexpr (detail::IsOptional<V>::value) {
      if (x.has_value() != y.has_value()) return false;
      // At this point both are set or both are empty; two empty ones are equal.
      return !x || codec.equal(*x, *y);
    } else if constexpr (detail::IsVector<V>::value || detail::IsSharedList<V>::value) {
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!codec.equal(x[i], y[i])) return false;
      }
      return true;
    } else if constexpr (detail::IsMap<V>::value) {
      if (x.size() != y.size()) return false;
      // Both maps iterate in key order, so equal maps pair up entry by entry. The size check above
      // keeps the second iterator within its map.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !codec.equal(i->second, j->second)) return false;
      }
      return true;
    } else {
      return codec.equal(x, y);
    }
  }

  void render_value(RenderBuffer& out, const M& m, RenderStyle style, int depth) const {
    const V& v = m.*member;
    if constexpr (detail::IsOptional<V>::value) {
      if (!v) {
        out += "None";
        return;
      }
      out += "Some(";
      detail::Group group(out, style, depth);
      group.item_start();
      // The value sits inside the group opened for "Some(", hence one level deeper; a plain value
      // below adds no bracket and keeps the depth.
      codec.render(out, *v, style, depth + 1);
      group.item_end();
      group.close(")", ")");
    } else if constexpr (detail::IsVector<V>::value || detail::IsSharedList<V>::value) {
      out += '[';
      detail::Group group(out, style, depth);
      for (const auto& e : v) {
        group.item_start();
        codec.render(out, e, style, depth + 1);
        group.item_end();
      }
      group.close("]", "]");
    } else if constexpr (detail::IsMap<V>::value) {
      out += '{';
      detail::Group group(out, style, depth);
      for (const auto& [key, value] : v) {
        group.item_start();
        detail::render_text(out, key);
        out += ": ";
        codec.render(out, value, style, depth + 1);
        group.item_end();
      }
      group.close("}", "}");
    } else {
      codec.render(out, v, style, depth);
    }
  }

  void generate(M& m, Generator& g, int depth) const {
    V& v = m.*member;
    if constexpr (detail::IsOptional<V>::value) {
      if (g.present(depth)) codec.generate(v.emplace(), g, depth);
    } else if constexpr (detail::IsVector<V>::value || detail::IsSharedList<V>::value) {
      for (std::size_t n = g.count(depth); n > 0; --n) codec.generate(v.emplace_back(), g, depth);
    } else if constexpr (detail::IsMap<V>::value) {
      for (std::size_t n = g.count(depth); n > 0; --n) {
        typename V::mapped_type value{};
        codec.generate(value, g, depth);
        // A generated key can repeat an earlier one and replace its value, so the map may end up
        // with fewer than n entries.
        v.insert_or_assign(g.text(), std::move(value));
      }
    } else {
      if (g.chance(80)) codec.generate(v, g, depth);
    }
  }
};

// Ties a wire number to an alternative of the variant. The two are independent: a member can have
// index 4 and wire number 6, so std::get takes kIndex while the key takes the number.
template <std::size_t I, class Codec>
struct Member {
  static constexpr std::size_t kIndex = I;
  std::uint32_t number;
  std::string_view name;
  Codec codec;
};

template <class M, class Variant, class... Members>
struct Oneof {
  static constexpr bool kOneof = true;
  std::string_view name;
  Variant M::*member;
  std::tuple<Members...> members;

  // Gives the oneof its place in the wire order. With members 2, 3, 4 and 6 this is 2, so even
  // when member 6 is set it is written ahead of a plain field 5.
  constexpr std::uint32_t first_number() const {
    std::uint32_t lowest = UINT32_MAX;
    std::apply([&](const auto&... mem) { ((lowest = mem.number < lowest ? mem.number : lowest), ...); },
               members);
    return lowest;
  }

  // Calls fn with the descriptor of the held alternative, and not at all for std::monostate, which
  // no member describes. The fold compares the runtime index with each kIndex, which makes
  // std::get with that index valid inside fn.
  template <class Fn>
  void with_set_member(const Variant& v, Fn&& fn) const {
    std::apply(
        [&](const auto&... mem) {
          ((v.index() == std::remove_cvref_t<decltype(mem)>::kIndex ? (fn(mem), true) : false) || ...);
        },
        members);
  }

  std::size_t size(const M& m) const {
    const Variant& v = m.*member;
    std::size_t total = 0;
    with_set_member(v, [&](const auto& mem) {
      using Mem = std::remove_cvref_t<decltype(mem)>;
      // There is no test for a default here: the key itself tells the reader which member is set.
      // An empty nested message under number 2 thus takes two bytes, 0x12 and a length of 0.
      total = detail::varint_size(detail::key_value(mem.number, decltype(mem.codec)::kWire)) +
              mem.codec.size(std::get<Mem::kIndex>(v));
    });
    return total;
  }

  char* write(char* out, const M& m) const {
    const Variant& v = m.*member;
    with_set_member(v, [&](const auto& mem) {
      using Mem = std::remove_cvref_t<decltype(mem)>;
      out = detail::write_varint(out, detail::key_value(mem.number, decltype(mem.codec)::kWire));
      out = mem.codec.write(out, std::get<Mem::kIndex>(v));
    });
    return out;
  }

  bool read(M& m, Key key, Reader& reader, int budget) const {
    // The fold stops at the first member that takes the key. If none does, false lets the
    // following descriptors try it.
    return std::apply([&](const auto&... mem) { return (read_member(mem, m, key, reader, budget) || ...); },
                      members);
  }

  template <class Mem>
  bool read_member(const Mem& mem, M& m, Key key, Reader& reader, int budget) const {
    if (key.number != mem.number) return false;
    using Codec = decltype(mem.codec);
    try {
      if (key.wire_type != Codec::kWire) detail::fail_wire_type(key.wire_type, Codec::kWire);
      using Value = std::variant_alternative_t<Mem::kIndex, Variant>;
      Variant& v = m.*member;
      if (v.index() == Mem::kIndex) {
        // The same member arriving again is read into the held value, so a nested message merges
        // with what came before.
        mem.codec.read(reader, std::get<Mem::kIndex>(v), budget);
      } else {
        // A different member replaces the held one only once it has been read whole.
        Value fresh{};
        mem.codec.read(reader, fresh, budget);
        v.template emplace<Mem::kIndex>(std::move(fresh));
      }
    } catch (detail::DecodeFailure& failure) {
      // The path names the oneof, not the member that was being read.
      failure.path.push_back({Ops<M>::kName, name});
      throw;
    }
    return true;
  }

  bool equal(const M& a, const M& b) const {
    const Variant& x = a.*member;
    const Variant& y = b.*member;
    if (x.index() != y.index()) return false;
    // Stays true when both sides are unset, since with_set_member then calls nothing.
    bool same = true;
    with_set_member(x, [&](const auto& mem) {
      using Mem = std::remove_cvref_t<decltype(mem)>;
      same = mem.codec.equal(std::get<Mem::kIndex>(x), std::get<Mem::kIndex>(y));
    });
    return same;
  }

  void render_value(RenderBuffer& out, const M& m, RenderStyle style, int depth) const {
    const Variant& v = m.*member;
    if (v.index() == 0) {
      out += "None";
      return;
    }
    out += "Some(";
    detail::Group some(out, style, depth);
    some.item_start();
    with_set_member(v, [&](const auto& mem) {
      using Mem = std::remove_cvref_t<decltype(mem)>;
      out += mem.name;
      out += '(';
      detail::Group inner(out, style, depth + 1);
      inner.item_start();
      // Two groups enclose the value, "Some(" and the member's own parenthesis, hence depth + 2.
      mem.codec.render(out, std::get<Mem::kIndex>(v), style, depth + 2);
      inner.item_end();
      inner.close(")", ")");
    });
    some.item_end();
    some.close(")", ")");
  }

  void generate(M& m, Generator& g, int depth) const {
    Variant& v = m.*member;
    if (!g.present(depth)) return;
    // One more choice than there are members: the last one matches none and leaves the oneof as it
    // was. The pick counts places in the descriptor, not variant indexes.
    const std::size_t pick = g.below(sizeof...(Members) + 1);
    std::size_t i = 0;
    std::apply(
        [&](const auto&... mem) {
          (((i++ == pick) ? (mem.codec.generate(
                                 v.template emplace<std::remove_cvref_t<decltype(mem)>::kIndex>(), g, depth),
                             true)
                          : false) ||
           ...);
        },
        members);
  }
};

// ---- Builders used in descriptors ----

template <class M, class V>
constexpr auto field(std::uint32_t number, std::string_view name, V M::*member) {
  using Codec = decltype(detail::codec_for<typename detail::Element<V>::type>());
  return Field<M, V, Codec>{number, name, member, Codec{}};
}

template <class M, class V, class C>
constexpr auto field(std::uint32_t number, std::string_view name, V M::*member, C codec) {
  // Checks the codec against the element type, not the member type, so kBytes fits an optional or
  // a vector of std::string as well as a plain one.
  static_assert(std::is_same_v<typename C::Value, typename detail::Element<V>::type>,
                "codec does not fit the member's type");
  return Field<M, V, C>{number, name, member, codec};
}

// A member as declared, before the variant is known. oneof() turns it into a Member with its final
// codec.
template <std::size_t I, class C = detail::AutoCodec>
struct MemberSpec {
  std::uint32_t number;
  std::string_view name;
  C codec;
};

template <std::size_t I>
constexpr auto member(std::uint32_t number, std::string_view name) {
  return MemberSpec<I>{number, name, {}};
}

template <std::size_t I, class C>
constexpr auto member(std::uint32_t number, std::string_view name, C codec) {
  return MemberSpec<I, C>{number, name, codec};
}

template <class Variant, std::size_t I, class C>
constexpr auto resolve_member(MemberSpec<I, C> spec) {
  // Index 0 is refused because std::monostate means that nothing is set and has no form on the
  // wire.
  static_assert(I > 0 && I < std::variant_size_v<Variant>, "member index outside the oneof's variant");
  using Value = std::variant_alternative_t<I, Variant>;
  auto codec = detail::resolve_codec<Value>(spec.codec);
  return Member<I, decltype(codec)>{spec.number, spec.name, codec};
}

template <class M, class Variant, class... Specs>
constexpr auto oneof(std::string_view name, Variant M::*member, Specs... specs) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, Variant>, std::monostate>,
                "a oneof's variant starts with std::monostate");
  using Members = std::tuple<decltype(resolve_member<Variant>(specs))...>;
  return Oneof<M, Variant, decltype(resolve_member<Variant>(specs))...>{
      name, member, Members{resolve_member<Variant>(specs)...}};
}

template <class M, class... F>
struct Schema {
  std::tuple<F...> fields;

  // Fields and oneofs must be declared in the order in which they are written.
  constexpr bool ordered() const {
    bool ok = true;
    // Starting from 0 with a strict comparison rejects number 0 and repeated numbers along with
    // wrong order: 1, 5, 3 fails at 3. A oneof takes part with its lowest number only, so members
    // 2, 3, 4, 6 followed by field 5 pass.
    std::uint32_t last = 0;
    std::apply(
        [&](const auto&... f) { ((ok = ok && f.first_number() > last, last = f.first_number()), ...); },
        fields);
    return ok;
  }
};

template <class M, class... F>
constexpr Schema<M, F...> schema(F... fields) {
  return Schema<M, F...>{std::tuple<F...>{fields...}};
}

// ---- The engine: every operation of a message, derived from its schema ----

namespace engine {

template <class M, class S>
std::size_t body_size(const S& s, const M& m) {
  // The leading zero gives a message without fields a size of 0.
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + f.size(m)); }, s.fields);
}

template <class M, class S>
char* write_body(const S& s, const M& m, char* out) {
  // The comma fold runs from left to right, so declaration order becomes wire order, and each
  // descriptor continues where the previous one stopped. The caller must provide at least
  // body_size(m) bytes.
  std::apply([&](const auto&... f) { ((out = f.write(out, m)), ...); }, s.fields);
  return out;
}

// Accepts fields in whatever order they arrive and adds them to what m already holds; a caller
// that wants only the decoded content must pass a fresh message.
template <class M, class S>
void read_fields(const S& s, M& m, Reader& reader, const unsigned char* limit, int budget) {
  while (reader.pos() < limit) {
    const Key key = reader.key();
    const bool declared =
        std::apply([&](const auto&... f) { return (f.read(m, key, reader, budget) || ...); }, s.fields);
    // Undeclared fields are passed over and not kept, so writing the message again leaves them
    // out. The budget goes along because unknown content can be nested too.
    if (!declared) reader.skip(key.number, key.wire_type, budget);
  }
  // Being past the limit means that the last field ran over the end of this message into the bytes
  // of the enclosing one.
  if (reader.pos() != limit) detail::fail("delimited length exceeded");
}

template <class M, class S>
bool equal(const S& s, const M& a, const M& b) {
  // Stops at the first descriptor that differs; a message without fields equals any other of its
  // type.
  return std::apply([&](const auto&... f) { return (f.equal(a, b) && ...); }, s.fields);
}

template <class M, class S>
void render(const S& s, RenderBuffer& out, const M& m, RenderStyle style, int depth) {
  out += Ops<M>::kName;
  // A message without fields is rendered as its bare name, without braces.
  if constexpr (std::tuple_size_v < decltype(s.fields) >> 0) {
    out += style == RenderStyle::Compact ? " { " : " {";
    detail::Group group(out, style, depth);
    auto one = [&](const auto& f) {
      group.item_start();
      out += f.name;
      out += ": ";
      f.render_value(out, m, style, depth + 1);
      group.item_end();
    };
    // Plain fields in declaration order, then the oneofs.
    std::apply([&](const auto&... f) { ((std::remove_cvref_t<decltype(f)>::kOneof ? void() : one(f)), ...); },
               s.fields);
    std::apply([&](const auto&... f) { ((std::remove_cvref_t<decltype(f)>::kOneof ? one(f) : void()), ...); },
               s.fields);
    group.close(" }", "}");
  }
}

template <class M, class S>
void generate(const S& s, M& m, Generator& g, int depth) {
  // Descriptors draw from the one generator in declaration order, so adding or moving a field
  // shifts the values that later fields receive.
  std::apply([&](const auto&... f) { (f.generate(m, g, depth), ...); }, s.fields);
}

}  // namespace engine

}  // namespace pvl::wire

// Defines the operations of `Type` (declared with PVL_WIRE_MESSAGE) from its descriptor,
// a list of field(...) and oneof(...) entries in wire order. Use inside namespace pvl::wire
// in the package's source file.
#define PVL_WIRE_DEFINE(Type, ...)                                                               \
  namespace {                                                                                    \
  constexpr auto kSchema##Type = ::pvl::wire::schema<Type>(__VA_ARGS__);                         \
  static_assert(kSchema##Type.ordered(), #Type ": declare fields and oneofs in wire order");     \
  }                                                                                              \
  std::size_t Ops<Type>::body_size(const Type& m) {                                              \
    return engine::body_size(kSchema##Type, m);                                                  \
  }                                                                                              \
  char* Ops<Type>::write_body(const Type& m, char* out) {                                        \
    return engine::write_body(kSchema##Type, m, out);                                            \
  }                                                                                              \
  void Ops<Type>::read_fields(Type& m, Reader& reader, const unsigned char* limit, int budget) { \
    engine::read_fields(kSchema##Type, m, reader, limit, budget);                                \
  }                                                                                              \
  bool Ops<Type>::equal(const Type& a, const Type& b) {                                          \
    return engine::equal(kSchema##Type, a, b);                                                   \
  }                                                                                              \
  void Ops<Type>::render(RenderBuffer& out, const Type& m, RenderStyle style, int depth) {        \
    engine::render(kSchema##Type, out, m, style, depth);                                         \
  }                                                                                              \
  void Ops<Type>::generate(Type& m, Generator& g, int depth) {                                   \
    engine::generate(kSchema##Type, m, g, depth);                                                \
  }
