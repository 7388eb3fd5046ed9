/*
 * Turns protobuf bytes into checked reads and messages into bytes and diagnostic text, without
 * knowing any particular message type. A decode enters at decode_top, which puts a Reader over the
 * input and passes it to the message's own field-reading callback. Reader methods advance one
 * shared cursor and report bad input by throwing through detail::fail, which decode_top converts
 * to the public error. The render functions append to a RenderBuffer, with Group supplying
 * separators and indentation around nested values. Generator produces repeatable random contents
 * from its seed.
 */
#include "wire/wire.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/debug_quote.h"
#include "wire/engine.h"
#include "wire/reader.h"

namespace pvl::wire {

namespace {

// Path entries are printed in stored order, innermost first, so a failure in field y of B, itself
// held in field x of A, reads "B.y: A.x: " before the description.
std::string decode_error_text(const std::string& description, const std::vector<PathEntry>& path) {
  std::string text = "failed to decode Protobuf message: ";
  for (const PathEntry& entry : path) {
    text += entry.message;
    text += '.';
    text += entry.field;
    text += ": ";
  }
  text += description;
  return text;
}

void indent(RenderBuffer& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

}  // namespace

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enumerators, which is a programming fault and not bad
  // input: Reader::key rejects wire types above 5 before casting.
  throw PVL_FAULT("unknown wire type");
}

// The base class is initialized before the members, so the full text is built from both arguments
// before they are moved from.
ProtobufDecodeError::ProtobufDecodeError(std::string description, std::vector<PathEntry> path)
    : Error(decode_error_text(description, path)),
      description_(std::move(description)),
      path_(std::move(path)) {}

// ---- Generator ----

std::uint64_t Generator::next() {
  // splitmix64: small, fast and good enough to spread test values.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  // The mixing works on the copy z; state_ keeps just the running sum, so equal seeds give equal
  // sequences.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string Generator::text() {
  // Plain letters most of the time, and now and then a character that needs quoting,
  // a multi-byte one, a combining mark or a non-printable one.
  static constexpr std::string_view kSpecial[] = {
      "\"",
      "\\",
      "\n",
      "\t",
      std::string_view("\0", 1),
      "'",
      " ",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xcc\x81",
      "\xc2\xa0",
      "\xf0\x9f\x98\x80",
      "\xe2\x80\x8b",
      "\x7f",
      "\xef\xbf\xbf",
  };
  std::string out;
  for (std::size_t n = below(9); n > 0; --n) {
    if (chance(80)) {
      out += static_cast<char>('a' + below(26));
    } else {
      // The NUL entry of the table carries an explicit length, because a view made from the bare
      // literal would stop at the terminator and be empty.
      out += kSpecial[below(std::size(kSpecial))];
    }
  }
  return out;
}

std::string Generator::bytes() {
  std::string out;
  for (std::size_t n = below(13); n > 0; --n) out += static_cast<char>(below(256));
  return out;
}

// Gives 0 to 3 elements at depths below 3, 0 to 2 at depths 3 to 6, and none from 7 on, so that
// message types that contain themselves still end.
std::size_t Generator::count(int depth) {
  return depth >= 7 ? 0 : below(depth < 3 ? 4 : 3);
}

// From depth 9 on the answer is false without drawing a number, which bounds nesting through
// optional sub-messages.
bool Generator::present(int depth) {
  return depth < 9 && chance(65);
}

// ---- Reader ----

namespace detail {

void fail(std::string description) {
  throw DecodeFailure{std::move(description), {}};
}

void fail_wire_type(WireType actual, WireType expected) {
  std::string text = "invalid wire type: ";
  text += wire_type_name(actual);
  text += " (expected ";
  text += wire_type_name(expected);
  text += ')';
  fail(std::move(text));
}

// The lead byte fixes the sequence length and the range lo..hi of the second byte; later bytes
// need only be continuation bytes. For example, e0 9f 80 fails because e0 raises lo to a0. Empty
// text is valid.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    // c0 and c1 are left out because they could only start overlong forms of ASCII; they and stray
    // continuation bytes end in the final else.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
      if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      if (b0 == 0xf0) lo = 0x90;  // no overlong forms
      if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // This test must come before p[1] and the loop below, which read up to len bytes; a sequence
    // cut off by the end of the text is invalid.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace detail

// Each byte adds seven bits, lowest group first: ac 02 gives 0x2c + (2 << 7) = 300. Padded forms
// such as 80 00 are accepted, here as 0.
std::uint64_t Reader::varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == end_) detail::fail("invalid varint");
    const unsigned char byte = *pos_++;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte is shifted by 63, so just its lowest bit fits in 64 bits; a larger value
      // would lose bits silently.
      if (i == 9 && byte > 1) detail::fail("invalid varint");
      return value;
    }
  }
  // Ten bytes were read and all had the continuation bit set.
  detail::fail("invalid varint");
}

// The low three bits are the wire type and the rest the field number: 0x1a (26) is field 3,
// LengthDelimited. The order of the tests decides which error is reported when several apply. The
// 32-bit limit also keeps the number below 2^29, so the narrowing cast loses nothing.
Key Reader::key() {
  const std::uint64_t value = varint();
  if (value > 0xffffffffull) detail::fail("invalid key value: " + std::to_string(value));
  const auto wire_type = static_cast<unsigned>(value & 7);
  if (wire_type > 5) detail::fail("invalid wire type value: " + std::to_string(wire_type));
  const auto number = static_cast<std::uint32_t>(value >> 3);
  if (number == 0) detail::fail("invalid tag value: 0");
  return Key{number, static_cast<WireType>(wire_type)};
}

const unsigned char* Reader::region() {
  const std::uint64_t length = varint();
  // The length is compared as a count before it is added to the pointer, so a huge value cannot
  // form a pointer past the input.
  if (length > remaining()) detail::fail("buffer underflow");
  return pos_ + length;
}

// The result is a view into the input, not a copy, and is valid only while those bytes live.
std::string_view Reader::length_delimited() {
  const unsigned char* end = region();
  std::string_view bytes(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(end - pos_));
  pos_ = end;
  return bytes;
}

// Bytes are combined lowest first by shifts, so the result depends on neither the host's byte
// order nor the alignment of the input: 01 00 00 00 is 1.
std::uint32_t Reader::fixed32() {
  if (remaining() < 4) detail::fail("buffer underflow");
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(pos_[i]) << (8 * i);
  pos_ += 4;
  return value;
}

std::uint64_t Reader::fixed64() {
  if (remaining() < 8) detail::fail("buffer underflow");
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(pos_[i]) << (8 * i);
  pos_ += 8;
  return value;
}

// Values are read with the ordinary readers and discarded, so skipped fields get the same bounds
// and varint checks as declared ones.
void Reader::skip_value(WireType wire_type) {
  switch (wire_type) {
    case WireType::Varint:
      varint();
      return;
    case WireType::SixtyFourBit:
      fixed64();
      return;
    case WireType::ThirtyTwoBit:
      fixed32();
      return;
    case WireType::LengthDelimited:
      pos_ = region();
      return;
    case WireType::EndGroup:
      detail::fail("unexpected end group tag");
    case WireType::StartGroup:
      break;
  }
  throw PVL_FAULT("groups are skipped by Reader::skip");
}

// The key has already been read by the caller, which passes its two parts. For a group, this
// returns with the cursor just after the matching end key; input that ends sooner fails in key().
void Reader::skip(std::uint32_t number, WireType wire_type, int budget) {
  if (budget <= 0) detail::fail("recursion limit reached");
  if (wire_type != WireType::StartGroup) {
    skip_value(wire_type);
    return;
  }
  // The open groups, innermost last; a field inside n open groups is skipped with the
  // budget minus n.
  std::vector<std::uint32_t> open{number};
  while (!open.empty()) {
    const Key key = this->key();
    if (key.wire_type == WireType::EndGroup) {
      // Groups must close in reverse order of opening, each with its own field number.
      if (key.number != open.back()) detail::fail("unexpected end group tag");
      open.pop_back();
      continue;
    }
    // With budget 2, a field directly inside the first group passes (2 - 1 = 1), but one inside a
    // nested group fails (2 - 2 = 0). End keys are handled above, so closing a group costs no
    // budget.
    if (budget - static_cast<int>(open.size()) <= 0) detail::fail("recursion limit reached");
    if (key.wire_type == WireType::StartGroup) {
      open.push_back(key.number);
    } else {
      skip_value(key.wire_type);
    }
  }
}

// ---- Encoding and decoding entry points ----

namespace detail {

std::size_t varint_size(std::uint64_t value) {
  return constexpr_varint_size(value);
}

// Writes without a bounds check: the caller must have room for varint_size(value) bytes. 300
// becomes ac 02, and 0 still takes one byte. Returns the position after the last byte written.
char* write_varint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

void size_mismatch(std::string_view message, std::size_t computed, std::size_t written) {
  throw PVL_FAULT("encoding " + std::string(message) + " wrote " + std::to_string(written) +
                  " bytes, computed " + std::to_string(computed));
}

// The reader spans the whole input even when a length prefix sets a shorter limit, so the callback
// must use the limit to know where the body ends.
void decode_top(std::string_view bytes, bool length_delimited, void* message, ReadFields read) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  Reader reader(begin, end);
  try {
    // Reading the prefix inside the try gives a bad length the same public error, with an empty
    // path.
    const unsigned char* limit = length_delimited ? reader.region() : end;
    read(message, reader, limit, kTopLevelBudget);
  } catch (DecodeFailure& failure) {
    throw ProtobufDecodeError(std::move(failure.description), std::move(failure.path));
  }
}

// ---- Rendering ----


void Group::item_start() {
  // Pretty items each start on their own line, one level deeper than the group; compact items are
  // separated by ", " from the second on.
  if (style_ == RenderStyle::Pretty) {
    out_ += '\n';
    indent(out_, depth_ + 1);
  } else if (!empty_) {
    out_ += ", ";
  }
  empty_ = false;
}

void Group::item_end() {
  if (style_ == RenderStyle::Pretty) out_ += ',';
}

void Group::close(std::string_view compact_close, std::string_view pretty_close) {
  if (style_ == RenderStyle::Compact) {
    out_ += compact_close;
    return;
  }
  // An empty pretty group closes on the same line, as in "[]"; otherwise the closing text goes on
  // its own line at the group's depth.
  if (!empty_) {
    out_ += '\n';
    indent(out_, depth_);
  }
  out_ += pretty_close;
}

void render_text(RenderBuffer& out, std::string_view text) {
  std::string quoted;
  append_debug_quoted(quoted, text);
  out += quoted;
}

// Bytes are the bulk of a large room (package archives): each item is written into a
// local run that goes to the buffer a few kilobytes at a time, and the rendering stops
// early when the buffer's sink wants no more.
void render_bytes(RenderBuffer& out, std::string_view bytes, RenderStyle style, int depth) {
  out += '[';
  if (bytes.empty()) {
    out += ']';
    return;
  }
  const bool pretty = style == RenderStyle::Pretty;
  // Before each item: ", " in the compact form (none before the first), a line break and
  // the item's indentation in the pretty one; after each pretty item a comma.
  // Built in place: GCC 12 at -O3 flags `"\n" + std::string(n, ' ')` with a false -Wrestrict.
  std::string lead;
  if (pretty) {
    lead.assign(1, '\n');
    lead.append(static_cast<std::size_t>(depth + 1) * 4, ' ');
  } else {
    lead.assign(", ");
  }
  std::string run;
  // A run holds at most 4095 bytes before an item, and an item adds the lead, up to three digits
  // and a comma, so this capacity is never exceeded.
  run.reserve(4096 + lead.size() + 4);
  bool first = true;
  for (const char c : bytes) {
    if (pretty || !first) run += lead;
    first = false;
    // Plain char may be signed; without the cast, bytes from 0x80 up could become negative.
    const auto value = static_cast<unsigned char>(c);
    // Leading zeros are dropped by the range tests: 205 gives '2', '0', '5', while 7 gives just
    // '7'.
    if (value >= 100) run += static_cast<char>('0' + value / 100);
    if (value >= 10) run += static_cast<char>('0' + value / 10 % 10);
    run += static_cast<char>('0' + value % 10);
    if (pretty) run += ',';
    if (run.size() >= 4096) {
      out += run;
      run.clear();
      // The closing bracket can be omitted here because a buffer that is done discards whatever is
      // appended later.
      if (out.done()) return;
    }
  }
  out += run;
  if (pretty) {
    out += '\n';
    indent(out, depth);
  }
  out += ']';
}

void render_unsigned(RenderBuffer& out, std::uint64_t value) {
  out += std::to_string(value);
}

void render_signed(RenderBuffer& out, std::int64_t value) {
  out += std::to_string(value);
}

// Shortest round-trip digits; plain decimal with at least one fractional digit between
// 1e-4 and 1e16, exponent form (1e-7, 1.5e20) outside it.
void render_float(RenderBuffer& out, float value) {
  // NaN is the one value that differs from itself; it must be caught first, as it would fail the
  // comparisons below too.
  if (value != value) {
    out += "NaN";
    return;
  }
  // Negative zero compares equal to zero, so the sign has to come from signbit. Zero would
  // otherwise fall below 1e-4 and take the exponent form.
  if (value == 0.0f) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value > 3.4028235e38f || value < -3.4028235e38f) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  const float magnitude = value < 0 ? -value : value;
  if (magnitude >= 1e-4f && magnitude < 1e16f) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    const std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += digits;
    // Shortest digits of a whole number have no point, so 5 becomes "5.0".
    if (digits.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // to_chars writes a signed exponent of at least two digits, which is trimmed here: "1e-07"
  // becomes "1e-7" and "1.5e+20" becomes "1.5e20".
  const std::size_t e = digits.find('e');
  out += digits.substr(0, e + 1);
  std::string_view exponent = digits.substr(e + 1);
  if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
  if (!exponent.empty() && exponent[0] == '-') {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
  out += exponent;
}

}  // namespace detail

}  // namespace pvl::wire
