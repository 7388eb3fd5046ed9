#pragma once

// Two renderings shown where they differ, in a bounded text: the message of every
// verification that recompiles a room or a commit and finds it different from the one
// given. A rendering up to kShownWhole bytes is shown whole; a longer one shows the region
// around the first byte where the two renderings differ, kShownContext bytes before and
// after it (cut at character boundaries), with the counts of the bytes left out before
// and after it. So a mismatch of large rooms costs about 2 * kShownWhole bytes of text and
// shows their difference on both sides, wherever in the rooms it is.
//
// Neither rendering is held whole: the first is rendered once to digest its chunks, the
// second once to find the first chunk that differs (keeping its region on the way), and
// the first once more up to the end of its region. Memory stays at a few chunks, the
// regions and a digest per chunk.

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/wire.h"

namespace pvl::wire {

inline constexpr std::size_t kShownContext = 32 * 1024;
inline constexpr std::size_t kShownWhole = 2 * kShownContext;

// What a side shows of its rendering, and the bytes of the rendering left out before and
// after that.
struct ShownSide {
  std::string text;
  std::size_t before = 0;
  std::size_t after = 0;
};

struct ShownDifference {
  ShownSide first;
  ShownSide second;
};

// Appends the side: "(N earlier bytes) ..." when bytes before it are left out, its text,
// and "... (N more bytes)" when bytes after it are.
void append_shown(std::string& out, const ShownSide& side);

namespace detail {

using RenderErased = void (*)(RenderBuffer& out, const void* value, RenderStyle style);

template <class T>
void render_erased(RenderBuffer& out, const void* value, RenderStyle style) {
  append_rendered(out, *static_cast<const T*>(value), style);
}

ShownDifference show_difference(RenderErased render_first, const void* first, RenderErased render_second,
                                const void* second, RenderStyle style);

}  // namespace detail

// The renderings of `first` and `second` (messages, lists or pairs of them) in `style`,
// each shown as above around their first difference.
template <class A, class B>
ShownDifference show_difference(const A& first, const B& second, RenderStyle style) {
  return detail::show_difference(&detail::render_erased<A>, &first, &detail::render_erased<B>, &second,
                                 style);
}

// `first_label`, the first side, `second_label`, the second side: the text of a mismatch.
template <class A, class B>
std::string describe_difference(std::string_view first_label, const A& first, std::string_view second_label,
                                const B& second, RenderStyle style) {
  const ShownDifference shown = show_difference(first, second, style);
  std::string text;
  text.reserve(first_label.size() + second_label.size() + shown.first.text.size() +
               shown.second.text.size() + 96);
  text += first_label;
  append_shown(text, shown.first);
  text += second_label;
  append_shown(text, shown.second);
  return text;
}

}  // namespace pvl::wire
