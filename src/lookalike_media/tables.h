#pragma once

// The profile rows of every lookalike version.

#include "lookalike_media/pipeline.h"

namespace pvl::lookalike_media {

extern const Profile kRoomV0;
extern const Profile kRoomV1;
extern const Profile kRoomV2;
extern const Profile kComputeV0;
extern const Profile kComputeV1;
extern const Profile kComputeV2;
extern const Profile kComputeV3;

}  // namespace pvl::lookalike_media
