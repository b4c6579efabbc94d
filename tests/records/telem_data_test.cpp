/*
 * Checks that an upgrade-status record, reached through its TelemData base, reports the
 * upgrade-status kind. It must also answer only the down-cast at index 7 with its own address,
 * every other accessor giving null.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "records/upgrade_status_event_data.h"
#include "schemas/wire_kinds.h"

namespace {

// Every typed down-cast of a record, as a record-agnostic pointer; only one may be non-null.
std::vector<const void*> allDownCasts(abschema::TelemData& record) {
    // Each accessor's position here is the index the test compares against, so index 7 must stay
    // the upgrade-status accessor.
    return {record.asFileEvent(),
            record.asProcessEvent(),
            record.asAuthEvent(),
            record.asPtraceEvent(),
            record.asVolumeEvent(),
            record.asNetSniffEvent(),
            record.asIsolationStatusEvent(),
            record.asUpgradeStatusEvent(),
            record.asFileUploadStatusEvent(),
            record.asNetflowReport()};
}

TEST(TelemData, UpgradeStatusRecordAnswersOnlyItsOwnDownCast) {
    auto upgrade = std::make_shared<abschema::UpgradeStatusEventData>();
    std::shared_ptr<abschema::TelemData> record = upgrade;

    EXPECT_EQ(record->getType(), Wire::RecordKind::kUpgradeStatus);
    const auto casts = allDownCasts(*record);
    for (size_t i = 0; i < casts.size(); ++i) {
        EXPECT_EQ(casts[i], i == 7 ? static_cast<const void*>(upgrade.get()) : nullptr)
            << "down-cast " << i;
    }
}

}  // namespace
