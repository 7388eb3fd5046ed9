#pragma once

// Compiling AB media rooms of compute v2 on: the scripts run in the Python environment
// "kx_media_dcr_python" the room builds for itself, and the audiences, matching, segments
// and demographics datasets are validated inside the room. A version is a profile row.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ab_media/document.h"
#include "common/assets.h"
#include "common/media_room.h"
#include "common/requirements.h"
#include "wire/messages/data_room.h"

namespace pvl::ab_media::family_v2 {

using assets::ArchiveLookup;

// The package archive each version places as the node "kx_media_dcr", stored once per
// build: v3 places the archive of v2, v5 and v6 that of v4.
inline constexpr std::string_view kArchiveV2 = "archives/ab_media/kx_media_dcr_v2.tar.gz";
inline constexpr std::string_view kArchiveV4 = "archives/ab_media/kx_media_dcr_v4.tar.gz";
inline constexpr std::string_view kArchiveV7 = "archives/ab_media/kx_media_dcr_v7.tar.gz";

// The versions this family compiles, oldest first.
inline constexpr std::size_t kFirstVersion = 2;
inline constexpr std::size_t kLastVersion = 7;

// The room of `compute` (a version from kFirstVersion to kLastVersion). Throws
// CompileError: a package archive the module does not carry ("... not available yet ..."),
// an attestation specification that does not decode, or a participant error.
wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives = &assets::find);
// The same room with its participants apart (their addresses stay in `compute`).
MediaRoom compile_room(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives);

// The compiler of one version, for the table of the document's compile dispatch.
template <std::size_t Version>
MediaRoom compile_version(const AbMediaCompute& compute, std::span<const std::string> features,
                          const ConsumerRequirements& requirements, ArchiveLookup archives);

}  // namespace pvl::ab_media::family_v2
