#pragma once

// Protobuf wire messages: the public face of the engine.
//
// Every message is a plain struct declared in a header under wire/messages/ together with
// PVL_WIRE_MESSAGE(Type), which declares the engine operations for that type. The package's
// .cc file gives the message's one descriptor (PVL_WIRE_DEFINE, wire/engine.h), from which
// the engine derives everything below; no message has hand-written codec code.
//
// Operations, for any message type T:
//   encoded_size(m)              exact length of the body
//   encode(m)                    the body alone, allocated once at its final size
//   encode_into(out, m)          appends the body to `out` (one resize)
//   encode_length_delimited(m)   varint body length, then the body, allocated once
//   decode<T>(bytes)             reads a whole byte string as the body of a T
//   decode_length_delimited<T>(bytes)
//                                reads a varint length N, then N bytes of body; bytes after
//                                the body are ignored
//   a == b                       structural equality; presence counts (absent != empty)
//   copy                         the ordinary copy constructor: messages own all their data
//   render_compact(v), render_pretty(v)
//                                diagnostic text of a message, a list of messages or a pair
//
// Decoding throws ProtobufDecodeError (a pvl::Error) whose message is the whole text
// "failed to decode Protobuf message: " + path + description; callers put their own prefix
// in front with pvl::prefixed. Encoding, equality and rendering cannot fail.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pvl::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The names that error texts use: "Varint", "LengthDelimited", ...
std::string_view wire_type_name(WireType type);

// One level of an error path: the message's name and the field's name (for a member of a
// oneof, the oneof's name). Both point to static text.
struct PathEntry {
  std::string_view message;
  std::string_view field;
  bool operator==(const PathEntry&) const = default;
};

// The failure of a decode: a fixed description and the path of (message, field) pairs,
// innermost first. message() is the full text.
class ProtobufDecodeError : public Error {
 public:
  ProtobufDecodeError(std::string description, std::vector<PathEntry> path);
  const std::string& description() const noexcept { return description_; }
  const std::vector<PathEntry>& path() const noexcept { return path_; }

 private:
  std::string description_;
  std::vector<PathEntry> path_;
};

enum class RenderStyle { Compact, Pretty };

// Where a rendering goes: a string that holds it whole, or a sink that takes it in pieces
// of about kPieceSize bytes as it is made, so that a rendering of a message of any size
// can be read through without being held.
class RenderBuffer {
 public:
  static constexpr std::size_t kPieceSize = 16 * 1024;
  class Sink {
   public:
    // Takes the next piece of the rendering; returns false once it needs no more of it.
    virtual bool take(std::string_view piece) = 0;

   protected:
    ~Sink() = default;
  };

  explicit RenderBuffer(std::string& text) : text_(text) {}
  // `scratch` holds the piece being made.
  RenderBuffer(std::string& scratch, Sink& sink) : text_(scratch), sink_(&sink) { text_.clear(); }

  RenderBuffer& operator+=(std::string_view piece) {
    text_ += piece;
    if (sink_ != nullptr && text_.size() >= kPieceSize) hand_over();
    return *this;
  }
  RenderBuffer& operator+=(char c) {
    text_ += c;
    if (sink_ != nullptr && text_.size() >= kPieceSize) hand_over();
    return *this;
  }
  void append(std::size_t count, char c) {
    text_.append(count, c);
    if (sink_ != nullptr && text_.size() >= kPieceSize) hand_over();
  }
  // Hands what is left to the sink.
  void finish() {
    if (sink_ != nullptr) hand_over();
  }
  // Whether the sink wants no more: a renderer of a long run may stop early.
  bool done() const { return done_; }

 private:
  void hand_over() {
    if (!done_) done_ = !sink_->take(text_);
    text_.clear();
  }

  std::string& text_;
  Sink* sink_ = nullptr;
  bool done_ = false;
};

// A deterministic source of random message contents, for property and oracle tests. The
// engine fills any message from its descriptor with it (Ops<T>::generate).
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
  bool chance(unsigned percent) { return below(100) < percent; }
  // Valid UTF-8 text of 0 to 8 characters, including multi-byte and escaped characters.
  std::string text();
  std::string bytes();
  // How many elements a repeated field gets at a nesting depth.
  std::size_t count(int depth);
  // Whether an optional sub-message is present at a nesting depth.
  bool present(int depth);

 private:
  std::uint64_t state_;
};

class Reader;

// The operations of one message type, declared by PVL_WIRE_MESSAGE and defined by
// PVL_WIRE_DEFINE from the message's descriptor. Use the free functions below.
template <class T>
struct Ops;

template <class T>
concept Message = requires {
  Ops<T>::kName;
};

#define PVL_WIRE_MESSAGE(Type)                                                                      \
  template <>                                                                                       \
  struct Ops<Type> {                                                                                \
    static constexpr std::string_view kName = #Type;                                                \
    static std::size_t body_size(const Type& message);                                              \
    static char* write_body(const Type& message, char* out);                                        \
    static void read_fields(Type& message, Reader& reader, const unsigned char* limit, int budget); \
    static bool equal(const Type& a, const Type& b);                                                \
    static void render(RenderBuffer& out, const Type& message, RenderStyle style, int depth);        \
    static void generate(Type& message, Generator& generator, int depth);                           \
  }

namespace detail {

std::size_t varint_size(std::uint64_t value);
char* write_varint(char* out, std::uint64_t value);
[[noreturn]] void size_mismatch(std::string_view message, std::size_t computed, std::size_t written);

using ReadFields = void (*)(void* message, Reader& reader, const unsigned char* limit, int budget);
void decode_top(std::string_view bytes, bool length_delimited, void* message, ReadFields read);

template <Message T>
void read_erased(void* message, Reader& reader, const unsigned char* limit, int budget) {
  Ops<T>::read_fields(*static_cast<T*>(message), reader, limit, budget);
}

// Punctuation of lists, tuples and messages in both styles. A group is opened by its
// caller; each item is framed by item_start/item_end; close() ends the group.
class Group {
 public:
  Group(RenderBuffer& out, RenderStyle style, int depth) : out_(out), style_(style), depth_(depth) {}
  void item_start();
  void item_end();
  void close(std::string_view compact_close, std::string_view pretty_close);

 private:
  RenderBuffer& out_;
  RenderStyle style_;
  int depth_;
  bool empty_ = true;
};

}  // namespace detail

// Recursion budget with which the fields of a top-level message are read.
inline constexpr int kTopLevelBudget = 99;

template <Message T>
std::size_t encoded_size(const T& message) {
  return Ops<T>::body_size(message);
}

template <Message T>
void encode_into(std::string& out, const T& message) {
  const std::size_t size = Ops<T>::body_size(message);
  const std::size_t start = out.size();
  out.resize(start + size);
  char* end = Ops<T>::write_body(message, out.data() + start);
  const auto written = static_cast<std::size_t>(end - (out.data() + start));
  if (written != size) detail::size_mismatch(Ops<T>::kName, size, written);
}

template <Message T>
std::string encode(const T& message) {
  std::string out;
  encode_into(out, message);
  return out;
}

template <Message T>
std::string encode_length_delimited(const T& message) {
  const std::size_t size = Ops<T>::body_size(message);
  const std::size_t total = detail::varint_size(size) + size;
  std::string out(total, '\0');
  char* end = Ops<T>::write_body(message, detail::write_varint(out.data(), size));
  const auto written = static_cast<std::size_t>(end - out.data());
  if (written != total) detail::size_mismatch(Ops<T>::kName, total, written);
  return out;
}

// An encoding written on demand into its caller's buffer of exactly size() bytes. The
// module writes a room's encoding straight into the Python bytes object it returns, so a
// large output is written once, where it stays, instead of into a string first and then
// copied.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::size_t size() const = 0;
  // Writes exactly size() bytes at `out`.
  virtual void write(char* out) const = 0;
  std::string bytes() const {
    std::string out(size(), '\0');
    write(out.data());
    return out;
  }
};

// The length-delimited encoding of a message it holds, sized once when made.
template <Message T>
class LengthDelimited final : public Encoding {
 public:
  explicit LengthDelimited(T message) : message_(std::move(message)), body_(Ops<T>::body_size(message_)) {}
  std::size_t size() const override { return detail::varint_size(body_) + body_; }
  void write(char* out) const override {
    char* end = Ops<T>::write_body(message_, detail::write_varint(out, body_));
    const auto written = static_cast<std::size_t>(end - out);
    if (written != size()) detail::size_mismatch(Ops<T>::kName, size(), written);
  }

 private:
  T message_;
  std::size_t body_;
};

template <Message T>
T decode(std::string_view bytes) {
  T message{};
  detail::decode_top(bytes, false, &message, &detail::read_erased<T>);
  return message;
}

template <Message T>
T decode_length_delimited(std::string_view bytes) {
  T message{};
  detail::decode_top(bytes, true, &message, &detail::read_erased<T>);
  return message;
}

template <Message T>
bool operator==(const T& a, const T& b) {
  return Ops<T>::equal(a, b);
}

// Rendering: a message, a list of renderable values, or a pair of them.
template <Message T>
void append_rendered(RenderBuffer& out, const T& message, RenderStyle style, int depth = 0) {
  Ops<T>::render(out, message, style, depth);
}

template <class T>
void append_rendered(RenderBuffer& out, const std::vector<T>& list, RenderStyle style, int depth = 0) {
  out += '[';
  detail::Group group(out, style, depth);
  for (const T& item : list) {
    group.item_start();
    append_rendered(out, item, style, depth + 1);
    group.item_end();
  }
  group.close("]", "]");
}

template <class A, class B>
void append_rendered(RenderBuffer& out, const std::pair<A, B>& pair, RenderStyle style, int depth = 0) {
  out += '(';
  detail::Group group(out, style, depth);
  group.item_start();
  append_rendered(out, pair.first, style, depth + 1);
  group.item_end();
  group.item_start();
  append_rendered(out, pair.second, style, depth + 1);
  group.item_end();
  group.close(")", ")");
}

template <class T>
std::string render_compact(const T& value) {
  std::string out;
  RenderBuffer buffer(out);
  append_rendered(buffer, value, RenderStyle::Compact);
  return out;
}

template <class T>
std::string render_pretty(const T& value) {
  std::string out;
  RenderBuffer buffer(out);
  append_rendered(buffer, value, RenderStyle::Pretty);
  return out;
}

}  // namespace pvl::wire
