#pragma once

// The operations on an AB media room as a whole: compile, features, requirements,
// upgrade to the newest compute version, and the data-lab compatibility test. Failures
// are CompileError (domain) or the JSON reader's error with its position.

#include <string>
#include <string_view>
#include <vector>

#include "ab_media/document.h"
#include "common/assets.h"
#include "common/media_room.h"
#include "wire/messages/data_room.h"

namespace pvl::ab_media {

// The low-level room of the document's compute version. Refuses the Unknown compute with
// "Unknown media insights computation definition", before anything else is looked at.
// `archives` finds the package archive the room places (the module's own assets by
// default; tests give stand-in bytes).
wire::DataRoom compile_ab_media_dcr(const AbMediaDcr& document,
                                    assets::ArchiveLookup archives = &assets::find);
// The same room with its participants apart; their addresses stay in `document`.
MediaRoom compile_ab_media_room(const AbMediaDcr& document, assets::ArchiveLookup archives);
// The length-delimited encoding of the compiled room (written by the caller where it is to live).
MediaRoomEncoding compile_ab_media_dcr_json(std::string_view input);

// The document's features, in order, duplicates kept; the compute is not looked at.
std::vector<std::string> get_ab_media_dcr_features_json(std::string_view input);

// The JSON text of the document's requirements.
std::string get_ab_media_data_room_requirements_json(std::string_view input);

// Moves the compute up to version v7, one version at a time, every member unchanged.
// Refuses Unknown with "Cannot convert an unknown compute payload to a next version".
AbMediaDcrInner upgrade_ab_media_dcr(AbMediaDcrInner document);

// Whether the data lab (first text) provides what the room (second text) consumes. The
// data lab is read first; neither compute is looked at.
bool is_data_lab_compatible_with_ab_media_dcr(std::string_view data_lab, std::string_view document);

}  // namespace pvl::ab_media
