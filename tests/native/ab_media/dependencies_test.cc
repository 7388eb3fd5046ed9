#include "ab_media/dependencies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.h"

namespace pvl::ab_media::ab_media_dependencies_test {
namespace {

Audience adv(std::string id) {
  return AdvertiserAudience{std::move(id), "type", std::nullopt, MutableAudienceData{"n", {}, "2024"}};
}
Audience lal(std::string id, std::string seed) {
  return LookalikeAudience{std::move(id), std::move(seed), 10, std::nullopt, std::nullopt};
}
Audience rule(std::string id, std::string source, std::vector<std::string> combine = {}) {
  RuleBasedAudience out{std::move(id), std::move(source), std::nullopt, std::nullopt, std::nullopt};
  if (!combine.empty()) {
    out.combine.emplace();
    for (auto& ref : combine) out.combine->push_back({AudienceCombinatorOperator::Union, std::move(ref), {}});
  }
  return out;
}

std::string dependencies(std::string_view target, const std::vector<Audience>& audiences) {
  try {
    std::string out;
    for (const auto& id : collect_audience_dependencies(target, audiences)) out += id + " ";
    return out;
  } catch (const Error& error) {
    return error.message();
  }
}

std::string depends_on_lookalike(std::string_view target, const std::vector<Audience>& audiences) {
  try {
    return audience_depends_on_lookalike_audience(target, audiences) ? "true" : "false";
  } catch (const Error& error) {
    return error.message();
  }
}

struct Case {
  std::string name;
  std::string target;
  std::vector<Audience> audiences;
  std::string dependencies;
  std::string lookalike;
};

TEST(AbMediaDependencies, Table) {
  const std::vector<Case> cases = {
      {"lone advertiser", "a", {adv("a")}, "", "false"},
      {"lookalike on advertiser", "l", {adv("s"), lal("l", "s")}, "s ", "true"},
      {"publisher base", "r", {rule("r", "ALL_PUBLISHER_USERS")}, "", "false"},
      {"chain", "r", {adv("a"), rule("b", "a"), rule("r", "b")}, "a b ", "false"},
      {"combine names a lookalike",
       "r",
       {adv("s"), lal("l", "s"), adv("x"), rule("r", "x", {"l"})},
       "l s x ",
       "true"},
      {"diamond listed once",
       "r",
       {adv("a"), rule("b", "a"), rule("c", "a"), rule("r", "b", {"c", "c"})},
       "a b c ",
       "false"},
      {"missing target", "x", {adv("a")}, "Audience with id 'x' not found", "Audience with id 'x' not found"},
      {"missing reference",
       "r",
       {rule("r", "q")},
       "Audience with id 'q' not found",
       "Audience with id 'q' not found"},
      {"broken unrelated audience",
       "a",
       {adv("a"), rule("z", "nowhere")},
       "Audience with id 'nowhere' not found",
       "Audience with id 'nowhere' not found"},
      {"loop through the target",
       "a",
       {rule("a", "b"), lal("b", "a")},
       "Node with id 'a' cannot be referenced",
       "Node with id 'a' cannot be referenced"},
      {"self reference", "r", {rule("r", "r")}, "Node with id 'r' cannot be referenced", ""},
      {"loop below the target",
       "t",
       {rule("t", "a"), rule("a", "b"), rule("b", "a")},
       "Audience with id 'a' is part of a reference cycle",
       ""},
      {"loop reached from an unreferenced audience",
       "x",
       {adv("x"), rule("c", "a"), rule("a", "b"), rule("b", "a")},
       "Audience with id 'a' is part of a reference cycle",
       ""},
      {"publisher base as target",
       "ALL_PUBLISHER_USERS",
       {adv("a")},
       "",
       "Audience with id 'ALL_PUBLISHER_USERS' does not exist"},
      {"later duplicate wins", "d", {lal("d", "a"), adv("a"), adv("d")}, "", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependencies(c.target, c.audiences), c.dependencies) << c.name;
    if (!c.lookalike.empty()) {
      EXPECT_EQ(depends_on_lookalike(c.target, c.audiences), c.lookalike) << c.name;
    }
  }
}

std::string payloads(std::string_view target, const std::vector<Audience>& audiences) {
  try {
    return write_parameter_payloads_json(build_parameter_payloads(target, audiences));
  } catch (const Error& error) {
    return error.message();
  }
}

// Audiences are written as {"kind":...}; the short forms below keep the expectations
// readable: A(id) is an advertiser without mutable data, L(id, seed) a lookalike, R a
// rule-based audience with at most a one-element union.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) out.append(part);
  return out;
}
std::string A(std::string_view id) {
  return cat({R"({"kind":"advertiser","id":")", id,
              R"(","audience_type":"type","audience_size":null,"mutable":null})"});
}
std::string L(std::string_view id, std::string_view seed) {
  return cat({R"({"kind":"lookalike","id":")", id, R"(","source_ref":")", seed,
              R"(","reach":10,"exclude_seed_audience":null,"mutable":null})"});
}
std::string R(std::string_view id, std::string_view source, std::string_view combined = "") {
  const std::string combine =
      combined.empty() ? "null"
                       : cat({R"([{"operator":"union","source_ref":")", combined, R"(","filters":null}])"});
  return cat({R"({"kind":"rulebased","id":")", id, R"(","source_ref":")", source,
              R"(","filters":null,"combine":)", combine, R"(,"mutable":null})"});
}
std::string payload(std::string_view target, const std::vector<std::string>& audiences) {
  std::string out = cat({R"({"target_ref":")", target, R"(","audiences":[)"});
  for (std::size_t i = 0; i < audiences.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(audiences[i]);
  }
  out.append("]}");
  return out;
}
std::string both(std::string_view generate, std::string_view lal_payload) {
  return cat({R"({"generate":)", generate, R"(,"lal":)", lal_payload, "}"});
}

TEST(AbMediaParameterPayloads, Table) {
  struct PayloadCase {
    std::string name;
    std::string target;
    std::vector<Audience> audiences;
    std::string expected;
  };
  const std::vector<PayloadCase> cases = {
      {"advertiser alone", "a", {adv("a")}, both(payload("a", {A("a")}), "null")},
      {"publisher base and combine",
       "r",
       {adv("b"), rule("r", "ALL_PUBLISHER_USERS", {"b"})},
       both(payload("r", {A("b"), R("r", "ALL_PUBLISHER_USERS", "b")}), "null")},
      {"lookalike target",
       "l",
       {adv("s"), lal("l", "s")},
       both(payload("s", {A("s")}), payload("l", {L("l", "s")}))},
      {"rule-based over a lookalike",
       "r",
       {adv("s"), lal("l", "s"), rule("r", "l")},
       both(payload("s", {A("s")}), payload("r", {L("l", "s"), R("r", "l")}))},
      {"seed in both payloads",
       "r",
       {adv("s"), lal("l", "s"), rule("r", "s", {"l"})},
       both(payload("s", {A("s")}), payload("r", {L("l", "s"), R("r", "s", "l"), A("s")}))},
      {"sorted by id",
       "r",
       {adv("b"), adv("a"), adv("ab"), adv("B"), rule("r", "b", {"a"}), rule("x", "ab")},
       ""},
      {"seed is the publisher base",
       "l",
       {lal("l", "ALL_PUBLISHER_USERS")},
       "Audience with id 'ALL_PUBLISHER_USERS' not found"},
      {"publisher base as target",
       "ALL_PUBLISHER_USERS",
       {},
       "Audience with id 'ALL_PUBLISHER_USERS' not found"},
      {"two lookalikes: the lowest id is the pivot",
       "r",
       {adv("s"), lal("m", "s"), lal("k", "s"), rule("r", "m", {"k"})},
       both(payload("s", {A("s")}), payload("r", {L("k", "s"), L("m", "s"), R("r", "m", "k"), A("s")}))},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) continue;
    EXPECT_EQ(payloads(c.target, c.audiences), c.expected) << c.name;
  }
  // Ids compare byte by byte: "B" < "a" < "ab" < "b"; "x" and "ab" are not needed by "r".
  const auto sorted = build_parameter_payloads("r", cases[5].audiences);
  std::vector<std::string> ids;
  for (const auto& audience : sorted.generate.audiences) ids.push_back(audience.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "r"}));
}

// A chain of 10,000 audiences and a wide fan-in: the walks are iterative and linear.
TEST(AbMediaDependencies, LongChainsFinishFast) {
  constexpr int kCount = 10000;
  std::vector<Audience> chain;
  chain.push_back(adv("a0"));
  const auto name = [](int i) { return cat({"a", std::to_string(i)}); };
  for (int i = 1; i < kCount; ++i) chain.push_back(rule(name(i), name(i - 1)));
  std::vector<std::string> combined;
  for (int i = 0; i < kCount; ++i) combined.push_back(name(i));
  chain.push_back(rule("top", name(kCount - 1), combined));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(collect_audience_dependencies("top", chain).size(), static_cast<std::size_t>(kCount));
  EXPECT_FALSE(audience_depends_on_lookalike_audience("top", chain));
  EXPECT_EQ(build_parameter_payloads("top", chain).generate.audiences.size(),
            static_cast<std::size_t>(kCount + 1));
  chain.front() = rule("a0", "top");
  EXPECT_EQ(dependencies("top", chain), "Node with id 'top' cannot be referenced");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pvl::ab_media::ab_media_dependencies_test
