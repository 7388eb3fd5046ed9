#include "common/history_pin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"

namespace pvl::common_history_pin_test {
namespace {

using CommitRefs = std::vector<std::reference_wrapper<const wire::ConfigurationCommit>>;

// Body: 0a026331 12016e 1a020102 2a05 1a03 0a0178
wire::ConfigurationCommit first_commit() {
  wire::ConfigurationModification deletion;
  deletion.modification = wire::DeleteModification{"x"};
  return wire::ConfigurationCommit{"c1", "n", std::string("\x01\x02", 2), "", {deletion}};
}

// Body: 0a026332 2201aa 2a04 0a02 0a00
wire::ConfigurationCommit second_commit() {
  wire::ConfigurationModification addition;
  addition.modification = wire::AddModification{wire::ConfigurationElement{}};
  return wire::ConfigurationCommit{"c2", "", "", "\xaa", {addition}};
}

std::string pin_hex(std::string_view prefix, const CommitRefs& commits) {
  return hex_encode(compute_history_pin(prefix, commits));
}

TEST(HistoryPin, BodiesDigestedAsExpected) {
  ASSERT_EQ(hex_encode(wire::encode(first_commit())), "0a02633112016e1a0201022a051a030a0178");
  ASSERT_EQ(hex_encode(wire::encode(second_commit())), "0a0263322201aa2a040a020a00");
}

// Reference values computed independently as SHA-256(prefix || SHA-256(body) || ...).
TEST(HistoryPin, Vectors) {
  const wire::ConfigurationCommit c1 = first_commit();
  const wire::ConfigurationCommit c2 = second_commit();
  const wire::ConfigurationCommit empty;
  const std::string prefix = hex_decode("deadbeef");
  const struct {
    std::string prefix;
    CommitRefs commits;
    std::string pin;
  } cases[] = {
      // The initial state: SHA-256 of the identifier alone.
      {prefix, {}, "5f78c33274e43fa9de5659265c1d917e25c03722dcb0b8d27db8d5feaa813953"},
      {"abc", {}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {prefix, {c1}, "dcbe77cc32fbf7bb828e8814dbf5700f0f0a360e86da6ae36a723cdf7574ea3f"},
      {prefix, {c1, c2}, "949bbb8c4be90e11aa3f722d3093d6f7eb7788e8dcf063bae8dd59c67714f242"},
      // Another order, another pin.
      {prefix, {c2, c1}, "042fd93c52e17d19f8836d133e9fffdb02e9c28b4cf84f5eab7dcc44be066702"},
      // An empty prefix: the digest of the inner digests alone.
      {"", {c1, c2}, "a4c3421e9bc2990ca5eeae37d93ddd8c1844e4e980449c92a943312417bd7ef5"},
      // An empty commit encodes to nothing and still contributes SHA-256 of no bytes.
      {"", {empty}, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_hex(c.prefix, c.commits), c.pin) << c.commits.size();
}

TEST(HistoryPin, BuilderMatchesTheSequenceForm) {
  const wire::ConfigurationCommit c1 = first_commit();
  const wire::ConfigurationCommit c2 = second_commit();
  // Applied c1 plus the just-compiled c2 equals applied c1, c2.
  HistoryPinBuilder builder("\xde\xad\xbe\xef");
  builder.add(c1);
  builder.add(c2);
  const std::string pin = builder.finish();
  EXPECT_EQ(pin.size(), kHistoryPinSize);
  EXPECT_EQ(pin, compute_history_pin("\xde\xad\xbe\xef", CommitRefs{c1, c2}));
  EXPECT_THROW(builder.add(c1), InternalFault);
  EXPECT_THROW(builder.finish(), InternalFault);
}

// The running digest gives the pins of the sequence form at every step, and a branch
// taken from an earlier digest leaves the later one as it was.
TEST(HistoryPin, RunningDigestMatchesTheSequenceForm) {
  const wire::ConfigurationCommit c1 = first_commit();
  const wire::ConfigurationCommit c2 = second_commit();
  const std::string prefix = hex_decode("deadbeef");
  const HistoryDigest start(prefix);
  const HistoryDigest one = start.extended(c1);
  const HistoryDigest two = one.extended(c2);
  const HistoryDigest other = one.extended(c1);
  EXPECT_EQ(hex_encode(start.pin()), pin_hex(prefix, {}));
  EXPECT_EQ(hex_encode(one.pin()), "dcbe77cc32fbf7bb828e8814dbf5700f0f0a360e86da6ae36a723cdf7574ea3f");
  EXPECT_EQ(hex_encode(two.pin()), "949bbb8c4be90e11aa3f722d3093d6f7eb7788e8dcf063bae8dd59c67714f242");
  EXPECT_EQ(other.pin(), compute_history_pin(prefix, CommitRefs{c1, c1}));
  EXPECT_EQ(hex_encode(HistoryDigest("").extended(wire::ConfigurationCommit{}).pin()),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(two, one.extended(c2));
  EXPECT_FALSE(two == other);
  EXPECT_FALSE(HistoryDigest().started());
  EXPECT_EQ(HistoryDigest(), HistoryDigest());
  EXPECT_FALSE(HistoryDigest() == start);
  EXPECT_THROW(HistoryDigest().extended(c1), InternalFault);
  EXPECT_THROW((void)HistoryDigest().pin(), InternalFault);
}

}  // namespace
}  // namespace pvl::common_history_pin_test
