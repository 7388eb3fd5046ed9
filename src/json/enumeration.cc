/*
 * Turns the name or tag of an enumeration value into an index in a table of names, once for text
 * and once for buffered values. On the text side a caller reads the head, then the content, then
 * the closing brace, with the reader's position as the state these steps share. On the buffered
 * side a head returns a pointer into the value instead, null meaning that there is no content.
 * Internal tagging has no separate content, so its head gathers the remaining members or elements
 * into a new value. Adjacent tagging splits its work in two, a head and a tail check, joined by a
 * resume position.
 */
#include "json/enumeration.h"

#include <optional>

namespace pvl::json {
namespace {

std::string qualified(std::string_view enum_name, std::string_view code_name) {
  std::string out(enum_name);
  out += "::";
  out += code_name;
  return out;
}

// A variant named by a buffered value: its name, or (in array forms) its index.
std::size_t identify_value(const Value& v, std::span<const std::string_view> names) {
  // A string goes by name, an unsigned number by position: with three names 2 is the last accepted
  // index, and 3 fails with "variant index 0 <= i < 3". The bound is compared in 64 bits before
  // the cast to size_t.
  if (v.kind() == Value::Kind::String) return identify_variant(v.as_string(), names);
  if (v.kind() == Value::Kind::U64) {
    if (v.as_u64() < names.size()) return static_cast<std::size_t>(v.as_u64());
    throw invalid_value(describe(v), "variant index 0 <= i < " + std::to_string(names.size()));
  }
  throw invalid_type(describe(v), "variant identifier");
}

// 0: the tag key at members[i]; 1: the content key; -1: no relevant key is left.
int next_adjacent_key(const Value::Object& members, std::string_view tag, std::string_view content_key,
                      std::size_t& i) {
  // The search starts at the caller's i and leaves i on the match, not behind it. A caller has to
  // step past that member before searching again, or it finds the same key twice.
  for (; i < members.size(); ++i) {
    if (members[i].first == tag) return 0;
    if (members[i].first == content_key) return 1;
  }
  return -1;
}

}  // namespace

// The index is the position in names, so the order of that table must match the order in which
// callers number their variants.
std::size_t identify_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw unknown_variant(name, names);
}

// Does the lookup of identify_variant on text. An unknown name gets its position from the reader
// here, after the whole string has been consumed.
std::size_t read_variant_identifier(Reader& r, std::span<const std::string_view> names) {
  const int c = r.peek_ws();
  if (c == Reader::kEnd) throw r.at_byte(kEofValue);
  if (c != '"') throw r.invalid_type_here("variant identifier");
  r.bump();
  std::string scratch;
  const std::string_view name = r.string_body(scratch);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw r.positioned(unknown_variant(name, names));
}

// True means an object was opened and its colon read: the caller still has to read the content and
// then call finish_enum_object. False means a bare string, already consumed, with nothing left to
// finish.
bool read_enum_head(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  const int c = r.peek_ws();
  if (c == '{') {
    r.open();
    index = read_variant_identifier(r, names);
    r.colon();
    return true;
  }
  if (c == '"') {
    index = read_variant_identifier(r, names);
    return false;
  }
  throw r.at_byte(c == Reader::kEnd ? kEofValue : kExpectedValue);
}

// Pairs with the open() in read_enum_head. The closing brace is still unread after close(), so it
// is consumed here. A second key is refused: in {"A":null,"B":null} the comma is met where the
// brace must stand.
void finish_enum_object(Reader& r) {
  r.close();
  const int c = r.peek_ws();
  if (c == '}') {
    r.bump();
    return;
  }
  throw r.after(c == Reader::kEnd ? kEofObject : kExpectedValue);
}

// The first letter decides the error: anything not starting with n is a wrong type, while a
// misspelt null fails in expect_ident.
void read_unit_content(Reader& r) {
  const int c = r.peek_ws();
  if (c == Reader::kEnd) throw r.at_byte(kEofValue);
  if (c != 'n') throw r.invalid_type_here("unit");
  r.bump();
  r.expect_ident("ull");
}

void read_empty_tuple_content(Reader& r, std::string_view enum_name, std::string_view code_name) {
  const int c = r.peek_ws();
  if (c == Reader::kEnd) throw r.at_byte(kEofValue);
  if (c != '[') throw r.invalid_type_here("tuple variant " + qualified(enum_name, code_name));
  r.open();
  r.close();
  r.end_array();
}

// For a bare name where the variant needs content; the kind only selects which expected text is
// shown.
Error unit_variant_instead_of(VariantKind kind) {
  return invalid_type("unit variant", kind == VariantKind::Newtype ? "newtype variant" : "tuple variant");
}

// The result points into v, so v must outlive it and stay unchanged. Null means the bare string
// form, which callers must tell apart from a content that is a JSON null.
const Value* read_enum_head(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  if (v.kind() == Value::Kind::String) {
    index = identify_variant(v.as_string(), names);
    return nullptr;
  }
  if (v.kind() != Value::Kind::Object) throw invalid_type(describe(v), "string or map");
  const auto& members = v.as_object();
  if (members.size() != 1) throw invalid_value("map", "map with a single key");
  index = identify_variant(members[0].first, names);
  return &members[0].second;
}

// Accepts both spellings of a unit variant: "A" arrives as a null pointer, {"A":null} as a pointer
// to a null value.
void check_unit_content(const Value* content) {
  if (content != nullptr && !content->is_null()) throw invalid_type(describe(*content), "unit");
}

// Unlike a unit variant, the bare name is refused here, because the empty array has to be written
// out.
void check_empty_tuple_content(const Value* content) {
  if (content == nullptr) throw unit_variant_instead_of(VariantKind::EmptyTuple);
  if (content->kind() != Value::Kind::Array) throw invalid_type(describe(*content), "tuple variant");
  if (!content->as_array().empty()) throw invalid_length(content->as_array().size(), elements_in_sequence(0));
}

std::size_t read_unit_enum(Reader& r, std::span<const std::string_view> names) {
  std::size_t index = 0;
  if (read_enum_head(r, names, index)) {
    read_unit_content(r);
    finish_enum_object(r);
  }
  return index;
}

std::size_t read_unit_enum(const Value& v, std::span<const std::string_view> names) {
  std::size_t index = 0;
  check_unit_content(read_enum_head(v, names, index));
  return index;
}

// Adjacent tagging from a buffered value. Object form: the tag and the content in
// either order, other keys skipped wherever they stand; a content given before the tag
// waits until the tag is known; repeated tag or content keys are duplicates, found
// after the content has been read. Array form: [tag, content], the tag also as a
// variant index.
const Value* read_adjacent_head(const Value& v, std::string_view enum_name, std::string_view tag,
                                std::string_view content_key, std::span<const VariantSpec> variants,
                                std::span<const std::string_view> names, std::size_t& index,
                                std::size_t& resume) {
  // resume tells check_adjacent_tail where to go on: an element count in the array form, a member
  // position in the object form.
  const std::string expected = "adjacently tagged enum " + std::string(enum_name);
  if (v.kind() == Value::Kind::Array) {
    const auto& items = v.as_array();
    if (items.empty()) throw invalid_length(0, expected);
    // The tag is resolved before the length is checked, so a one-element array with an unknown tag
    // reports the variant, not the length.
    index = identify_value(items[0], names);
    if (items.size() < 2) throw invalid_length(1, expected);
    resume = 2;
    return &items[1];
  }
  if (v.kind() != Value::Kind::Object) throw invalid_type(describe(v), expected);
  const auto& members = v.as_object();
  std::size_t i = 0;
  const auto read_tag = [&](const Value& tag_value) {
    std::size_t tag_index = 0;
    check_unit_content(read_enum_head(tag_value, names, tag_index));
    return tag_index;
  };
  int k = next_adjacent_key(members, tag, content_key, i);
  if (k == -1) throw missing_field(tag);
  if (k == 0) {
    index = read_tag(members[i++].second);
    k = next_adjacent_key(members, tag, content_key, i);
    if (k == 0) throw duplicate_field(tag);
    // No content key is left. Only a unit variant may do without one, and the null result tells
    // the caller so; i is at the end by now, which leaves the tail check nothing to find.
    if (k == -1) {
      if (variants[index].kind != VariantKind::Unit) throw missing_field(content_key);
      resume = i;
      return nullptr;
    }
    // i still stands on the content key, hence the step of one. In {"type":"A","x":0,"value":5}
    // the content is found at 2 and resume becomes 3.
    resume = i + 1;
    return &members[i].second;
  }
  // The content came first, so only its address is kept while the search goes on for the tag. In
  // {"value":5,"type":"A"} the tag is then read at 1 and resume becomes 2.
  const Value* content = &members[i++].second;
  k = next_adjacent_key(members, tag, content_key, i);
  if (k == 1) throw duplicate_field(content_key);
  if (k == -1) throw missing_field(tag);
  index = read_tag(members[i++].second);
  resume = i;
  return content;
}

// Takes the resume set by read_adjacent_head for the same value. An array [tag, content, extra]
// has size 3 against a resume of 2 and fails with its full length.
void check_adjacent_tail(const Value& v, std::string_view tag, std::string_view content_key,
                         std::size_t resume) {
  if (v.kind() == Value::Kind::Array) {
    if (v.as_array().size() > resume) throw invalid_length(v.as_array().size(), elements_in_sequence(resume));
    return;
  }
  const int k = next_adjacent_key(v.as_object(), tag, content_key, resume);
  if (k == 0) throw duplicate_field(tag);
  if (k == 1) throw duplicate_field(content_key);
}

void check_adjacent_unit_content(const Value& content, std::string_view enum_name,
                                 std::string_view code_name) {
  if (!content.is_null())
    throw invalid_type(describe(content), "unit variant " + qualified(enum_name, code_name));
}

// The variant's record is unknown until the tag is found, which may be last, so the other members
// are buffered into rest without the tag. {"a":1,"kind":"x"} leaves {"a":1}, and ["x",1,2] leaves
// [1,2].
std::size_t read_internal_head(Reader& r, std::string_view enum_name, std::string_view tag,
                               std::span<const std::string_view> names, Value& rest) {
  const int c = r.peek_ws();
  if (c == Reader::kEnd) throw r.at_byte(kEofValue);
  std::optional<std::size_t> index;
  if (c == '{') {
    Value::Object members;
    r.open();
    guard_object(r, [&](Reader& rr) {
      bool first = true;
      std::string scratch;
      while (rr.next_key(first)) {
        rr.bump();
        // The key is copied into its own string because scratch is reused for the next key and the
        // name must last until the member is stored.
        std::string key(rr.string_body(scratch));
        if (key == tag) {
          // Only the tag is tested for repetition here; other repeated keys are all appended to
          // members in their order.
          if (index.has_value()) throw duplicate_field(tag);
          rr.colon();
          index = read_variant_identifier(rr, names);
        } else {
          rr.colon();
          members.emplace_back(std::move(key), rr.value());
        }
      }
      // Thrown inside the guarded body so that guard_object gives the error its position.
      if (!index.has_value()) throw missing_field(tag);
    });
    rest = Value::object(std::move(members));
    return *index;
  }
  if (c == '[') {
    Value::Array items;
    r.open();
    guard_array(r, [&](Reader& rr) {
      bool first = true;
      // An empty array has no first element to act as the tag, so it counts as a missing field
      // rather than a wrong length.
      if (!rr.next_element(first)) throw missing_field(tag);
      index = read_variant_identifier(rr, names);
      while (rr.next_element(first)) items.push_back(rr.value());
    });
    rest = Value::array(std::move(items));
    return *index;
  }
  throw r.invalid_type_here("internally tagged enum " + std::string(enum_name));
}

// Same split as for text, but the members are copied because v is const, and the tag may also be a
// variant index, since identify_value reads it.
std::size_t read_internal_head(const Value& v, std::string_view enum_name, std::string_view tag,
                               std::span<const std::string_view> names, Value& rest) {
  if (v.kind() == Value::Kind::Object) {
    std::optional<std::size_t> index;
    Value::Object members;
    for (const auto& [key, item] : v.as_object()) {
      if (key == tag) {
        if (index.has_value()) throw duplicate_field(tag);
        index = identify_value(item, names);
      } else {
        members.emplace_back(key, item);
      }
    }
    if (!index.has_value()) throw missing_field(tag);
    rest = Value::object(std::move(members));
    return *index;
  }
  if (v.kind() == Value::Kind::Array) {
    const auto& items = v.as_array();
    if (items.empty()) throw missing_field(tag);
    const std::size_t index = identify_value(items[0], names);
    // Dropping the first element relies on the empty check above; an array holding just the tag
    // leaves an empty rest.
    rest = Value::array(Value::Array(items.begin() + 1, items.end()));
    return index;
  }
  throw invalid_type(describe(v), "internally tagged enum " + std::string(enum_name));
}

}  // namespace pvl::json
