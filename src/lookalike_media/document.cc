/*
 * Reads, writes, queries and creates lookalike documents whose JSON is keyed by version. The enum
 * mappings tie each variant alternative to a version key, and the variant index then serves as the
 * version number. Queries first ask whether the document holds the v3 wrapper: if so the answer is
 * stored in it, otherwise it is derived from the flat room. Creation passes v0 to v2 rooms through
 * and builds the v3 wrapper, working out its features and requirements from the create fields
 * before those are moved into the compute.
 */
#include "lookalike_media/document.h"

#include <map>
#include <utility>

#include "data_lab/document.h"
#include "json/document.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::lookalike_media {

// The keys follow the order of the variant's alternatives in the header. create_v3 selects a
// compute by the index of the create input, so this list and the create list must keep the same
// versions at the same positions.
PVL_JSON_DEFINE_ENUM(LookalikeMediaDcrCompute, json::newtype("v0"), json::newtype("v1"), json::newtype("v2"),
                     json::newtype("v3"));
// A value under a key that the document does not define takes nesting levels while it is
// skipped when the document is read alone or in a retrieved room (so do the rooms of v0 to
// v2, records.cc); inside a request it takes none, as every skipped value there.
PVL_JSON_DEFINE_RECORD_SKIPPING(LookalikeMediaDcrWrapper, json::SkippedNesting::Counted,
                                json::required("features", &LookalikeMediaDcrWrapper::features),
                                json::required("consumes", &LookalikeMediaDcrWrapper::consumes),
                                json::required("compute", &LookalikeMediaDcrWrapper::compute));
PVL_JSON_DEFINE_ENUM(LookalikeMediaDcr, json::newtype("v0"), json::newtype("v1"), json::newtype("v2"),
                     json::newtype("v3"));
PVL_JSON_DEFINE_ENUM(CreateLookalikeMediaDcrCompute, json::newtype("v0"), json::newtype("v1"),
                     json::newtype("v2"), json::newtype("v3"));
PVL_JSON_DEFINE_ENUM(CreateLookalikeMediaDcr, json::newtype("v0"), json::newtype("v1"), json::newtype("v2"),
                     json::newtype("v3"));

namespace {

// A whole input: the value, then only whitespace. A version named without its content
// is refused without a position, as every version-keyed input of the module is.
template <class T>
T read_whole(std::string_view input) {
  json::Reader reader(input);
  T value{};
  try {
    json::read(reader, value);
  } catch (const Error& error) {
    // A nonzero line means the error already carries its position, so it passes through unchanged.
    if (error.line() != 0) throw;
    // The message is compared with one built by the same json function, so the test holds even if
    // the wording changes there.
    if (error.message() == json::unit_variant_instead_of(json::VariantKind::Newtype).message()) throw;
    throw reader.positioned(error);
  }
  // This stays outside the try block, so an error about trailing text is not given a position a
  // second time.
  reader.end();
  return value;
}

}  // namespace

LookalikeMediaDcr read_lookalike_media_dcr(std::string_view input) {
  return read_whole<LookalikeMediaDcr>(input);
}

std::string write_lookalike_media_dcr(const LookalikeMediaDcr& document) {
  return json::to_text(document);
}

namespace {

// Returns null for v0 to v2, which callers use as the version test. The pointer aims into
// `document` and is valid only as long as it is.
const LookalikeMediaDcrWrapper* wrapper_of(const LookalikeMediaDcr& document) {
  return std::get_if<LookalikeMediaDcrWrapper>(&document);
}

const LookalikeRoom& room_of(const LookalikeMediaDcr& document) {
  return std::visit(
      [](const auto& held) -> const LookalikeRoom& {
        if constexpr (std::is_base_of_v<LookalikeRoom, std::decay_t<decltype(held)>>) {
          return held;
        } else {
          // The visitor has to compile for the wrapper too, although it has no LookalikeRoom base.
          // The requirements function returns early for v3, so a caller must rule out the wrapper
          // before asking for the room.
          throw PVL_FAULT("a v3 lookalike document has no flat room");
        }
      },
      static_cast<const LookalikeMediaDcr::variant&>(document));
}

}  // namespace

std::vector<std::string> lookalike_media_dcr_features(const LookalikeMediaDcr& document) {
  if (const auto* wrapper = wrapper_of(document)) return wrapper->features;
  return {std::string(kGenerateInsightsComputation)};
}

Requirements legacy_lookalike_requirements(FormatType format, std::optional<HashingAlgorithm> hashing) {
  Requirements out;
  // The push order shows in results, since dataset_names keeps list order: demographics comes
  // before embeddings, and matching before segments.
  out.optional.push_back(dataset_requirement_flag(kDemographicsDataFlag));
  out.optional.push_back(dataset_requirement_flag(kEmbeddingsDataFlag));
  out.required.push_back(dataset_requirement_flag(kMatchingDataFlag));
  out.required.push_back(dataset_requirement_flag(kSegmentsDataFlag));
  out.required.push_back(matching_data_user_id_format_flag(format));
  out.required.push_back(matching_data_user_id_hashing_algorithm_flag(hashing));
  return out;
}

Requirements lookalike_media_dcr_requirements(const LookalikeMediaDcr& document) {
  if (const auto* wrapper = wrapper_of(document)) return wrapper->consumes;
  const LookalikeRoom& room = room_of(document);
  return legacy_lookalike_requirements(room.matching_id_format, room.hash_matching_id_with);
}

namespace {

std::vector<std::string> dataset_names(const std::vector<RequirementFlag>& flags) {
  std::vector<std::string> out;
  for (const auto& flag : flags) {
    // Details that were not recognised leave `known` empty. Such a flag is skipped, and the test
    // must come before the index is read.
    if (flag.details.known.has_value() && flag.details.known->index() == RequirementFlagValue::kDataset) {
      out.push_back(flag.name);
    }
  }
  return out;
}

// The flags of some lists, indexed by name, so that membership costs a lookup.
class FlagIndex {
 public:
  // Stores views of the names and pointers to the flags, not copies, so the lists must outlive the
  // index and stay unmodified while it is used.
  void add(const std::vector<RequirementFlag>& flags) {
    for (const auto& flag : flags) by_name_.emplace(flag.name, &flag);
  }
  bool contains(const RequirementFlag& flag) const {
    // Flags may share a name and differ in their details, hence the multimap: the name narrows the
    // search and requirement_flags_match decides on each candidate.
    auto [first, last] = by_name_.equal_range(flag.name);
    for (; first != last; ++first) {
      if (requirement_flags_match(*first->second, flag)) return true;
    }
    return false;
  }

 private:
  std::multimap<std::string_view, const RequirementFlag*> by_name_;
};

bool all_contained(const std::vector<RequirementFlag>& flags, const FlagIndex& index) {
  for (const auto& flag : flags) {
    if (!index.contains(flag)) return false;
  }
  return true;
}

}  // namespace

ConsumedDatasets lookalike_media_dcr_consumed_datasets(const LookalikeMediaDcr& document) {
  const Requirements requirements = lookalike_media_dcr_requirements(document);
  return {dataset_names(requirements.optional), dataset_names(requirements.required)};
}

std::string write_consumed_datasets(const ConsumedDatasets& datasets) {
  json::Writer writer;
  json::ObjectWriter object(writer);
  json::write(object.key("optional"), datasets.optional);
  json::write(object.key("required"), datasets.required);
  object.close();
  return writer.take();
}

bool lookalike_requirements_satisfied(const Requirements& provides, const LookalikeMediaDcr& document) {
  // Kept in a named local because both requirement lists are referenced by pointer from the index
  // below.
  const Requirements consumes = lookalike_media_dcr_requirements(document);
  FlagIndex mentioned_by_room;
  mentioned_by_room.add(consumes.optional);
  mentioned_by_room.add(consumes.required);
  FlagIndex provided;
  provided.add(provides.optional);
  provided.add(provides.required);
  // Only required flags can cause a refusal, and each is looked up in both lists of the other
  // side. A flag the data lab requires passes even if the room lists it as optional, while an
  // optional flag without a counterpart is ignored. Empty required lists pass.
  return all_contained(provides.required, mentioned_by_room) && all_contained(consumes.required, provided);
}

bool is_data_lab_compatible_with_lookalike_media_dcr(std::string_view data_lab, std::string_view document) {
  const data_lab::DataLab lab = data_lab::read_data_lab_json(data_lab);
  return lookalike_requirements_satisfied(lab.inner().provides, read_lookalike_media_dcr(document));
}

namespace {

// The features of a v3 room created with compute version `version`, in their fixed order.
std::vector<std::string> created_features(const LookalikeCreateCompute& input, std::size_t version) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name, bool on) {
    if (on) out.emplace_back(name);
  };
  const bool since_v1 = version >= 1;
  add(kEnableAuditLogRetrieval, input.enable_audit_log_retrieval);
  add(kEnableDevComputations, input.enable_dev_computations);
  // An absent setting counts as on; only an explicit false drops the feature. For version 2 with
  // every other switch off and no model evaluation, the result is rate limiting, timer report and
  // insights, in that order.
  add(kEnableRateLimitingOnPublishDataset, input.enable_rate_limiting_on_publish_dataset.value_or(true));
  add(kEnableTimerReport, since_v1);
  add(kEnableModelPerformanceEvaluation, since_v1 && input.model_evaluation.has_value());
  add(kEnableDebugMode, since_v1 && input.enable_debug_mode);
  add(kGenerateInsightsComputation, true);
  // Tests for equality, unlike the since_v1 features, so a later version would not inherit it.
  add(kNoisyOutputs, version == 3);
  return out;
}

Requirements created_requirements(const LookalikeCreateCompute& input, std::size_t version) {
  Requirements out;
  out.optional.push_back(dataset_requirement_flag(kDemographicsDataFlag));
  out.optional.push_back(dataset_requirement_flag(kEmbeddingsDataFlag));
  // Version 0 gets the same lists as legacy_lookalike_requirements for equal format and hashing;
  // later versions add this flag as the third optional one.
  if (version >= 1) out.optional.push_back(supported_requirement_flag(kMultipleMatchingIdFlag));
  out.required.push_back(dataset_requirement_flag(kMatchingDataFlag));
  out.required.push_back(dataset_requirement_flag(kSegmentsDataFlag));
  out.required.push_back(matching_data_user_id_format_flag(input.matching_id_format));
  out.required.push_back(matching_data_user_id_hashing_algorithm_flag(input.hash_matching_id_with));
  return out;
}

LookalikeMediaDcrWrapper create_v3(CreateLookalikeMediaDcrCompute&& input) {
  const std::size_t version = input.index();
  LookalikeMediaDcrWrapper out;
  std::visit(
      [&](auto& create) {
        LookalikeCreateCompute& fields = create;
        // Features and requirements are read first, because compute_from_create takes the fields
        // by move.
        out.features = created_features(fields, version);
        out.consumes = created_requirements(fields, version);
        LookalikeCompute compute = compute_from_create(std::move(fields));
        LookalikeMediaDcrCompute known;
        // Picks the compute alternative with the create input's index, so a v2 create input gives
        // a v2 compute, then fills the LookalikeCompute base that the alternatives share.
        json::detail::with_alternative(
            static_cast<LookalikeMediaDcrCompute::variant&>(known), version,
            [&](auto& alternative) { static_cast<LookalikeCompute&>(alternative) = std::move(compute); });
        out.compute.known = std::move(known);
      },
      static_cast<CreateLookalikeMediaDcrCompute::variant&>(input));
  return out;
}

}  // namespace

LookalikeMediaDcr create_lookalike_media_dcr(CreateLookalikeMediaDcr&& input) {
  auto& held = static_cast<CreateLookalikeMediaDcr::variant&>(input);
  // The first three alternatives have the same room types in the input and the result, so they are
  // moved across without conversion.
  switch (held.index()) {
    case 0:
      return std::move(std::get<0>(held));
    case 1:
      return std::move(std::get<1>(held));
    case 2:
      return std::move(std::get<2>(held));
    default:
      return create_v3(std::move(std::get<3>(held)));
  }
}

std::string create_lookalike_media_data_room_from_json(std::string_view input) {
  return write_lookalike_media_dcr(create_lookalike_media_dcr(read_whole<CreateLookalikeMediaDcr>(input)));
}

}  // namespace pvl::lookalike_media
