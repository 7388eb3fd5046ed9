#pragma once

// Generic reading and writing of records from their one description. Include this only
// in the .cc file that defines a record (see json/declare.h for how to declare one).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/codec.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/skipped_nesting.h"
#include "json/writer.h"

namespace pvl::json {

enum class Presence : std::uint8_t {
  Required,   // a missing key fails with "missing field `key`"
  Optional,   // std::optional member: missing key or null gives none; written as null
  Omitted,    // as Optional, but an absent value is left out when writing
  Defaulted,  // a missing key (or the end of the array form) gives the default
};

// `Via` reads and writes the member; by default the codec of the member's own type.
template <Presence P, class C, class M, class D = std::nullptr_t, class Via = Codec<M>>
struct Field {
  static constexpr Presence presence = P;
  using codec = Via;
  std::string_view key;
  M C::*member;
  D fallback;
};

template <class C, class M>
constexpr Field<Presence::Required, C, M> required(std::string_view key, M C::*member) {
  return {key, member, nullptr};
}
// A required field read and written through `Via` instead of its type's own codec (an
// integer whose errors name another type than its width, for example).
template <class Via, class C, class M>
constexpr Field<Presence::Required, C, M, std::nullptr_t, Via> required_via(std::string_view key,
                                                                            M C::*member) {
  return {key, member, nullptr};
}
template <class C, class M>
constexpr Field<Presence::Optional, C, std::optional<M>> optional(std::string_view key,
                                                                  std::optional<M> C::*member) {
  return {key, member, nullptr};
}
template <class C, class M>
constexpr Field<Presence::Omitted, C, std::optional<M>> omitted(std::string_view key,
                                                                std::optional<M> C::*member) {
  return {key, member, nullptr};
}
template <class C, class M, class D>
constexpr Field<Presence::Defaulted, C, M, D> defaulted(std::string_view key, M C::*member, D fallback) {
  return {key, member, fallback};
}

// The description of a record: its type name (as the error texts show it), its fields
// in declaration order, which is the order of the array form and of writing, and the
// rule for values skipped under keys it does not define where its kind of document has
// one (json/skipped_nesting.h): that rule then holds for everything read inside the
// record from text, wherever the record stands; a record without one reads under the
// rule of the text around it.
template <class T, class... Fields>
struct Record {
  static constexpr std::size_t size = sizeof...(Fields);
  static_assert(size <= 64, "a record holds at most 64 fields");
  std::string_view name;
  std::tuple<Fields...> fields;
  std::optional<SkippedNesting> skipped_nesting{};
};

// Keys are written without an escape scan (ObjectWriter::plain_key): a key that would
// need one is refused here, at compile time for the constant descriptions.
template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view name, Fields... fields) {
  if (!(plain_text(fields.key) && ...)) throw std::invalid_argument("a record key needs an escape");
  return {name, std::tuple<Fields...>(fields...)};
}

// `rec` reading under its own rule for skipped values.
template <class R>
constexpr R with_skipped_nesting(SkippedNesting rule, R rec) {
  rec.skipped_nesting = rule;
  return rec;
}

// A record whose fields come in runs (tuples of fields), for layouts that share runs.
template <class T, class... Runs>
constexpr auto record_of_runs(std::string_view name, Runs... runs) {
  return std::apply([name](auto... fields) { return record<T>(name, fields...); }, std::tuple_cat(runs...));
}

namespace detail {

inline std::string struct_text(std::string_view name) {
  return "struct " + std::string(name);
}

template <class R>
std::size_t field_index(const R& rec, std::string_view key) {
  std::size_t found = R::size;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((found == R::size && f.key == key ? (found = i) : 0, ++i), ...); },
             rec.fields);
  return found;
}

template <class R, class Fn>
void with_field(const R& rec, std::size_t index, Fn&& fn) {
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (fn(f), 0) : 0), ...); }, rec.fields);
}

template <class T, class F>
void settle_field(T& out, const F& f, bool seen) {
  if (seen) return;
  if constexpr (F::presence == Presence::Required) {
    throw missing_field(f.key);
  } else if constexpr (F::presence == Presence::Defaulted) {
    out.*f.member = f.fallback;
  } else {
    (out.*f.member).reset();
  }
}

// After the last member: the first required field without a value fails, in
// declaration order; the others take none or their default.
template <class T, class R>
void settle_fields(T& out, const R& rec, std::uint64_t seen) {
  std::size_t i = 0;
  std::apply([&](const auto&... f) { (settle_field(out, f, ((seen >> i++) & 1) != 0), ...); }, rec.fields);
}

template <class T, class R>
void read_members(Reader& r, T& out, const R& rec) {
  std::uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  while (r.next_key(first)) {
    r.bump();
    const std::string_view key = r.string_body(scratch);
    const std::size_t index = field_index(rec, key);
    if (index == R::size) {
      r.colon();
      r.skip_value();
      continue;
    }
    with_field(rec, index, [&](const auto& f) {
      if ((seen >> index) & 1) throw duplicate_field(f.key);
      r.colon();
      std::decay_t<decltype(f)>::codec::read(r, out.*f.member);
    });
    seen |= std::uint64_t{1} << index;
  }
  settle_fields(out, rec, seen);
}

template <class T, class R>
void read_elements(Reader& r, T& out, const R& rec) {
  bool first = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              using F = std::decay_t<decltype(field)>;
              if (r.next_element(first)) {
                F::codec::read(r, out.*field.member);
              } else if constexpr (F::presence == Presence::Defaulted) {
                out.*field.member = field.fallback;
              } else {
                throw invalid_length(i, struct_with_elements(rec.name, R::size));
              }
              ++i;
            }(f),
            ...);
      },
      rec.fields);
}

template <class T, class R>
void read_record_text(Reader& r, T& out, const R& rec) {
  const int c = r.peek_ws();
  if (c == Reader::kEnd) throw r.at_byte(kEofValue);
  if (c == '{') {
    r.open();
    guard_object(r, [&](Reader& rr) { detail::read_members(rr, out, rec); });
  } else if (c == '[') {
    r.open();
    guard_array(r, [&](Reader& rr) { detail::read_elements(rr, out, rec); });
  } else {
    throw r.invalid_type_here(detail::struct_text(rec.name));
  }
}

}  // namespace detail

template <class T, class R>
void read_record(Reader& r, T& out, const R& rec) {
  if (rec.skipped_nesting.has_value() && *rec.skipped_nesting != r.skipped_nesting() &&
      !r.skipped_nesting_fixed()) {
    const SkippedNestingScope scope(r, *rec.skipped_nesting);
    detail::read_record_text(r, out, rec);
    return;
  }
  detail::read_record_text(r, out, rec);
}

template <class T, class R>
void read_record(const Value& v, T& out, const R& rec) {
  if (v.kind() == Value::Kind::Object) {
    std::uint64_t seen = 0;
    for (const auto& [key, item] : v.as_object()) {
      const std::size_t index = detail::field_index(rec, key);
      if (index == R::size) continue;
      detail::with_field(rec, index, [&](const auto& f) {
        if ((seen >> index) & 1) throw duplicate_field(f.key);
        std::decay_t<decltype(f)>::codec::read(item, out.*f.member);
      });
      seen |= std::uint64_t{1} << index;
    }
    detail::settle_fields(out, rec, seen);
    return;
  }
  if (v.kind() != Value::Kind::Array) throw invalid_type(describe(v), detail::struct_text(rec.name));
  // A short array fails at the position of the first missing field that has no
  // default, as the text form does; leftovers are counted by the elements read.
  const auto& items = v.as_array();
  std::size_t i = 0;
  std::size_t position = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              using F = std::decay_t<decltype(field)>;
              if (i < items.size()) {
                F::codec::read(items[i++], out.*field.member);
              } else if constexpr (F::presence == Presence::Defaulted) {
                out.*field.member = field.fallback;
              } else {
                throw invalid_length(position, struct_with_elements(rec.name, R::size));
              }
              ++position;
            }(f),
            ...);
      },
      rec.fields);
  if (items.size() > i) throw invalid_length(items.size(), elements_in_sequence(i));
}

template <class T, class R>
void write_record_fields(ObjectWriter& object, const T& value, const R& rec) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              using F = std::decay_t<decltype(field)>;
              if constexpr (F::presence == Presence::Omitted) {
                if (!(value.*field.member).has_value()) return;
              }
              F::codec::write(object.plain_key(field.key), value.*field.member);
            }(f),
            ...);
      },
      rec.fields);
}

template <class T, class R>
void write_record(Writer& writer, const T& value, const R& rec) {
  ObjectWriter object(writer);
  write_record_fields(object, value, rec);
  object.close();
}

}  // namespace pvl::json

// Defines the codec declared by PVL_JSON_DECLARE_RECORD(Type) from a description built
// by `schema_expression` (a constant expression of json::record<Type>(...)).
#define PVL_JSON_DEFINE_RECORD_AS(Type, schema_expression)                       \
  namespace {                                                                    \
  constexpr auto pvl_json_record_##Type = schema_expression;                     \
  }                                                                              \
  void json_read(::pvl::json::Reader& reader, Type& out) {                       \
    ::pvl::json::read_record(reader, out, pvl_json_record_##Type);               \
  }                                                                              \
  void json_read(const ::pvl::json::Value& value, Type& out) {                   \
    ::pvl::json::read_record(value, out, pvl_json_record_##Type);                \
  }                                                                              \
  void json_write(::pvl::json::Writer& writer, const Type& value) {              \
    ::pvl::json::write_record(writer, value, pvl_json_record_##Type);            \
  }                                                                              \
  void json_write_fields(::pvl::json::ObjectWriter& object, const Type& value) { \
    ::pvl::json::write_record_fields(object, value, pvl_json_record_##Type);     \
  }

// Defines a record codec whose error texts name the record `Type` (written unqualified,
// inside the record's namespace).
#define PVL_JSON_DEFINE_RECORD(Type, ...) \
  PVL_JSON_DEFINE_RECORD_AS(Type, ::pvl::json::record<Type>(#Type, __VA_ARGS__))

// The same, for a record that states its own rule for skipped values.
#define PVL_JSON_DEFINE_RECORD_SKIPPING(Type, rule, ...) \
  PVL_JSON_DEFINE_RECORD_AS(Type,                        \
                            ::pvl::json::with_skipped_nesting(rule, ::pvl::json::record<Type>(#Type, __VA_ARGS__)))
