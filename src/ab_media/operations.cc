/*
 * Entry points for whole documents: compiling, reading features and requirements, upgrading, and
 * checking a data lab against a room. Compiling picks a function from a table by the index of the
 * compute variant, so that index serves as the version number throughout. Upgrading walks the same
 * index upwards one step at a time. The JSON variants parse the text first and then use the parsed
 * document.
 */
#include "ab_media/operations.h"

#include <array>
#include <span>
#include <utility>

#include "ab_media/family_v0/compiler.h"
#include "ab_media/family_v2/compiler.h"
#include "common/compile_error.h"
#include "data_lab/document.h"
#include "json/document.h"
#include "wire/wire.h"

namespace pvl::ab_media {

namespace {

// The compiler of each compute version, by version. A version whose package archive the
// module does not carry is refused by its compiler.
using ComputeCompiler = MediaRoom (*)(const AbMediaCompute& compute, std::span<const std::string> features,
                                      const ConsumerRequirements& requirements,
                                      assets::ArchiveLookup archives);
// Position is the version: entry N has to compile variant alternative N, since the lookup uses
// nothing but the index.
constexpr std::array<ComputeCompiler, kComputeVersionCount> kComputeCompilers = {
    &family_v0::compile_v0,         &family_v0::compile_v1,         &family_v2::compile_version<2>,
    &family_v2::compile_version<3>, &family_v2::compile_version<4>, &family_v2::compile_version<5>,
    &family_v2::compile_version<6>, &family_v2::compile_version<7>};

MediaRoom compile_compute(const AbMediaCompute& compute, std::span<const std::string> features,
                          const ConsumerRequirements& requirements, assets::ArchiveLookup archives) {
  return kComputeCompilers[compute.index()](compute, features, requirements, archives);
}

// One upgrade step: the record of version N + 1 from the record of version N.
template <std::size_t N>
AbMediaCompute next_version(AbMediaCompute compute) {
  // Works through the shared base record: it is moved out of alternative N and assigned into a
  // freshly built N + 1, where anything beyond the base keeps its initial value.
  json::MediaCompute record = std::move(std::get<N>(compute));
  AbMediaCompute out;
  out.template emplace<N + 1>();
  static_cast<json::MediaCompute&>(std::get<N + 1>(out)) = std::move(record);
  return out;
}

// Turns the runtime index into a compile-time N by testing each candidate; an index outside the
// sequence returns the compute unchanged.
template <std::size_t... N>
AbMediaCompute upgrade_step(AbMediaCompute compute, std::index_sequence<N...>) {
  // The index is saved before the fold because `compute` changes within it. Testing the live index
  // would let version 2 become 3, match again at N = 3, and run on to the end in one call.
  const std::size_t from = compute.index();
  ((from == N ? (compute = next_version<N>(std::move(compute)), 0) : 0), ...);
  return compute;
}

}  // namespace

MediaRoom compile_ab_media_room(const AbMediaDcr& document, assets::ArchiveLookup archives) {
  const AbMediaDcrInner& inner = document.inner();
  if (!inner.compute.known.has_value()) throw CompileError("Unknown media insights computation definition");
  const std::vector<std::string> features = inner.features;
  const ConsumerRequirements requirements = inner.consumes;
  return compile_compute(*inner.compute.known, features, requirements, archives);
}

wire::DataRoom compile_ab_media_dcr(const AbMediaDcr& document, assets::ArchiveLookup archives) {
  return compile_ab_media_room(document, archives).to_data_room();
}

// Hands over the document together with the compile step, since the compiled room leaves
// participant addresses in the document, which must still exist while encoding.
MediaRoomEncoding compile_ab_media_dcr_json(std::string_view input) {
  return encode_media_room(read_ab_media_dcr_json(input), [](const AbMediaDcr& document) {
    return compile_ab_media_room(document, &assets::find);
  });
}

std::vector<std::string> get_ab_media_dcr_features_json(std::string_view input) {
  return std::move(read_ab_media_dcr_json(input).inner().features);
}

std::string get_ab_media_data_room_requirements_json(std::string_view input) {
  return json::to_text(read_ab_media_dcr_json(input).inner().consumes);
}

// Starting from version 5, the loop steps to 6 and then 7, where 7 + 1 is no longer below the
// count of 8. The sequence stops at N = 6, as there is no alternative after 7 to build.
AbMediaDcrInner upgrade_ab_media_dcr(AbMediaDcrInner document) {
  if (!document.compute.known.has_value()) {
    throw CompileError("Cannot convert an unknown compute payload to a next version");
  }
  AbMediaCompute& compute = *document.compute.known;
  while (compute.index() + 1 < kComputeVersionCount) {
    compute = upgrade_step(std::move(compute), std::make_index_sequence<kComputeVersionCount - 1>{});
  }
  return document;
}

// The check takes what the room consumes first and what the lab provides second, the reverse of
// this function's parameters. If both texts are malformed, the data lab's error is the one raised.
bool is_data_lab_compatible_with_ab_media_dcr(std::string_view data_lab, std::string_view document) {
  const data_lab::DataLab lab = data_lab::read_data_lab_json(data_lab);
  const AbMediaDcr room = read_ab_media_dcr_json(document);
  return check_requirements_satisfied(room.inner().consumes, lab.inner().provides);
}

}  // namespace pvl::ab_media
