#pragma once

// Compiling AB media rooms of compute v0 and v1: one graph of node rows and one table of
// grant rows; a version is a profile row naming its package archive and the scripts it
// places differently.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ab_media/document.h"
#include "common/assets.h"
#include "common/media_room.h"
#include "common/requirements.h"
#include "wire/messages/data_room.h"

namespace pvl::ab_media::family_v0 {

using assets::ArchiveLookup;

// The package archive each version places as the node "kx_media_dcr".
inline constexpr std::string_view kArchiveV0 = "archives/ab_media/kx_media_dcr_v0.tar.gz";
inline constexpr std::string_view kArchiveV1 = "archives/ab_media/kx_media_dcr_v1.tar.gz";

// The room of `compute` (version 0 or 1). Throws CompileError: an attestation specification
// that does not decode, a package archive the module does not carry ("... not available
// yet ..."), or a participant error.
wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives = &assets::find);
// The same room with its participants apart (their addresses stay in `compute`).
MediaRoom compile_room(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives);

MediaRoom compile_v0(const AbMediaCompute& compute, std::span<const std::string> features,
                     const ConsumerRequirements& requirements, ArchiveLookup archives);
MediaRoom compile_v1(const AbMediaCompute& compute, std::span<const std::string> features,
                     const ConsumerRequirements& requirements, ArchiveLookup archives);

}  // namespace pvl::ab_media::family_v0
