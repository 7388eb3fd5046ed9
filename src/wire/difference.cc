#include "wire/difference.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/error.h"

namespace pvl::wire {

namespace {

// The renderings are compared chunk by chunk through digests of their chunks, so the
// first one need not be held while the second is made. The digest is SHA-256: a chunk
// built to collide with another cannot hide a difference from the message.
constexpr std::size_t kChunk = 8 * 1024;
// Room for a character that the start of a region cuts, so that the region can start at
// the character's end.
constexpr std::size_t kCharacterSlack = 4;
using Digest = std::array<unsigned char, 32>;

Digest digest_of(std::string_view bytes) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    throw PVL_FAULT("SHA-256 digest of a rendering chunk failed");
  }
  return out;
}

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes [from, from + text.size()) of a rendering of `size` bytes.
struct Region {
  std::size_t from = 0;
  std::string text;
  std::size_t size = 0;
  char at(std::size_t offset) const { return text[offset - from]; }
  std::size_t end() const { return from + text.size(); }
};

// Cuts a rendering into chunks of kChunk bytes (the last one shorter) and counts its bytes.
class Chunks : public RenderBuffer::Sink {
 public:
  bool take(std::string_view piece) final {
    size_ += piece.size();
    while (!piece.empty()) {
      if (pending_.empty() && piece.size() >= kChunk) {
        chunk(piece.substr(0, kChunk));
        piece.remove_prefix(kChunk);
        continue;
      }
      const std::size_t count = std::min(kChunk - pending_.size(), piece.size());
      pending_.append(piece.data(), count);
      piece.remove_prefix(count);
      if (pending_.size() == kChunk) {
        chunk(pending_);
        pending_.clear();
      }
    }
    return true;
  }
  // Ends the rendering with its last, shorter chunk.
  void end() {
    if (!pending_.empty()) chunk(pending_);
    pending_.clear();
  }
  std::size_t size() const { return size_; }

 protected:
  ~Chunks() = default;
  virtual void chunk(std::string_view bytes) = 0;

 private:
  std::string pending_;
  std::size_t size_ = 0;
};

class ChunkDigests final : public Chunks {
 public:
  std::vector<Digest> digests;

 private:
  void chunk(std::string_view bytes) override { digests.push_back(digest_of(bytes)); }
};

// The first chunk of a rendering that differs, in length or in content, from the chunk at
// the same place of another rendering of `other_size` bytes whose digests are `other`.
// The rendering's bytes around it are kept on the way, so that it need not be made again
// to be shown: the last kKeepBefore bytes before each chunk until one differs, then the
// chunks up to kKeepAfter bytes past the start of that one (the whole rendering while it
// is short enough to be shown whole).
class FirstDifferentChunk final : public Chunks {
 public:
  static constexpr std::size_t kKeepBefore = kShownContext + kCharacterSlack;
  static constexpr std::size_t kKeepAfter = kChunk + kShownContext + kCharacterSlack;

  FirstDifferentChunk(const std::vector<Digest>& other, std::size_t other_size)
      : other_(other), other_size_(other_size) {}
  std::optional<std::size_t> found;

  // What was kept. With no chunk found, it holds the region only of a rendering of at
  // most kShownWhole bytes (the whole of it).
  Region kept() { return Region{.from = kept_from_, .text = std::move(kept_), .size = size()}; }

 private:
  void chunk(std::string_view bytes) override {
    const std::size_t index = index_++;
    const std::size_t at = index * kChunk;
    if (!found.has_value()) {
      const std::size_t other_length = at < other_size_ ? std::min(kChunk, other_size_ - at) : 0;
      if (bytes.size() != other_length || digest_of(bytes) != other_[index]) {
        found = index;
        keep_until_ = std::max(at + kKeepAfter, kShownWhole);
      }
    }
    if (found.has_value() && at >= keep_until_) return;
    kept_.append(bytes);
    // Cut down to the last kKeepBefore bytes now and then, never below kShownWhole.
    if (!found.has_value() && kept_.size() > 2 * kKeepBefore + kChunk) {
      const std::size_t dropped = kept_.size() - kKeepBefore;
      kept_.erase(0, dropped);
      kept_from_ += dropped;
    }
  }

  const std::vector<Digest>& other_;
  std::size_t other_size_;
  std::size_t index_ = 0;
  std::string kept_;
  std::size_t kept_from_ = 0;
  std::size_t keep_until_ = 0;
};
static_assert(2 * FirstDifferentChunk::kKeepBefore + kChunk > kShownWhole);

// The bytes [from, to) of a rendering; the rendering may stop once past them.
class Capture final : public RenderBuffer::Sink {
 public:
  Capture(std::size_t from, std::size_t to) : from_(from), to_(to) {}
  bool take(std::string_view piece) override {
    const std::size_t start = at_;
    at_ += piece.size();
    const std::size_t low = std::max(start, from_);
    const std::size_t high = std::min(at_, to_);
    if (low < high) text_.append(piece.data() + (low - start), high - low);
    return at_ < to_;
  }
  std::string take_text() { return std::move(text_); }

 private:
  std::size_t from_;
  std::size_t to_;
  std::size_t at_ = 0;
  std::string text_;
};

void render_into(detail::RenderErased render, const void* value, RenderStyle style,
                 RenderBuffer::Sink& sink) {
  std::string scratch;
  RenderBuffer buffer(scratch, sink);
  render(buffer, value, style);
  buffer.finish();
}

Region capture(detail::RenderErased render, const void* value, RenderStyle style, std::size_t size,
               std::size_t from, std::size_t to) {
  if (size <= kShownWhole) {
    from = 0;
    to = size;
  }
  to = std::min(to, size);
  Capture sink(from, to);
  render_into(render, value, style, sink);
  return Region{.from = from, .text = sink.take_text(), .size = size};
}

// The side of `region` shown around `difference`, a character boundary: the whole
// rendering when it is short, else kShownContext bytes before and after the difference,
// moved inwards to character boundaries.
ShownSide shown_side(Region region, std::size_t difference) {
  if (region.size <= kShownWhole) return ShownSide{.text = std::move(region.text), .before = 0, .after = 0};
  std::size_t start = difference > kShownContext ? difference - kShownContext : 0;
  std::size_t end = std::min(region.size, difference + kShownContext);
  while (start < end && continuation_byte(region.at(start))) ++start;
  while (end < region.size && end > start && continuation_byte(region.at(end))) --end;
  return ShownSide{.text = region.text.substr(start - region.from, end - start),
                   .before = start,
                   .after = region.size - end};
}

}  // namespace

void append_shown(std::string& out, const ShownSide& side) {
  if (side.before > 0) {
    out += '(';
    out += std::to_string(side.before);
    out += " earlier bytes) ...";
  }
  out += side.text;
  if (side.after > 0) {
    out += "... (";
    out += std::to_string(side.after);
    out += " more bytes)";
  }
}

namespace detail {

ShownDifference show_difference(RenderErased render_first, const void* first, RenderErased render_second,
                                const void* second, RenderStyle style) {
  ChunkDigests digests;
  render_into(render_first, first, style, digests);
  digests.end();
  const std::size_t first_size = digests.size();
  FirstDifferentChunk compare(digests.digests, first_size);
  render_into(render_second, second, style, compare);
  compare.end();
  const std::size_t second_size = compare.size();
  const std::size_t common = std::min(first_size, second_size);
  // The renderings agree before `from`, and differ within the chunk that starts there
  // (or one of them ends there). Renderings that agree throughout are shown at their end.
  const std::size_t from = compare.found.has_value() ? *compare.found * kChunk : common;
  const std::size_t low = from > kShownContext + kCharacterSlack ? from - kShownContext - kCharacterSlack : 0;
  const std::size_t high = from + kChunk + kShownContext + kCharacterSlack;
  Region a = capture(render_first, first, style, first_size, low, high);
  Region b = compare.found.has_value() || second_size <= kShownWhole
                 ? compare.kept()
                 : capture(render_second, second, style, second_size, low, high);

  std::size_t difference = from;
  const std::size_t limit = std::min({common, a.end(), b.end()});
  while (difference < limit && a.at(difference) == b.at(difference)) ++difference;
  // Back to the start of the character that differs; the renderings share the bytes
  // before it, so it starts at the same place in both.
  const Region& with_byte = difference < a.end() ? a : b;
  while (difference > std::max(a.from, b.from) && difference < with_byte.end() &&
         continuation_byte(with_byte.at(difference))) {
    --difference;
  }
  return ShownDifference{.first = shown_side(std::move(a), difference),
                         .second = shown_side(std::move(b), difference)};
}

}  // namespace detail

}  // namespace pvl::wire
