// Choices whose newtype variant carries a record without fields: the record's own codec
// reads the content (any object, or an empty array) and writes it as {}.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "json/declare.h"
#include "json/document.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::json_test::json_enum_empty_record_test {
namespace {

struct Blank {
  friend bool operator==(const Blank&, const Blank&) = default;
};
PVL_JSON_DECLARE_RECORD(Blank);

struct Circle {
  std::uint32_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
PVL_JSON_DECLARE_RECORD(Circle);

// Empty alternatives without a codec: a unit and an empty-tuple variant.
struct Marker {
  friend bool operator==(const Marker&, const Marker&) = default;
};
struct Gap {
  friend bool operator==(const Gap&, const Gap&) = default;
};

struct Shape : std::variant<Circle, Blank, Marker, Gap> {
  using variant::variant;
};
PVL_JSON_DECLARE(Shape);

struct Flag : std::variant<Marker, Blank, Circle> {
  using variant::variant;
};
PVL_JSON_DECLARE(Flag);

struct Audience : std::variant<Blank, Circle> {
  using variant::variant;
};
PVL_JSON_DECLARE(Audience);

PVL_JSON_DEFINE_RECORD_AS(Blank, json::record<Blank>("Blank"))
PVL_JSON_DEFINE_RECORD(Circle, json::required("radius", &Circle::radius))
PVL_JSON_DEFINE_ENUM(Shape, json::newtype("circle"), json::newtype("blank"), json::unit("marker"),
                     json::empty_tuple("gap", "Gap"))
PVL_JSON_DEFINE_ADJACENT(Flag, "type", "value", json::unit("MARKER", "Marker"), json::newtype("BLANK"),
                         json::newtype("CIRCLE"))
PVL_JSON_DEFINE_INTERNAL(Audience, "kind", json::newtype("blank"), json::newtype("circle"))

template <class T>
std::string failure(std::string_view text) {
  try {
    json::from_text<T>(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

// The message of reading the buffered `text` as T (buffered reads carry no position).
template <class T>
std::string buffered_failure(std::string_view text) {
  const json::Value value = json::from_text<json::Value>(text);
  try {
    T out{};
    json::read(value, out);
    return "ok";
  } catch (const Error& error) {
    EXPECT_EQ(error.line(), 0u);
    return error.message();
  }
}

template <class T>
T buffered(std::string_view text) {
  T out{};
  json::read(json::from_text<json::Value>(text), out);
  return out;
}

struct Case {
  std::string input;
  std::string expected;
};

struct ReadCase {
  std::string input;
  Shape expected;
};

TEST(JsonEnumEmptyRecord, ReadsObjectAndArrayForms) {
  const std::vector<ReadCase> cases = {
      {R"({"blank":{}})", Shape(Blank{})},
      {R"({ "blank" : { } })", Shape(Blank{})},
      {R"({"blank":{"radius":1,"x":[1,{"y":null}]}})", Shape(Blank{})},
      {R"({"blank":{"a":1,"a":2}})", Shape(Blank{})},
      {R"({"blank":[]})", Shape(Blank{})},
      {R"({"blank":[ ]})", Shape(Blank{})},
      {R"({"circle":{"radius":3}})", Shape(Circle{3})},
      {R"({"circle":[4]})", Shape(Circle{4})},
      {R"("marker")", Shape(Marker{})},
      {R"({"marker":null})", Shape(Marker{})},
      {R"({"gap":[]})", Shape(Gap{})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::from_text<Shape>(c.input), c.expected) << "input: " << c.input;
    EXPECT_EQ(buffered<Shape>(c.input), c.expected) << "buffered input: " << c.input;
  }
}

TEST(JsonEnumEmptyRecord, RefusesOtherContentWithPositions) {
  const std::vector<Case> cases = {
      {R"("blank")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"blank":null})", "invalid type: null, expected struct Blank at line 1 column 13"},
      {R"({"blank":1})", "invalid type: integer `1`, expected struct Blank at line 1 column 10"},
      {R"({"blank":"x"})", "invalid type: string \"x\", expected struct Blank at line 1 column 12"},
      {R"({"blank":true})", "invalid type: boolean `true`, expected struct Blank at line 1 column 13"},
      {R"({"blank":[1]})", "trailing characters at line 1 column 11"},
      {R"({"blank":[],"x":1})", "expected value at line 1 column 11"},
      {R"({"blank":{}},)", "trailing characters at line 1 column 13"},
      {R"({"blank":{})", "EOF while parsing an object at line 1 column 11"},
      {R"({"blank":[})", "trailing characters at line 1 column 11"},
      {R"({"blank":{"a"}})", "expected `:` at line 1 column 14"},
      {R"({"blank":{"a":}})", "expected value at line 1 column 15"},
      {R"({"blank":})", "expected value at line 1 column 10"},
      {R"({"blank":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"blank")", "EOF while parsing an object at line 1 column 8"},
      {R"({"square":{}})",
       "unknown variant `square`, expected one of `circle`, `blank`, `marker`, `gap` at line 1 column 9"},
      {R"({"gap":{}})", "invalid type: map, expected tuple variant Shape::Gap at line 1 column 7"},
      {R"("gap")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Shape>(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonEnumEmptyRecord, RefusesOtherBufferedContent) {
  const std::vector<Case> cases = {
      {R"("blank")", "invalid type: unit variant, expected newtype variant"},
      {R"({"blank":null})", "invalid type: null, expected struct Blank"},
      {R"({"blank":1})", "invalid type: integer `1`, expected struct Blank"},
      {R"({"blank":[1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"blank":[[],{}]})", "invalid length 2, expected 0 elements in sequence"},
      {R"({"blank":{},"circle":{}})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"([])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered_failure<Shape>(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonEnumEmptyRecord, WritesTheRecordAsAnEmptyObject) {
  const std::vector<std::pair<Shape, std::string>> cases = {
      {Shape(Blank{}), R"({"blank":{}})"},
      {Shape(Circle{7}), R"({"circle":{"radius":7}})"},
      {Shape(Marker{}), R"("marker")"},
      {Shape(Gap{}), R"({"gap":[]})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::to_text(value), text);
    EXPECT_EQ(json::from_text<Shape>(text), value) << "round trip: " << text;
  }
  EXPECT_EQ(json::to_text(std::vector<Shape>{Shape(Blank{}), Shape(Blank{}), Shape(Circle{1})}),
            R"([{"blank":{}},{"blank":{}},{"circle":{"radius":1}}])");
}

TEST(JsonEnumEmptyRecord, AdjacentAndInternalTagging) {
  EXPECT_EQ(json::to_text(Flag(Blank{})), R"({"type":"BLANK","value":{}})");
  EXPECT_EQ(json::to_text(Flag(Marker{})), R"({"type":"MARKER"})");
  EXPECT_EQ(json::to_text(Flag(Circle{2})), R"({"type":"CIRCLE","value":{"radius":2}})");
  EXPECT_EQ(json::from_text<Flag>(R"({"type":"BLANK","value":{}})"), Flag(Blank{}));
  EXPECT_EQ(json::from_text<Flag>(R"({"value":[],"type":"BLANK"})"), Flag(Blank{}));
  EXPECT_EQ(json::from_text<Flag>(R"(["BLANK",{"x":1}])"), Flag(Blank{}));
  EXPECT_EQ(failure<Flag>(R"({"type":"BLANK"})"), "missing field `value` at line 1 column 16");
  EXPECT_EQ(failure<Flag>(R"({"type":"BLANK","value":null})"),
            "invalid type: null, expected struct Blank at line 1 column 29");

  EXPECT_EQ(json::to_text(Audience(Blank{})), R"({"kind":"blank"})");
  EXPECT_EQ(json::to_text(Audience(Circle{5})), R"({"kind":"circle","radius":5})");
  EXPECT_EQ(json::from_text<Audience>(R"({"kind":"blank"})"), Audience(Blank{}));
  EXPECT_EQ(json::from_text<Audience>(R"({"x":1,"kind":"blank"})"), Audience(Blank{}));
  EXPECT_EQ(json::from_text<Audience>(R"(["blank"])"), Audience(Blank{}));
  EXPECT_EQ(buffered<Audience>(R"({"kind":"blank","x":[]})"), Audience(Blank{}));
  EXPECT_EQ(buffered<Audience>(R"({"radius":6,"kind":"circle"})"), Audience(Circle{6}));
  EXPECT_EQ(failure<Audience>(R"(["blank",1])"),
            "invalid length 1, expected 0 elements in sequence at line 1 column 11");
}

}  // namespace
}  // namespace pvl::json_test::json_enum_empty_record_test
