/*
 * Computes history pins with two layers of SHA-256: each commit's encoding is digested on its own,
 * and that result is fed to an outer digest that began with the prefix. HistoryPinBuilder consumes
 * its outer digest once, while HistoryDigest keeps one open in shared state and finishes only
 * copies of it. Commits must arrive in the order they were applied, because the outer digest
 * depends on it.
 */
#include "common/history_pin.h"

#include <openssl/evp.h>

#include <new>

#include "common/error.h"

namespace pvl {

// One SHA-256 computation through libcrypto's digest interface. Allocation failures are
// reported as std::bad_alloc; any other failure of the library is an internal fault.
struct HistoryPinBuilder::Digest {
  EVP_MD_CTX* context;

  Digest() : context(EVP_MD_CTX_new()) {
    if (context == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run for an object whose constructor throws, so the context has to
      // be freed here.
      EVP_MD_CTX_free(context);
      throw PVL_FAULT("SHA-256 digest could not be started");
    }
  }
  // A digest that continues from where `other` stands.
  explicit Digest(const Digest& other, int) : context(EVP_MD_CTX_new()) {
    if (context == nullptr) throw std::bad_alloc();
    if (EVP_MD_CTX_copy_ex(context, other.context) != 1) {
      EVP_MD_CTX_free(context);
      throw PVL_FAULT("SHA-256 digest could not be copied");
    }
  }
  ~Digest() { EVP_MD_CTX_free(context); }
  // Each Digest owns its context, and a member-wise copy would free it twice. Continuing a digest
  // goes through the two-argument constructor, which gives the copy a context of its own.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1)
      throw PVL_FAULT("SHA-256 digest update failed");
  }
  // Finalizes the context, after which it accepts no more updates; callers that want to go on must
  // finish a copy.
  std::string finish() {
    std::string out(kHistoryPinSize, '\0');
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
        size != kHistoryPinSize) {
      throw PVL_FAULT("SHA-256 digest could not be finished");
    }
    return out;
  }
};

HistoryPinBuilder::HistoryPinBuilder(std::string_view prefix) : outer_(std::make_unique<Digest>()) {
  outer_->update(prefix);
}

HistoryPinBuilder::~HistoryPinBuilder() = default;

void HistoryPinBuilder::add(const wire::ConfigurationCommit& commit) {
  if (outer_ == nullptr) throw PVL_FAULT("commit added to a finished history pin");
  // The buffer is reused from commit to commit; each encoding is sized exactly.
  encoded_.clear();
  wire::encode_configuration_commit_raw(commit, encoded_);
  // Each commit adds exactly 32 bytes to the outer digest whatever its length, so the boundaries
  // between commits count: moving bytes from one encoding to the next changes the pin.
  Digest inner;
  inner.update(encoded_);
  outer_->update(inner.finish());
}

std::string HistoryPinBuilder::finish() {
  if (outer_ == nullptr) throw PVL_FAULT("history pin finished twice");
  std::string pin = outer_->finish();
  // The null pointer marks the builder as finished; add() and finish() both test for it.
  outer_.reset();
  return pin;
}

// The outer digest after the prefix and some inner digests, and the pin it finishes to.
struct HistoryDigest::State {
  HistoryPinBuilder::Digest outer;
  std::string pin;

  State() = default;
  explicit State(const HistoryPinBuilder::Digest& from) : outer(from, 0) {}
};

namespace {

std::string digest_of(std::string_view bytes) {
  HistoryPinBuilder::Digest digest;
  digest.update(bytes);
  return digest.finish();
}

// Finishes a copy, so `outer` stays open for later commits.
std::string pin_of(const HistoryPinBuilder::Digest& outer) {
  HistoryPinBuilder::Digest copy(outer, 0);
  return copy.finish();
}

}  // namespace

HistoryDigest::HistoryDigest(std::string_view prefix) {
  auto state = std::make_shared<State>();
  state->outer.update(prefix);
  state->pin = pin_of(state->outer);
  state_ = std::move(state);
}

HistoryDigest HistoryDigest::extended(const wire::ConfigurationCommit& commit) const {
  std::string encoded;
  wire::encode_configuration_commit_raw(commit, encoded);
  return extended_by_body(encoded);
}

HistoryDigest HistoryDigest::extended_by_body(std::string_view body) const {
  if (state_ == nullptr) throw PVL_FAULT("history digest extended before it was started");
  // Continues from a copy of the outer digest, so the cost does not grow with the number of
  // earlier commits, and several histories can branch from the same state.
  auto state = std::make_shared<State>(state_->outer);
  state->outer.update(digest_of(body));
  state->pin = pin_of(state->outer);
  HistoryDigest out;
  out.state_ = std::move(state);
  return out;
}

const std::string& HistoryDigest::pin() const {
  if (state_ == nullptr) throw PVL_FAULT("pin of a history digest that was not started");
  return state_->pin;
}

std::string compute_history_pin(
    std::string_view prefix,
    std::span<const std::reference_wrapper<const wire::ConfigurationCommit>> commits) {
  HistoryPinBuilder builder(prefix);
  for (const wire::ConfigurationCommit& commit : commits) builder.add(commit);
  return builder.finish();
}

}  // namespace pvl
