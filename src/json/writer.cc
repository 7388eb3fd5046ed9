/*
 * Appends values to one buffer as compact JSON. Strings are scanned eight bytes at a time for
 * bytes that need an escape, and short ones are put together on the stack to reach the buffer in
 * one append. Whole value trees are walked with an explicit stack, so deep nesting uses heap and
 * not call stack. Apart from that walk, the order of the caller's calls decides whether the output
 * is well formed.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/float_layout.h"
#include "json/scan.h"
#include "json/value.h"

namespace pvl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; otherwise the letter of a short escape, or 'u' for \u00xx.
constexpr auto kEscape = [] {
  struct Table {
    char c[256] = {};
  } table;
  // Control bytes start as 'u'; the short escapes below overwrite some of them, so this loop has
  // to come first.
  for (int i = 0; i < 0x20; ++i) table.c[i] = 'u';
  table.c['\b'] = 'b';
  table.c['\t'] = 't';
  table.c['\n'] = 'n';
  table.c['\f'] = 'f';
  table.c['\r'] = 'r';
  table.c['"'] = '"';
  table.c['\\'] = '\\';
  return table;
}();

}  // namespace

void Writer::u64(std::uint64_t value) {
  // The longest value has 20 digits. to_chars adds no terminator, so the returned end pointer sets
  // the length.
  char buf[24];
  append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::i64(std::int64_t value) {
  char buf[24];
  append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::f64(double value) {
  if (!std::isfinite(value)) return null();
  append_f64(out_, value);
}

void Writer::f32(float value) {
  if (!std::isfinite(value)) return null();
  append_f32(out_, value);
}

namespace {

// The index of the first byte at or after `i` that needs an escape; `text.size()` if none.
std::size_t next_escape(std::string_view text, std::size_t i) {
  const std::size_t size = text.size();
  // The subtraction is unsigned and relies on `i` never passing `size`. A tail of fewer than eight
  // bytes is left to the table loop, which looks for the same bytes.
  while (size - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t flagged = scan::needs_attention(w);
    if (flagged != 0) return i + scan::first_flagged(flagged);
    i += 8;
  }
  while (i < size && kEscape.c[static_cast<unsigned char>(text[i])] == 0) ++i;
  return i;
}

}  // namespace

// Strings this short that need no escape are written with one append, quotes included:
// most keys and most values.
constexpr std::size_t kShortString = 60;

void Writer::key(std::string_view key, bool first) {
  // A key that needs an escape can't be copied whole, so it takes the slower path through
  // string().
  if (next_escape(key, 0) != key.size()) {
    if (!first) raw(',');
    string(key);
    raw(':');
    return;
  }
  plain_key(key, first);
}

void Writer::plain_key(std::string_view key, bool first) {
  const std::size_t size = key.size();
  if (size > kShortString) {
    if (!first) raw(',');
    raw('"');
    out_.append(key);
    out_.append("\":", 2);
    return;
  }
  // Four bytes beyond the key: the comma, two quotes and the colon.
  char buf[kShortString + 4];
  char* at = buf;
  if (!first) *at++ = ',';
  *at++ = '"';
  if (size != 0) std::memcpy(at, key.data(), size);
  at += size;
  *at++ = '"';
  *at++ = ':';
  append(buf, at);
}

void Writer::string(std::string_view text) {
  std::size_t i = next_escape(text, 0);
  // When the text is plain but too long for the buffer, `i` is already at the end: the loop below
  // is skipped and the last append copies everything.
  if (i == text.size() && text.size() <= kShortString) {
    char buf[kShortString + 2];
    buf[0] = '"';
    if (!text.empty()) std::memcpy(buf + 1, text.data(), text.size());
    buf[text.size() + 1] = '"';
    out_.append(buf, text.size() + 2);
    return;
  }
  out_ += '"';
  std::size_t start = 0;
  // Copies the plain run before each escape, then the escape. For a"b, `i` is 1: a is copied, \"
  // follows, `start` becomes 2, the next scan returns 3, and b is written after the loop.
  for (; i < text.size(); i = next_escape(text, start)) {
    out_.append(text.data() + start, i - start);
    const auto c = static_cast<unsigned char>(text[i]);
    const char e = kEscape.c[c];
    if (e == 'u') {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out_.append(code, sizeof code);
    } else {
      const char code[] = {'\\', e};
      out_.append(code, sizeof code);
    }
    start = i + 1;
  }
  out_.append(text.data() + start, text.size() - start);
  out_ += '"';
}

void Writer::value(const Value& root) {
  // Explicit stack of open containers: the container and the next member to write.
  struct Frame {
    // Points into the tree under `root`, which must stay unchanged during the walk.
    const Value* container;
    std::vector<const Value::Member*> members;  // sorted object members
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const Value* current = &root;
  for (;;) {
    if (current != nullptr) {
      switch (current->kind()) {
        case Value::Kind::Null:
          null();
          break;
        case Value::Kind::Bool:
          boolean(current->as_bool());
          break;
        case Value::Kind::U64:
          u64(current->as_u64());
          break;
        case Value::Kind::I64:
          i64(current->as_i64());
          break;
        case Value::Kind::F64:
          f64(current->as_f64());
          break;
        case Value::Kind::String:
          string(current->as_string());
          break;
        case Value::Kind::Array:
          raw('[');
          stack.push_back({current, {}, 0});
          break;
        case Value::Kind::Object: {
          raw('{');
          Frame frame{current, {}, 0};
          for (const auto& member : current->as_object()) frame.members.push_back(&member);
          // Stability keeps repeated keys in input order, so the last of a run is the last one
          // given. Members b:1, a:2, b:3 sort to a:2, b:1, b:3 and are written as {"a":2,"b":3}.
          std::stable_sort(frame.members.begin(), frame.members.end(),
                           [](const auto* a, const auto* b) { return a->first < b->first; });
          // Of repeated keys only the last one stays.
          std::vector<const Value::Member*> unique;
          for (std::size_t i = 0; i < frame.members.size(); ++i) {
            if (i + 1 < frame.members.size() && frame.members[i + 1]->first == frame.members[i]->first)
              continue;
            unique.push_back(frame.members[i]);
          }
          frame.members = std::move(unique);
          stack.push_back(std::move(frame));
          break;
        }
      }
      // Cleared so that, after a container closes, the next turn goes on with its parent and does
      // not write a value again.
      current = nullptr;
    }
    if (stack.empty()) return;
    // This reference is used only within the current turn; a later push may reallocate the stack.
    Frame& top = stack.back();
    if (top.container->kind() == Value::Kind::Array) {
      const auto& items = top.container->as_array();
      if (top.next == items.size()) {
        raw(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) raw(',');
      current = &items[top.next++];
    } else {
      // Compares with the filtered list, which is shorter than the object when keys repeat.
      if (top.next == top.members.size()) {
        raw('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) raw(',');
      const Value::Member* member = top.members[top.next++];
      string(member->first);
      raw(':');
      current = &member->second;
    }
  }
}

}  // namespace pvl::json
