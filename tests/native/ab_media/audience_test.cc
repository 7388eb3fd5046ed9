#include "ab_media/audience.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "json/document.h"

namespace pvl::ab_media::ab_media_audience_test {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// The message of reading `text` as one whole audience, with its position when it has one.
std::string failure(std::string_view text) {
  try {
    read_audience_json(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

// Every form that reads and the canonical text it is written back as.
TEST(AbMediaAudience, ReadsAndWritesEveryVariant) {
  const std::vector<Case> cases = {
      {R"({"id":"a","audience_type":"t","kind":"advertiser"})",
       R"({"kind":"advertiser","id":"a","audience_type":"t","audience_size":null,"mutable":null})"},
      {R"(["advertiser","a","t",1000,null])",
       R"({"kind":"advertiser","id":"a","audience_type":"t","audience_size":1000,"mutable":null})"},
      {R"({"kind":"advertiser","id":"a","audience_type":"t","audience_size":null,"reach":1,"reach":2,"Id":[{}]})",
       R"({"kind":"advertiser","id":"a","audience_type":"t","audience_size":null,"mutable":null})"},
      {R"({"kind":"lookalike","id":"a","source_ref":"b","reach":0})",
       R"({"kind":"lookalike","id":"a","source_ref":"b","reach":0,"exclude_seed_audience":null,"mutable":null})"},
      {R"(["lookalike","l","a",4294967295,null,null])",
       R"({"kind":"lookalike","id":"l","source_ref":"a","reach":4294967295,"exclude_seed_audience":null,"mutable":null})"},
      {R"({"kind":"lookalike","id":"l","source_ref":"a","reach":20,"exclude_seed_audience":true,)"
       R"("mutable":{"name":"n","status":"published"}})",
       R"({"kind":"lookalike","id":"l","source_ref":"a","reach":20,"exclude_seed_audience":true,)"
       R"("mutable":{"name":"n","status":"published","created_at":null}})"},
      {R"({"kind":"advertiser","id":"a","audience_type":"t","mutable":["n",{"ready":null},"2024"]})",
       R"({"kind":"advertiser","id":"a","audience_type":"t","audience_size":null,)"
       R"("mutable":{"name":"n","status":"ready","created_at":"2024"}})"},
      {R"({"kind":"advertiser","id":"a","audience_type":"t","mutable":{"name":"n","status":{"published_as_intermediate":{}}}})",
       R"({"kind":"advertiser","id":"a","audience_type":"t","audience_size":null,)"
       R"("mutable":{"name":"n","status":"published_as_intermediate","created_at":null}})"},
      {R"({"kind":"rulebased","id":"r","source_ref":"ALL_PUBLISHER_USERS"})",
       R"({"kind":"rulebased","id":"r","source_ref":"ALL_PUBLISHER_USERS","filters":null,"combine":null,"mutable":null})"},
      {R"({"kind":"rulebased","id":"r","source_ref":"s","combine":[],)"
       R"("filters":["or",[["empty","age",null],{"values":["x","y"],"attribute":"g","operator":{"contains_all_of":{}}}]]})",
       R"({"kind":"rulebased","id":"r","source_ref":"s","filters":{"boolean_op":"or","filters":[)"
       R"({"operator":"empty","attribute":"age","values":null},)"
       R"({"operator":"contains_all_of","attribute":"g","values":["x","y"]}]},"combine":[],"mutable":null})"},
      {R"(["rulebased","r","s",null,[{"operator":"diff","source_ref":"q","filters":{"boolean_op":{"and":null},"filters":[]}},)"
       R"(["intersect","p",null]],null])",
       R"({"kind":"rulebased","id":"r","source_ref":"s","filters":null,"combine":[)"
       R"({"operator":"diff","source_ref":"q","filters":{"boolean_op":"and","filters":[]}},)"
       R"({"operator":"intersect","source_ref":"p","filters":null}],"mutable":null})"},
      {R"({"\u006bind":"advertiser","id":"a","audience_type":"\"\\"} )",
       R"({"kind":"advertiser","id":"a","audience_type":"\"\\","audience_size":null,"mutable":null})"},
  };
  for (const auto& c : cases) {
    const Audience audience = read_audience_json(c.input);
    const std::string written = json::to_text(audience);
    EXPECT_EQ(written, c.expected) << "input: " << c.input;
    EXPECT_EQ(read_audience_json(written), audience) << "input: " << c.input;
  }
}

TEST(AbMediaAudience, TagFailuresCarryTheirPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected internally tagged enum Audience at line 1 column 4"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"advertiser","kind":"advertiser"})", "duplicate field `kind` at line 1 column 27"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Lookalike"})",
       "unknown variant `Lookalike`, expected one of `advertiser`, `lookalike`, `rulebased` at line 1 column "
       "19"},
      {R"({"kind":"advertiser","id":"a","audience_type":"t"} x)", "trailing characters at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.input), c.expected) << "input: " << c.input;
}

// Failures of the variant's fields and nested records: the texts before the position.
TEST(AbMediaAudience, FieldFailures) {
  const std::string adv = R"({"kind":"advertiser","id":"a","audience_type":"t",)";
  const std::string lal = R"({"kind":"lookalike","id":"l","source_ref":"a",)";
  const std::string rb = R"({"kind":"rulebased","id":"r","source_ref":"s",)";
  const std::vector<Case> cases = {
      {R"({"kind":"advertiser","id":"a"})", "missing field `audience_type`"},
      {R"({"kind":"advertiser"})", "missing field `id`"},
      {R"({"kind":"rulebased"})", "missing field `id`"},
      {R"({"kind":"advertiser","id":"a","id":"b","audience_type":"t"})", "duplicate field `id`"},
      {adv + R"("mutable":null,"mutable":null})", "duplicate field `mutable`"},
      {adv + R"("audience_size":null,"audience_size":3})", "duplicate field `audience_size`"},
      {lal + R"("reach":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {lal + R"("reach":-1})", "invalid value: integer `-1`, expected u32"},
      {lal + R"("reach":10.0})", "invalid type: floating point `10.0`, expected u32"},
      {lal + R"("reach":null})", "invalid type: null, expected u32"},
      {lal + R"("reach":"x","id":"again"})", "invalid type: string \"x\", expected u32"},
      {lal + R"("reach":1,"exclude_seed_audience":1})", "invalid type: integer `1`, expected a boolean"},
      {adv + R"("mutable":5})", "invalid type: integer `5`, expected struct MutableAudienceData"},
      {adv + R"("mutable":["n","ready"]})",
       "invalid length 2, expected struct MutableAudienceData with 3 elements"},
      {adv + R"("mutable":{"name":"n","status":{"ready":1}}})", "invalid type: integer `1`, expected unit"},
      {adv + R"("mutable":{"name":"n","status":{}}})", "invalid value: map, expected map with a single key"},
      {adv + R"("mutable":{"name":"n","status":{"ready":null,"published":null}}})",
       "invalid value: map, expected map with a single key"},
      {adv + R"("mutable":{"name":"n","status":1}})", "invalid type: integer `1`, expected string or map"},
      {adv + R"("mutable":{"name":"n","status":"Ready"}})",
       "unknown variant `Ready`, expected one of `ready`, `published`, `published_as_intermediate`"},
      {R"(["advertiser","a","t"])",
       "invalid length 3, expected struct variant Audience::Advertiser with 4 elements"},
      {R"(["advertiser","a","t",5])",
       "invalid length 3, expected struct variant Audience::Advertiser with 4 elements"},
      {R"(["advertiser","a"])",
       "invalid length 1, expected struct variant Audience::Advertiser with 4 elements"},
      {R"(["advertiser","a","t",null,null,5])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["lookalike","a","s",7,true])",
       "invalid length 4, expected struct variant Audience::Lookalike with 5 elements"},
      {R"(["rulebased","r","s",null,null,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["rulebased"])", "invalid length 0, expected struct variant Audience::RuleBased with 5 elements"},
      {rb + R"("combine":5})", "invalid type: integer `5`, expected a sequence"},
      {rb + R"("combine":[null]})", "invalid type: null, expected struct AudienceCombinator"},
      {rb + R"("combine":[["union","x",null,{}]]})", "invalid length 4, expected 3 elements in sequence"},
      {rb + R"("combine":[{"source_ref":"x"}]})", "missing field `operator`"},
      {rb + R"("combine":[{"operator":"union"}]})", "missing field `source_ref`"},
      {rb + R"("combine":[{"operator":{"union":1},"source_ref":"x"}]})",
       "invalid type: integer `1`, expected unit"},
      {rb + R"("combine":[{"operator":{"union":null,"diff":null},"source_ref":"x"}]})",
       "invalid value: map, expected map with a single key"},
      {rb + R"("combine":[{"operator":null,"source_ref":"x"}]})",
       "invalid type: null, expected string or map"},
      {rb + R"("combine":[{"operator":"join","source_ref":"x"}]})",
       "unknown variant `join`, expected one of `intersect`, `union`, `diff`"},
      {rb + R"("filters":{}})", "missing field `boolean_op`"},
      {rb + R"("filters":{"boolean_op":"AND","filters":[]}})",
       "unknown variant `AND`, expected `and` or `or`"},
      {rb + R"("filters":{"boolean_op":{"xor":null},"filters":[]}})",
       "unknown variant `xor`, expected `and` or `or`"},
      {rb + R"("filters":{"boolean_op":5,"filters":[]}})",
       "invalid type: integer `5`, expected string or map"},
      {rb + R"("filters":["or",[],1]})", "invalid length 3, expected 2 elements in sequence"},
      {rb + R"("filters":["or"]})", "invalid length 1, expected struct AudienceFilters with 2 elements"},
      {rb + R"("filters":{"boolean_op":"or","filters":5}})",
       "invalid type: integer `5`, expected a sequence"},
      {rb + R"("filters":{"boolean_op":"or","filters":[null]}})",
       "invalid type: null, expected struct AudienceFilter"},
      {rb + R"("filters":{"boolean_op":"or","filters":[["empty","age"]]}})",
       "invalid length 2, expected struct AudienceFilter with 3 elements"},
      {rb + R"("filters":{"boolean_op":"or","filters":[{"attribute":"a"}]}})", "missing field `operator`"},
      {rb + R"("filters":{"boolean_op":"or","filters":[{"operator":"empty"}]}})",
       "missing field `attribute`"},
      {rb +
           R"("filters":{"boolean_op":"or","filters":[{"operator":"empty","operator":"empty","attribute":"a"}]}})",
       "duplicate field `operator`"},
      {rb + R"("filters":{"boolean_op":"or","filters":[{"operator":"contains","attribute":"a"}]}})",
       "unknown variant `contains`, expected one of `contains_any_of`, `contains_none_of`, "
       "`contains_all_of`, "
       "`empty`, `not_empty`"},
      {rb + R"("filters":{"boolean_op":"or","filters":[{"operator":"empty","attribute":null}]}})",
       "invalid type: null, expected a string"},
      {rb +
           R"("filters":{"boolean_op":"or","filters":[{"operator":"empty","attribute":"a","values":true}]}})",
       "invalid type: boolean `true`, expected a sequence"},
      {rb + R"("filters":{"boolean_op":"or","filters":[{"operator":"empty","attribute":"a","values":[1]}]}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string message = "ok";
    try {
      read_audience_json(c.input);
    } catch (const Error& error) {
      message = error.message();
    }
    EXPECT_EQ(message, c.expected) << "input: " << c.input;
  }
}

TEST(AbMediaAudience, NestingIsBounded) {
  std::string deep = R"({"kind":"advertiser","id":"a","audience_type":"t","x":)";
  for (int i = 0; i < 100000; ++i) deep += '[';
  EXPECT_EQ(failure(deep).rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace pvl::ab_media::ab_media_audience_test
