// Data-science rooms: compile a room or a commit, upgrade, verify.
#include "module/classes.h"
#include "module/functions.h"

namespace pvl::module {

PVL_FUNCTION(kCompileDataScienceCommit, compile_data_science_commit, "input", "context") {
  return PVL_CALL(kCompileDataScienceCommit, [](Arguments& a) {
    a.text(0);
    a.commit_context(1);
    return not_available("Failed to compile: ");
  });
}

PVL_FUNCTION(kCompileDataScienceDataRoom, compile_data_science_data_room, "input") {
  return PVL_CALL(kCompileDataScienceDataRoom,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to compile: "); });
}

PVL_FUNCTION(kUpgradeDataScienceDataRoomToLatest, upgrade_data_science_data_room_to_latest, "input") {
  return PVL_CALL(kUpgradeDataScienceDataRoomToLatest,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to decode input: "); });
}

PVL_FUNCTION(kVerifyConfigurationCommit, verify_configuration_commit, "low_level", "high_level", "context") {
  return PVL_CALL(kVerifyConfigurationCommit, [](Arguments& a) {
    a.byte_sequence(0);
    a.byte_sequence(1);
    a.commit_context(2);
    return not_available("Failed to verify: ");
  });
}

PVL_FUNCTION(kVerifyDataRoom, verify_data_room, "low_level_data_room", "low_level_commits", "high_level") {
  return PVL_CALL(kVerifyDataRoom, [](Arguments& a) {
    a.byte_sequence(0);
    a.byte_sequences(1);
    a.byte_sequence(2);
    return not_available("Failed to verify: ");
  });
}

}  // namespace pvl::module
