#pragma once

// Generic reading and writing of enumerations from their variant table. Include this
// only in the .cc file that defines an enumeration (see json/declare.h).

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/messages.h"
#include "json/writer.h"

namespace pvl::json {

enum class VariantKind : std::uint8_t {
  Unit,        // "name" or {"name": null}
  Newtype,     // {"name": content}
  EmptyTuple,  // {"name": []}
};

// One row of a variant table: the name used in JSON, its kind, and the variant's own
// name for the texts "unit variant Enum::Code" and "tuple variant Enum::Code".
struct VariantSpec {
  std::string_view name;
  VariantKind kind;
  std::string_view code_name;
};

constexpr VariantSpec unit(std::string_view name, std::string_view code_name = {}) {
  return {name, VariantKind::Unit, code_name.empty() ? name : code_name};
}
constexpr VariantSpec newtype(std::string_view name) {
  return {name, VariantKind::Newtype, name};
}
constexpr VariantSpec empty_tuple(std::string_view name, std::string_view code_name) {
  return {name, VariantKind::EmptyTuple, code_name};
}

template <std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<VariantSpec, N> variants;
  std::array<std::string_view, N> names;
};

// Variant names are written as keys without an escape scan (ObjectWriter::plain_key): a
// name that would need one is refused here, at compile time for the constant descriptions.
template <class... Specs>
constexpr Enumeration<sizeof...(Specs)> enumeration(std::string_view name, Specs... specs) {
  if (!(plain_text(specs.name) && ...)) throw std::invalid_argument("a variant name needs an escape");
  Enumeration<sizeof...(Specs)> out{name, {specs...}, {specs.name...}};
  return out;
}

// Tag and content keys of an adjacently tagged enumeration.
template <std::size_t N>
struct Adjacent {
  Enumeration<N> variants;
  std::string_view tag;
  std::string_view content;
};

// Tag key of an internally tagged enumeration.
template <std::size_t N>
struct Internal {
  Enumeration<N> variants;
  std::string_view tag;
};

// --- Non-generic steps (enumeration.cc) -------------------------------------------

// Identifier of a variant given as a JSON string ("variant identifier" otherwise).
std::size_t read_variant_identifier(Reader& r, std::span<const std::string_view> names);
std::size_t identify_variant(std::string_view name, std::span<const std::string_view> names);

// The shapes around an enumeration read from text: a string (the variant; returns
// false) or an object whose key names the variant and whose colon has been read
// (returns true; the object holds one nesting level until finish_enum_object).
bool read_enum_head(Reader& r, std::span<const std::string_view> names, std::size_t& index);
void finish_enum_object(Reader& r);
// Content of a unit variant in the object form: null ("unit" otherwise).
void read_unit_content(Reader& r);
// Content of an empty tuple variant: [] ("tuple variant Enum::Code" otherwise).
void read_empty_tuple_content(Reader& r, std::string_view enum_name, std::string_view code_name);
// A bare name where content was due.
Error unit_variant_instead_of(VariantKind kind);

// The string-or-map shape of a buffered enumeration: the variant and its content (null
// when there is none).
const Value* read_enum_head(const Value& v, std::span<const std::string_view> names, std::size_t& index);
void check_unit_content(const Value* content);
void check_empty_tuple_content(const Value* content);

// --- Generic enumerations over a std::variant ---------------------------------------

namespace detail {

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

template <class V, class Fn>
void with_alternative(V& out, std::size_t index, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (fn(out.template emplace<I>()), 0) : 0), ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// Whether an alternative can hold content: a type with a value (a generic type or a
// declared one), or an empty type that has a codec of its own (a record without
// fields, written "{}"). Unit and empty-tuple alternatives are empty types without a
// codec; which variants read or write content is decided by their kind in the table.
template <class A>
concept CarriesContent = !std::is_empty_v<A> || requires(Reader & r, const Value& v, Writer& w, A& a) {
  json_read(r, a);
  json_read(v, a);
  json_write(w, static_cast<const A&>(a));
};

// Reads newtype content into an alternative.
template <class Source, class A>
void read_content(Source& source, A& alternative) {
  if constexpr (CarriesContent<A>) {
    json::read(source, alternative);
  } else {
    throw PVL_FAULT("content read into a variant without content");
  }
}

// Writes newtype content of an alternative.
template <class A>
void write_content(Writer& w, const A& alternative) {
  if constexpr (CarriesContent<A>) {
    json::write(w, alternative);
  } else {
    throw PVL_FAULT("content written from a variant without content");
  }
}

// Every newtype variant of a table stands over an alternative that can hold content.
template <class V, std::size_t N, std::size_t... I>
constexpr bool newtypes_carry_content(const Enumeration<N>& e, std::index_sequence<I...>) {
  return (... &&
          (e.variants[I].kind != VariantKind::Newtype || CarriesContent<std::variant_alternative_t<I, V>>));
}

template <class V, std::size_t N>
constexpr bool newtypes_carry_content(const Enumeration<N>& e) {
  if constexpr (std::variant_size_v<V> != N) {
    return false;
  } else {
    return newtypes_carry_content<V>(e, std::make_index_sequence<N>{});
  }
}

}  // namespace detail

// An enumeration type may be a std::variant or a struct deriving from one (so that it
// has a name of its own); this is the std::variant in both cases.
template <class V>
using variant_of = decltype(detail::variant_base(std::declval<const V&>()));

template <class V, std::size_t N>
void read_enum(Reader& r, V& out, const Enumeration<N>& e) {
  static_assert(std::variant_size_v<variant_of<V>> == N, "variant table and alternatives differ");
  std::size_t index = 0;
  const bool object_form = read_enum_head(r, e.names, index);
  const VariantSpec& spec = e.variants[index];
  variant_of<V>& held = out;
  if (!object_form) {
    if (spec.kind != VariantKind::Unit) throw unit_variant_instead_of(spec.kind);
    detail::with_alternative(held, index, [](auto&) {});
    return;
  }
  detail::with_alternative(held, index, [&](auto& alternative) {
    switch (spec.kind) {
      case VariantKind::Unit:
        read_unit_content(r);
        break;
      case VariantKind::EmptyTuple:
        read_empty_tuple_content(r, e.name, spec.code_name);
        break;
      case VariantKind::Newtype:
        detail::read_content(r, alternative);
        break;
    }
  });
  finish_enum_object(r);
}

template <class V, std::size_t N>
void read_enum(const Value& v, V& out, const Enumeration<N>& e) {
  std::size_t index = 0;
  const Value* content = read_enum_head(v, e.names, index);
  const VariantSpec& spec = e.variants[index];
  variant_of<V>& held = out;
  detail::with_alternative(held, index, [&](auto& alternative) {
    switch (spec.kind) {
      case VariantKind::Unit:
        check_unit_content(content);
        break;
      case VariantKind::EmptyTuple:
        check_empty_tuple_content(content);
        break;
      case VariantKind::Newtype:
        if (content == nullptr) throw unit_variant_instead_of(VariantKind::Newtype);
        detail::read_content(*content, alternative);
        break;
    }
  });
}

template <class V, std::size_t N>
void write_enum(Writer& w, const V& value, const Enumeration<N>& e) {
  const variant_of<V>& held = value;
  const VariantSpec& spec = e.variants[held.index()];
  if (spec.kind == VariantKind::Unit) return w.string(spec.name);
  ObjectWriter object(w);
  Writer& inner = object.plain_key(spec.name);
  if (spec.kind == VariantKind::EmptyTuple) {
    inner.buffer() += "[]";
  } else {
    std::visit([&](const auto& alternative) { detail::write_content(inner, alternative); }, held);
  }
  object.close();
}

// --- Unit enumerations held as a C++ enum class --------------------------------------

std::size_t read_unit_enum(Reader& r, std::span<const std::string_view> names);
std::size_t read_unit_enum(const Value& v, std::span<const std::string_view> names);

// --- Adjacent and internal tagging ----------------------------------------------------

// Finds the variant and the content of an adjacently tagged buffered value (see
// enumeration.cc for the rules); returns the content (null when absent) and where the
// check for repeated keys resumes once the content has been read.
const Value* read_adjacent_head(const Value& v, std::string_view enum_name, std::string_view tag,
                                std::string_view content_key, std::span<const VariantSpec> variants,
                                std::span<const std::string_view> names, std::size_t& index,
                                std::size_t& resume);
void check_adjacent_tail(const Value& v, std::string_view tag, std::string_view content_key,
                         std::size_t resume);
void check_adjacent_unit_content(const Value& content, std::string_view enum_name,
                                 std::string_view code_name);

template <class V, std::size_t N>
void read_adjacent(const Value& v, V& out, const Adjacent<N>& a) {
  std::size_t index = 0;
  std::size_t resume = 0;
  const Value* content = read_adjacent_head(v, a.variants.name, a.tag, a.content, a.variants.variants,
                                            a.variants.names, index, resume);
  const VariantSpec& spec = a.variants.variants[index];
  variant_of<V>& held = out;
  detail::with_alternative(held, index, [&](auto& alternative) {
    if (spec.kind == VariantKind::Newtype) {
      detail::read_content(*content, alternative);
    } else if (content != nullptr) {
      check_adjacent_unit_content(*content, a.variants.name, spec.code_name);
    }
  });
  check_adjacent_tail(v, a.tag, a.content, resume);
}

template <class V, std::size_t N>
void write_adjacent(Writer& w, const V& value, const Adjacent<N>& a) {
  const variant_of<V>& held = value;
  const VariantSpec& spec = a.variants.variants[held.index()];
  ObjectWriter object(w);
  object.key(a.tag).string(spec.name);
  if (spec.kind == VariantKind::Newtype) {
    std::visit([&](const auto& alternative) { detail::write_content(object.key(a.content), alternative); },
               held);
  }
  object.close();
}

// Splits an internally tagged value read from text into its variant and the rest of
// the object (or array) as a buffered value.
std::size_t read_internal_head(Reader& r, std::string_view enum_name, std::string_view tag,
                               std::span<const std::string_view> names, Value& rest);
std::size_t read_internal_head(const Value& v, std::string_view enum_name, std::string_view tag,
                               std::span<const std::string_view> names, Value& rest);

template <class V, std::size_t N>
void read_internal_rest(const Value& rest, V& out, const Internal<N>& t, std::size_t index) {
  variant_of<V>& held = out;
  detail::with_alternative(held, index, [&](auto& alternative) {
    if (t.variants.variants[index].kind == VariantKind::Newtype) detail::read_content(rest, alternative);
  });
}

template <class V, std::size_t N>
void read_internal(Reader& r, V& out, const Internal<N>& t) {
  Value rest;
  const std::size_t index = read_internal_head(r, t.variants.name, t.tag, t.variants.names, rest);
  read_internal_rest(rest, out, t, index);
}

template <class V, std::size_t N>
void read_internal(const Value& v, V& out, const Internal<N>& t) {
  Value rest;
  const std::size_t index = read_internal_head(v, t.variants.name, t.tag, t.variants.names, rest);
  read_internal_rest(rest, out, t, index);
}

template <class V, std::size_t N>
void write_internal(Writer& w, const V& value, const Internal<N>& t) {
  const variant_of<V>& held = value;
  const VariantSpec& spec = t.variants.variants[held.index()];
  ObjectWriter object(w);
  object.key(t.tag).string(spec.name);
  if (spec.kind == VariantKind::Newtype) {
    std::visit(
        [&](const auto& alternative) {
          if constexpr (requires { json_write_fields(object, alternative); }) {
            json_write_fields(object, alternative);
          } else {
            throw PVL_FAULT("fields written from a variant without a record");
          }
        },
        held);
  }
  object.close();
}

}  // namespace pvl::json

#define PVL_JSON_DEFINE_ENUM_AS(Type, enumeration_expression)                                           \
  namespace {                                                                                           \
  constexpr auto pvl_json_enum_##Type = enumeration_expression;                                         \
  static_assert(                                                                                        \
      ::pvl::json::detail::newtypes_carry_content<::pvl::json::variant_of<Type>>(pvl_json_enum_##Type), \
      "a newtype variant stands over an alternative without a codec");                                  \
  }                                                                                                     \
  void json_read(::pvl::json::Reader& reader, Type& out) {                                              \
    ::pvl::json::read_enum(reader, out, pvl_json_enum_##Type);                                          \
  }                                                                                                     \
  void json_read(const ::pvl::json::Value& value, Type& out) {                                          \
    ::pvl::json::read_enum(value, out, pvl_json_enum_##Type);                                           \
  }                                                                                                     \
  void json_write(::pvl::json::Writer& writer, const Type& value) {                                     \
    ::pvl::json::write_enum(writer, value, pvl_json_enum_##Type);                                       \
  }

#define PVL_JSON_DEFINE_ENUM(Type, ...) \
  PVL_JSON_DEFINE_ENUM_AS(Type, ::pvl::json::enumeration(#Type, __VA_ARGS__))

#define PVL_JSON_DEFINE_UNIT_ENUM(Type, ...)                                             \
  namespace {                                                                            \
  constexpr std::string_view pvl_json_names_##Type[] = {__VA_ARGS__};                    \
  }                                                                                      \
  void json_read(::pvl::json::Reader& reader, Type& out) {                               \
    out = static_cast<Type>(::pvl::json::read_unit_enum(reader, pvl_json_names_##Type)); \
  }                                                                                      \
  void json_read(const ::pvl::json::Value& value, Type& out) {                           \
    out = static_cast<Type>(::pvl::json::read_unit_enum(value, pvl_json_names_##Type));  \
  }                                                                                      \
  void json_write(::pvl::json::Writer& writer, const Type& value) {                      \
    writer.string(pvl_json_names_##Type[static_cast<std::size_t>(value)]);               \
  }

// Reading from text buffers the value and reads the buffered value; errors of that
// second read carry no position of their own and are placed after the value.
#define PVL_JSON_DEFINE_ADJACENT(Type, tag_key, content_key, ...)                                        \
  namespace {                                                                                            \
  constexpr ::pvl::json::Adjacent pvl_json_adjacent_##Type{::pvl::json::enumeration(#Type, __VA_ARGS__), \
                                                           tag_key, content_key};                        \
  }                                                                                                      \
  void json_read(const ::pvl::json::Value& value, Type& out) {                                           \
    ::pvl::json::read_adjacent(value, out, pvl_json_adjacent_##Type);                                    \
  }                                                                                                      \
  void json_read(::pvl::json::Reader& reader, Type& out) {                                               \
    json_read(reader.value(), out);                                                                      \
  }                                                                                                      \
  void json_write(::pvl::json::Writer& writer, const Type& value) {                                      \
    ::pvl::json::write_adjacent(writer, value, pvl_json_adjacent_##Type);                                \
  }

#define PVL_JSON_DEFINE_INTERNAL(Type, tag_key, ...)                                                     \
  namespace {                                                                                            \
  constexpr ::pvl::json::Internal pvl_json_internal_##Type{::pvl::json::enumeration(#Type, __VA_ARGS__), \
                                                           tag_key};                                     \
  }                                                                                                      \
  void json_read(::pvl::json::Reader& reader, Type& out) {                                               \
    ::pvl::json::read_internal(reader, out, pvl_json_internal_##Type);                                   \
  }                                                                                                      \
  void json_read(const ::pvl::json::Value& value, Type& out) {                                           \
    ::pvl::json::read_internal(value, out, pvl_json_internal_##Type);                                    \
  }                                                                                                      \
  void json_write(::pvl::json::Writer& writer, const Type& value) {                                      \
    ::pvl::json::write_internal(writer, value, pvl_json_internal_##Type);                                \
  }
