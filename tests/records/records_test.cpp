/*
 * Checks each record type's kind code and typed down-casts, the text form of technique tags, and
 * flow-key equality. Each down-cast test reaches the record through its TelemData base and gathers
 * all ten typed accessors with allDownCasts. It then requires the record's own slot to hold the
 * record's address and every other slot to hold null. The tag cases show the low 16 bits of a tag
 * giving the technique number and the high 16 bits giving the sub-technique.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/auth_event_data.h"
#include "records/file_event_data.h"
#include "records/file_upload_status_event_data.h"
#include "records/flow_key.h"
#include "records/isolation_status_event_data.h"
#include "records/net_sniff_event_data.h"
#include "records/netflow_report_data.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/technique_tag.h"
#include "records/upgrade_status_event_data.h"
#include "records/volume_event_data.h"
#include "records/wire_kinds.h"

namespace {

namespace Kind = Wire::RecordKind;

// Every typed down-cast of a record, as a record-agnostic pointer; only one may be non-null.
std::vector<const void*> allDownCasts(abschema::TelemData& record) {
    // The order of this list fixes the indexes that ownCast and the literal 7 below refer to, so
    // inserting or reordering an entry shifts every expectation.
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

// One record type under test: a factory returning it behind the base type, the kind code getType
// must answer, and the slot in allDownCasts that must be its own.
struct DownCastCase {
    const char* name;
    std::function<std::shared_ptr<abschema::TelemData>()> make;
    int32_t kind;
    size_t ownCast;  // index in allDownCasts
};

TEST(EventRecords, EachRecordAnswersItsKindAndOnlyItsOwnDownCast) {
    // Index 7, the upgrade-status slot, has no case here; that record is checked by the test that
    // follows.
    const std::vector<DownCastCase> cases = {
        {"file", [] { return std::make_shared<abschema::FileEventData>(); }, Kind::kFileMod, 0},
        {"process", [] { return std::make_shared<abschema::ProcessEventData>(); }, Kind::kProcess,
         1},
        {"auth", [] { return std::make_shared<abschema::AuthEventData>(); }, Kind::kAuth, 2},
        {"ptrace", [] { return std::make_shared<abschema::PtraceEventData>(); }, Kind::kPtrace, 3},
        {"volume", [] { return std::make_shared<abschema::VolumeEventData>(); },
         Kind::kVolumeActivity, 4},
        {"netsniff", [] { return std::make_shared<abschema::NetSniffEventData>(); },
         Kind::kNetSniff, 5},
        {"isolation", [] { return std::make_shared<abschema::IsolationStatusEventData>(); },
         Kind::kIsolationStatus, 6},
        {"fileupload", [] { return std::make_shared<abschema::FileUploadStatusEventData>(); },
         Kind::kFileUploadStatus, 8},
        {"netflow", [] { return std::make_shared<abschema::NetflowReportData>(); }, Kind::kNetflow,
         9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = c.make();
        EXPECT_EQ(record->getType(), c.kind);
        const auto casts = allDownCasts(*record);
        for (size_t i = 0; i < casts.size(); ++i) {
            // Every accessor's result is compared as an untyped address, so one expectation covers
            // all return types: the own slot must equal the object's address and all others must
            // be null.
            EXPECT_EQ(casts[i], i == c.ownCast ? static_cast<const void*>(record.get()) : nullptr)
                << "down-cast " << i;
        }
    }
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

TEST(TechniqueTag, TextHasSubTechniqueInThreeDigitsOnlyWhenPresent) {
    // Worked from the cases: 0x10456 has 1 in its high 16 bits and 0x0456 = 1110 in its low 16,
    // giving T1110.001. A zero high half, as in 1611 or 0, prints no suffix, and a sub-technique
    // above 999 prints all its digits, as in T1.1234.
    const std::vector<std::pair<TechniqueTag, std::string>> cases = {
        {1611, "T1611"},
        {1090, "T1090"},
        {0x10456, "T1110.001"},
        {0x60626, "T1574.006"},
        {0x4042E, "T1070.004"},
        {132099, "T1027.002"},
        {makeTechniqueTag(1563, 1), "T1563.001"},
        {makeTechniqueTag(1, 1234), "T1.1234"},
        {0xFFFFFFFFu, "T65535.65535"},
        {0, "T0"},
    };
    for (const auto& [tag, text] : cases) {
        EXPECT_EQ(techniqueTagText(tag), text) << "tag " << tag;
    }
}

// Equal keys must hash alike. The last step shows that equality compares all 16 bytes of dstAddr,
// not only the first four. The hashes of the differing keys are not compared.
TEST(FlowKey, KeysDifferingOnlyInAnAddressByteAreDistinct) {
    abschema::FlowKey a;
    a.pid = 812;
    a.dstPort = 53;
    a.protocol = 17;
    a.dstAddr[0] = 10;
    abschema::FlowKey b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(abschema::FlowKeyHash()(a), abschema::FlowKeyHash()(b));
    b.dstAddr[15] = 1;  // a byte an IPv4 key never uses still counts
    EXPECT_NE(a, b);
}

}  // namespace
