/*
 * Moves a single cursor forward through a byte buffer and turns JSON into strings, numbers,
 * buffered values or located errors. Callers pull: open takes the bracket, next_element or
 * next_key is asked before each item, the item is read, then close and end_array or end_object
 * finish the container. any builds a Value by recursion over these calls, while skip_value drives
 * the same loops from an explicit stack. Errors are placed from the cursor, so how far a method
 * has read when it throws is part of its result. The member scratch_ is shared by the reader's own
 * string reads, so text must be copied out before the next one.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "json/scan.h"

namespace pvl::json {
namespace {

// Takes an int so that the result of peek can be passed directly: kEnd matches no case here or in
// is_digit, which lets loops over peek stop at the end of input without a bounds check.
bool is_ws(int c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate and at most 0x10ffff; escape rules the others out
// before it calls. Example: 0xe9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The allowed range of the second byte. It is narrowed after e0 and f0 to refuse overlong
    // forms, after ed to refuse surrogates (ed a0 80 would be U+D800), and after f4 to stop at
    // U+10FFFF. Lead bytes c0 and c1 could only start overlong forms, so they fall to the last
    // branch.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Must come before the reads below: a sequence cut off by the end of the text fails here
    // instead of being read past its end.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

using scan::kHighs;
using scan::needs_attention;

}  // namespace

int Reader::peek_ws() {
  while (pos_ < size_ && is_ws(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  return peek();
}

Reader::Position Reader::position_of(std::size_t index) const {
  const std::string_view seen(data_, index);
  const auto line = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t last = seen.rfind('\n');
  const std::size_t column = last == std::string_view::npos ? index : index - last - 1;
  return {line + 1, column};
}

Error Reader::at_byte(std::string_view message) const {
  // The extra byte makes the count include the unread one; min keeps the index inside the input
  // once everything has been read.
  const Position p = position_of(std::min(size_, pos_ + 1));
  return Error(std::string(message), p.line, p.column);
}

Error Reader::after(std::string_view message) const {
  const Position p = position_of(pos_);
  return Error(std::string(message), p.line, p.column);
}

Error Reader::positioned(const Error& error) const {
  if (error.line() != 0) return error;
  const Position p = position_of(pos_);
  return Error(error.message(), p.line, p.column);
}

void Reader::open() {
  // A budget of 128 allows 127 open levels: the 128th call brings the counter to 0 and fails. The
  // level is given back first, because no close will match a failed open, and the bracket stays
  // unread so that at_byte points to it.
  if (--depth_left_ == 0) {
    ++depth_left_;
    throw at_byte(kRecursionLimit);
  }
  ++pos_;
}

void Reader::expect_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == size_) throw after(kEofValue);
    // The wrong letter is consumed before the throw, so `after` places the error on that letter.
    if (data_[pos_++] != expected) throw after(kExpectedIdent);
  }
}

std::uint32_t Reader::hex_escape() {
  if (size_ - pos_ < 4) {
    // With fewer than four bytes left the cursor jumps to the end, which puts the error at the end
    // of the input and not at the escape.
    pos_ = size_;
    throw after(kEofString);
  }
  std::uint32_t n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(data_[pos_ + static_cast<std::size_t>(k)]);
    // A bad digit is only remembered, so all four bytes are consumed and the error lands on the
    // fourth. The mask on the next line keeps the -1 of hex_value from spilling into the other
    // digits; the result is dropped in that case.
    ok = ok && v >= 0;
    n = (n << 4) | static_cast<std::uint32_t>(v & 0xf);
  }
  pos_ += 4;
  if (!ok) throw after(kInvalidEscape);
  return n;
}

void Reader::escape(std::string& out) {
  if (pos_ == size_) throw after(kEofString);
  switch (data_[pos_++]) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      throw after(kInvalidEscape);
  }
  const std::uint32_t n1 = hex_escape();
  // A trailing surrogate cannot come first. What lies outside both surrogate ranges is a complete
  // code point and needs no second escape.
  if (n1 >= 0xdc00 && n1 <= 0xdfff) throw after(kLoneSurrogate);
  if (n1 < 0xd800 || n1 > 0xdbff) {
    append_utf8(out, n1);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (pos_ == size_) throw after(kEofString);
  if (data_[pos_++] != '\\') throw after(kUnexpectedEndOfHexEscape);
  if (pos_ == size_) throw after(kEofString);
  if (data_[pos_++] != 'u') throw after(kUnexpectedEndOfHexEscape);
  const std::uint32_t n2 = hex_escape();
  if (n2 < 0xdc00 || n2 > 0xdfff) throw after(kLoneSurrogate);
  append_utf8(out, (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
}

// Without escapes the result is a view into the input and nothing is copied; with one, it is a
// view into `scratch`, valid until that buffer changes. `start` marks the first raw byte not yet
// copied, and `high` gathers the bits of the scanned bytes over the whole string.
std::string_view Reader::string_body(std::string& scratch) {
  scratch.clear();
  bool copied = false;
  std::uint64_t high = 0;
  std::size_t start = pos_;
  for (;;) {
    // The scan runs on a local index, stored once it stops.
    std::size_t i = pos_;
    while (size_ - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data_ + i, 8);
      high |= w;  // bytes past the match at most cause a needless check of the text
      const std::uint64_t flagged = needs_attention(w);
      if (flagged != 0) {
        i += scan::first_flagged(flagged);
        break;
      }
      i += 8;
    }
    // Takes over at the byte the word scan stopped on, and handles a tail shorter than eight
    // bytes.
    while (i < size_) {
      const auto c = static_cast<unsigned char>(data_[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++i;
    }
    pos_ = i;
    if (pos_ == size_) throw after(kEofString);
    const auto c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"') {
      std::string_view text(data_ + start, pos_ - start);
      if (copied) {
        scratch.append(text);
        text = scratch;
      }
      ++pos_;
      // Validation is skipped when no scanned byte set a bit of kHighs. It runs on the finished
      // text, after the quote is consumed, so the error is placed on the closing quote.
      if ((high & kHighs) != 0 && !valid_utf8(text)) throw after(kInvalidCodePoint);
      return text;
    }
    if (c == '\\') {
      // The first escape: the text is built in `scratch`, sized once for the raw bytes up
      // to the closing quote, which no escape makes longer.
      if (!copied) scratch.reserve(raw_string_end(pos_) - start);
      // Copies the raw run before the backslash; escape then appends the decoded character, and
      // the next run starts behind it.
      scratch.append(data_ + start, pos_ - start);
      copied = true;
      ++pos_;
      escape(scratch);
      start = pos_;
      continue;
    }
    ++pos_;
    throw after(kControlCharacter);
  }
}

std::size_t Reader::raw_string_end(std::size_t from) const {
  std::size_t i = from;
  while (i < size_) {
    if (size_ - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data_ + i, 8);
      const std::uint64_t flagged = scan::quote_or_backslash(w);
      if (flagged == 0) {
        i += 8;
        continue;
      }
      i += scan::first_flagged(flagged);
    }
    if (data_[i] == '"') return i;
    // A backslash takes the following byte with it, so an escaped quote does not end the string:
    // in a\"b" a search from index 1 goes to 3 and returns 4. The step may pass the end of the
    // input, hence the return of size_ below.
    i += data_[i] == '\\' ? 2 : 1;
  }
  return size_;
}

Number Reader::number() {
  Number out;
  const bool positive = peek() != '-';
  if (!positive) ++pos_;
  const std::size_t digits_start = pos_;
  if (pos_ == size_) throw after(kEofValue);
  const char first = data_[pos_++];
  // Tells whether a nonzero digit occurred before the exponent; only the handling of huge
  // exponents needs it.
  bool nonzero = first != '0';
  bool integer_fits = true;
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  if (first == '0') {
    if (is_digit(peek())) throw at_byte(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      // Tests before multiplying, so the sum cannot wrap: 18446744073709551615 still fits and
      // 18446744073709551616 does not. Later digits are then consumed without being added, and the
      // token becomes a float.
      if (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)) integer_fits = false;
      if (integer_fits) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    throw after(kInvalidNumber);
  }
  bool is_float = !integer_fits;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    const std::size_t fraction_start = pos_;
    while (is_digit(peek())) {
      if (data_[pos_] != '0') nonzero = true;
      ++pos_;
    }
    if (pos_ == fraction_start) throw at_byte(pos_ == size_ ? kEofValue : kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    bool positive_exponent = true;
    if (peek() == '+' || peek() == '-') positive_exponent = data_[pos_++] == '+';
    if (pos_ == size_) throw after(kEofValue);
    if (!is_digit(data_[pos_++])) throw after(kInvalidNumber);
    std::int64_t exponent = data_[pos_ - 1] - '0';
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    while (is_digit(peek())) {
      const int digit = data_[pos_++] - '0';
      // The limit is 2147483647. Past it, 1e2147483648 is refused, while 0e2147483648 and
      // 1e-2147483648 read as zero with the sign kept.
      if (exponent > kMax / 10 || (exponent == kMax / 10 && digit > kMax % 10)) {
        // An exponent beyond 32 bits: too large unless the value is zero or tiny.
        if (nonzero && positive_exponent) throw after(kNumberOutOfRange);
        while (is_digit(peek())) ++pos_;
        out.kind = Number::Kind::F64;
        out.f = positive ? 0.0 : -0.0;
        return out;
      }
      exponent = exponent * 10 + digit;
    }
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return out;
    }
    // -0 and integers below -2^63 fall through to the float conversion; an i64 could not keep the
    // sign of -0.
    if (significand != 0 && significand <= std::uint64_t{1} << 63) {
      out.kind = Number::Kind::I64;
      // 2^63 has no positive i64 counterpart to negate, so the minimum is named directly.
      out.i = significand == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
      return out;
    }
  }
  out.kind = Number::Kind::F64;
  double value = 0;
  // The conversion starts behind the minus sign; the sign is applied at the end, which also yields
  // -0.0.
  const auto result = std::from_chars(data_ + digits_start, data_ + pos_, value);
  // from_chars reports the same code for too large and too small and leaves `value` unchanged, so
  // the digits are walked again. For 1e400 the magnitude is 1 - 0 + 400 = 401, refused; for
  // 0.001e-400 it is 1 - 3 - 400 = -402, read as zero.
  if (result.ec == std::errc::result_out_of_range) {
    // Decide between overflow (refused) and underflow (zero) by the decimal magnitude.
    std::int64_t magnitude = 0;
    std::size_t i = digits_start;
    std::int64_t int_digits = 0, leading = 0;
    bool seen_nonzero = false, in_fraction = false;
    for (; i < pos_ && data_[i] != 'e' && data_[i] != 'E'; ++i) {
      if (data_[i] == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (!seen_nonzero && data_[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading;
    }
    std::int64_t exponent = 0;
    if (i < pos_) {
      ++i;
      const bool negative_exponent = data_[i] == '-';
      if (data_[i] == '+' || data_[i] == '-') ++i;
      // Cannot overflow, since the first pass already held the exponent within 32 bits.
      for (; i < pos_; ++i) exponent = exponent * 10 + (data_[i] - '0');
      if (negative_exponent) exponent = -exponent;
    }
    magnitude = int_digits - leading + exponent;
    if (magnitude > 0) throw after(kNumberOutOfRange);
    value = 0.0;
  } else if (result.ec != std::errc() || result.ptr != data_ + pos_) {
    throw PVL_FAULT("number token did not convert");
  }
  out.f = positive ? value : -value;
  return out;
}

void Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  throw at_byte(c == kEnd ? kEofObject : kExpectedColon);
}

// Leaves the `]` for end_array. The caller sets `first` to true before the loop. A leading comma,
// as in [,1], passes here and fails when the element is read.
bool Reader::next_element(bool& first) {
  const int c = peek_ws();
  if (c == kEnd) throw at_byte(kEofList);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') throw at_byte(kExpectedListCommaOrEnd);
  ++pos_;
  const int d = peek_ws();
  if (d == ']') throw at_byte(kTrailingComma);
  if (d == kEnd) throw at_byte(kEofValue);
  return true;
}

bool Reader::next_key(bool& first) {
  const int c = peek_ws();
  if (c == kEnd) throw at_byte(kEofObject);
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    throw at_byte(kKeyMustBeString);
  }
  if (c != ',') throw at_byte(kExpectedObjectCommaOrEnd);
  ++pos_;
  const int d = peek_ws();
  if (d == '"') return true;
  if (d == '}') throw at_byte(kTrailingComma);
  if (d == kEnd) throw at_byte(kEofValue);
  throw at_byte(kKeyMustBeString);
}

// Also serves callers that stop after a fixed number of elements, such as read_elements, so a
// comma may stand here. It is consumed to look behind it: [1,] reports a trailing comma, [1,2]
// read for one element reports trailing characters at the 2.
void Reader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return;
  }
  if (c == kEnd) throw at_byte(kEofList);
  if (c == ',') {
    ++pos_;
    throw at_byte(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  throw at_byte(kTrailingCharacters);
}

void Reader::end_object() {
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return;
  }
  if (c == kEnd) throw at_byte(kEofObject);
  throw at_byte(c == ',' ? kTrailingComma : kTrailingCharacters);
}

// Mirrors the cursor moves of end_array without throwing, so the failure already under way is
// kept. settle_object leaves a comma unread because end_object does too.
void Reader::settle_array() {
  const int c = peek_ws();
  if (c == ']') ++pos_;
  if (c == ',') {
    ++pos_;
    peek_ws();
  }
}

void Reader::settle_object() {
  if (peek_ws() == '}') ++pos_;
}

// Expects whitespace to be skipped already. Syntax errors inside the value are thrown, while the
// type mismatch is returned for the caller to throw.
Error Reader::invalid_type_here(std::string_view expected) {
  std::string description;
  switch (peek()) {
    case 'n':
      ++pos_;
      expect_ident("ull");
      description = "null";
      break;
    case 't':
      ++pos_;
      expect_ident("rue");
      description = describe_bool(true);
      break;
    case 'f':
      ++pos_;
      expect_ident("alse");
      description = describe_bool(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      description = describe_number(number());
      break;
    case '"':
      ++pos_;
      description = describe_string(string_body(scratch_));
      break;
    case '[':
      description = "sequence";
      break;
    case '{':
      description = "map";
      break;
    default:
      return at_byte(kExpectedValue);
  }
  return positioned(invalid_type(description, expected));
}

Value Reader::any() {
  const int c = peek_ws();
  switch (c) {
    case '"': {
      ++pos_;
      return Value::string(std::string(string_body(scratch_)));
    }
    case '[': {
      open();
      Value::Array items;
      bool first = true;
      while (next_element(first)) items.push_back(any());
      close();
      end_array();
      return Value::array(std::move(items));
    }
    case '{': {
      open();
      Value::Object members;
      bool first = true;
      while (next_key(first)) {
        ++pos_;
        // The key is copied because reading the member's value may overwrite scratch_. Repeated
        // keys are all kept; read_record over a Value refuses a repeat of a key its record
        // defines.
        std::string key(string_body(scratch_));
        colon();
        members.emplace_back(std::move(key), any());
      }
      close();
      end_object();
      return Value::object(std::move(members));
    }
    default:
      return scalar(c);
  }
}

// A literal or number at the next byte (`c`, already peeked); anything else that
// starts no value fails here.
Value Reader::scalar(int c) {
  switch (c) {
    case kEnd:
      throw at_byte(kEofValue);
    case 'n':
      ++pos_;
      expect_ident("ull");
      return Value();
    case 't':
      ++pos_;
      expect_ident("rue");
      return Value::boolean(true);
    case 'f':
      ++pos_;
      expect_ident("alse");
      return Value::boolean(false);
    default:
      if (c == '-' || is_digit(c)) {
        const Number n = number();
        switch (n.kind) {
          case Number::Kind::U64:
            return Value::u64(n.u);
          case Number::Kind::I64:
            return Value::i64(n.i);
          case Number::Kind::F64:
            return Value::f64(n.f);
        }
      }
      throw at_byte(kExpectedValue);
  }
}

Value Reader::value() {
  return any();
}

// Skips one value without building it and without recursion: `open` holds the brackets
// of the arrays and objects entered so far, innermost last. Under the counted rule each
// of them takes a level of the budget, failing where reading it would have failed.
void Reader::skip_value() {
  std::string open;
  bool first = false;
  for (;;) {
    const int c = peek_ws();
    if (c == '[' || c == '{') {
      // Same limit as open, with the brackets held here counted on top of the levels already
      // taken; depth_left_ itself is not changed, so a failure leaves nothing to restore.
      if (skipped_ == SkippedNesting::Counted && depth_left_ - static_cast<int>(open.size()) <= 1) {
        throw at_byte(kRecursionLimit);
      }
      ++pos_;
      open.push_back(static_cast<char>(c));
      first = true;
    } else if (c == '"') {
      ++pos_;
      // The text is dropped, but reading it still checks escapes, control characters and UTF-8.
      string_body(scratch_);
    } else {
      scalar(c);
    }
    // Close what the value just skipped completed, up to the next value to skip.
    for (;;) {
      if (open.empty()) return;
      if (open.back() == '[') {
        if (next_element(first)) break;
        end_array();
      } else {
        if (next_key(first)) {
          ++pos_;
          string_body(scratch_);
          colon();
          break;
        }
        end_object();
      }
      open.pop_back();
      // One flag serves every level: it is true only right after a bracket opens. Once a child
      // closes, its parent has had an item, so a comma or the closing bracket is due. In [[],1]
      // this makes the outer array expect the comma.
      first = false;
    }
  }
}

void Reader::end() {
  if (peek_ws() != kEnd) throw at_byte(kTrailingCharacters);
}

}  // namespace pvl::json
