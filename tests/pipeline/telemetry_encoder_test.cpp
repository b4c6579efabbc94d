/*
 * Tests an encoder that turns host telemetry records into protobuf bytes and appends them to a
 * caller's string. Most tests build records through small helpers and encode them after a reserved
 * prefix. They check the prefix is untouched, then parse the remaining bytes with the generated
 * message type and compare fields. Tables of cases drive most tests, and SCOPED_TRACE names the
 * failing case. Other tests check that the directly written bytes match the protobuf library's own
 * serialization, that refused inputs leave the output unchanged, that invalid UTF-8 is repaired,
 * and that the ASCII check works at every length and position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/version/version_utils.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "pipeline/encoder/wire_writer.h"
#include "records/auth_event_data.h"
#include "records/file_event_data.h"
#include "records/file_upload_status_event_data.h"
#include "records/isolation_status_event_data.h"
#include "records/net_sniff_event_data.h"
#include "records/netflow_report_data.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/upgrade_status_event_data.h"
#include "records/volume_event_data.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"

namespace {

using abschema::TelemData;
using RecordPtr = std::shared_ptr<TelemData>;

// What the bundler has already put in the string: the item's reserved prefix.
const std::string kReserved = "PREFIX-8";

// Starts from kReserved so the test proves the encoder only appends. It then checks the prefix
// bytes and parses just the bytes after it. A failed EXPECT still returns the default-constructed
// message, so later checks in the caller report against empty fields rather than crashing.
template <class Message>
Message encodeAndParse(const RecordPtr& record) {
    std::string out = kReserved;
    EXPECT_TRUE(TelemetryEncoder::encodeRecord(record, out)) << "record was not encoded";
    EXPECT_EQ(out.compare(0, kReserved.size(), kReserved), 0) << "bytes already held were changed";
    Message message;
    EXPECT_TRUE(message.ParseFromString(out.substr(kReserved.size())))
        << "encoded bytes do not parse";
    return message;
}

// Sets only the three identity fields. Every other field keeps its default, so tests can add just
// the details they care about.
abschema::ProcessData identity(int64_t pid, uint64_t key, uint64_t createTime) {
    abschema::ProcessData data;
    data.pid = pid;
    data.processKey = key;
    data.createTime = createTime;
    return data;
}

// Checks a process carries its identity and nothing more: no executable, no user and a zero parent
// key. The pid is compared as 32 bits, so callers pass the value the wire is expected to hold.
void expectIdentityOnly(const telem::Process& process, uint32_t pid, uint64_t key,
                        uint64_t createTime) {
    EXPECT_EQ(process.pid(), pid);
    EXPECT_EQ(process.uniquepid(), key);
    EXPECT_EQ(process.create_time(), createTime);
    EXPECT_FALSE(process.has_executable());
    EXPECT_FALSE(process.has_user());
    EXPECT_EQ(process.parent_uniquepid(), 0u);
}

// Builds a create record with every process field set. The pid and contained pid have bits above
// 32, so tests can see them cut to their low 32 bits (0x1'0000'1234 is expected as 0x1234). The
// parent has a path but no hash, and uid 0, so the tests can check which sub-messages appear for
// it.
std::shared_ptr<abschema::ProcessEventData> execRecord() {
    auto record = std::make_shared<abschema::ProcessEventData>();
    // An event time well above 2^32 nanoseconds, so a timestamp cut to 32 bits would fail the
    // comparison.
    record->eventTime = 1700000000123456789ull;
    record->eventFlags = abschema::ProcessEventData::kCreate;
    record->target = identity(0x1'0000'1234, 0xAABB'0000'0000'1234ull, 1699999999000000000ull);
    record->target.exePath = "/usr/bin/python3";
    record->target.exeSha256 = "ab12";
    record->target.uid = 1000;
    record->target.gid = 0;
    record->target.parentPid = 77;
    record->target.parentKey = 0x4D00000001ull;
    record->target.cgroups = "cpuset:/docker/abc";
    record->target.containedPid = 0x1'0000'0005;
    record->parent = identity(77, 0x4D00000001ull, 1600000000000000000ull);
    record->parent.exePath = "/bin/bash";
    record->args = {"python3", "run.py"};
    record->env = {"PATH=/usr/bin", "LANG=C"};
    record->isExistingProcess = 1;
    record->isAdmin = 1;
    record->isElevated = 1;
    record->cwd = "/home/u";
    record->hasTty = 1;
    record->tty = 3;
    record->processChain = 0x1234567890ull;
    // The test expecting full output reads these two tags back as "T1611" and "T1110.001". For the
    // second, the low bits 0x456 give 1110 and the 0x1 above them gives ".001".
    record->techniques = {1611, 0x10456};
    // One descriptor per type letter, numbered by its position. Only the 'f' entry gets a path and
    // the write and append flags, so the other five check the type mapping alone.
    for (char letter : {'f', 'p', 'T', 'N', 'u', 'x'}) {
        abschema::ProcessFdData fd;
        fd.fd = static_cast<uint32_t>(record->fds.size());
        fd.typeChar = letter;
        fd.path = letter == 'f' ? "/tmp/out.log" : "";
        fd.isWrite = letter == 'f';
        fd.isAppend = letter == 'f';
        record->fds.push_back(fd);
    }
    return record;
}

// One row per record kind. make builds a record stamped with the given time. encodeMeta encodes it
// and returns the parsed common header, whatever the message type.
struct KindCase {
    const char* name;
    std::function<RecordPtr(uint64_t timestampNs)> make;
    std::function<telem::EventMeta(const RecordPtr&)> encodeMeta;
};

// Hides the concrete message type behind a lambda, so rows for different kinds fit in one vector.
template <class Message>
std::function<telem::EventMeta(const RecordPtr&)> metaOf() {
    return [](const RecordPtr& record) { return encodeAndParse<Message>(record).meta(); };
}

// Each of the ten kinds must carry the same header: the record's own time, the Linux platform, the
// agent version, no techniques, an empty name and a zero event type.
TEST(TelemetryEncoder, EveryKindIsAppendedWithTheCommonHeader) {
    const std::vector<KindCase> cases = {
        {"process",
         [](uint64_t t) {
             auto r = execRecord();
             r->eventTime = t;
             // The exec helper adds two techniques. Clearing them lets the zero-techniques check
             // below apply to this row like the others.
             r->techniques.clear();
             return RecordPtr(r);
         },
         metaOf<telem::ProcessEvent>()},
        {"netflow",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::NetflowReportData>();
             r->timestamp = t;
             return RecordPtr(r);
         },
         metaOf<telem::NetflowReport>()},
        {"auth",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::AuthEventData>();
             r->timestampNs = t;
             return RecordPtr(r);
         },
         metaOf<telem::AuthEvent>()},
        {"filemod",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::FileEventData>();
             r->eventTime = t;
             return RecordPtr(r);
         },
         metaOf<telem::FileModEvent>()},
        {"ptrace",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::PtraceEventData>();
             r->eventTime = t;
             return RecordPtr(r);
         },
         metaOf<telem::PTraceEvent>()},
        {"isolation",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::IsolationStatusEventData>();
             r->eventTime = t;
             return RecordPtr(r);
         },
         metaOf<telem::IsolationStatusEvent>()},
        {"upgrade",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::UpgradeStatusEventData>();
             r->eventTime = t;
             return RecordPtr(r);
         },
         metaOf<telem::UpgradeStatusEvent>()},
        {"netsniff",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::NetSniffEventData>();
             r->eventTime = t;
             return RecordPtr(r);
         },
         metaOf<telem::NetSniffEvent>()},
        {"volume",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::VolumeEventData>();
             r->eventTime = t;
             return RecordPtr(r);
         },
         metaOf<telem::VolumeActivityEvent>()},
        {"fileupload",
         [](uint64_t t) {
             auto r = std::make_shared<abschema::FileUploadStatusEventData>();
             r->timestampNs = t;
             return RecordPtr(r);
         },
         metaOf<telem::FileUploadStatusEvent>()},
    };
    // A nanosecond time above 2^32, so truncation to 32 bits would fail the comparison.
    const uint64_t timestamp = 1712345678901234567ull;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const telem::EventMeta meta = c.encodeMeta(c.make(timestamp));
        EXPECT_EQ(meta.unix_timestamp_nsec(), timestamp);
        EXPECT_EQ(meta.platform(), telem::LINUX);
        EXPECT_EQ(meta.endpoint_version(), Agent::getAgentVersion());
        EXPECT_EQ(meta.mitre_techniques_size(), 0);
        EXPECT_TRUE(meta.name().empty());
        EXPECT_EQ(meta.event_type(), 0u);
    }
}

// A record that claims a handled kind but offers no typed view.
class ViewlessRecord final : public TelemData {
public:
    // Holds only a kind, so the encoder sees a kind it handles but the record is not the concrete
    // type that kind's data needs.
    explicit ViewlessRecord(int32_t kind) : kind_(kind) {}
    int32_t getType() const override { return kind_; }

private:
    int32_t kind_;
};

// Each refused record must return false and leave the output exactly as the prefix, with no
// partial bytes.
TEST(TelemetryEncoder, RecordsThatCannotBeEncodedAppendNothing) {
    auto processWithFlags = [](uint32_t flags) {
        auto r = execRecord();
        r->eventFlags = flags;
        return RecordPtr(r);
    };
    // Covers a null pointer, a kind the encoder does not send, an unknown kind and handled kinds
    // with no typed view. It also covers process flag combinations the encoder refuses; the exec
    // record's own create flag and the exit flags tested below are accepted.
    const std::vector<std::pair<const char*, RecordPtr>> cases = {
        {"null record", nullptr},
        {"log message kind", std::make_shared<ViewlessRecord>(Wire::RecordKind::kLogMessage)},
        {"unknown kind", std::make_shared<ViewlessRecord>(99)},
        {"process kind without view", std::make_shared<ViewlessRecord>(Wire::RecordKind::kProcess)},
        {"file kind without view", std::make_shared<ViewlessRecord>(Wire::RecordKind::kFileMod)},
        {"netflow kind without view", std::make_shared<ViewlessRecord>(Wire::RecordKind::kNetflow)},
        {"volume kind without view",
         std::make_shared<ViewlessRecord>(Wire::RecordKind::kVolumeActivity)},
        {"process flags 0", processWithFlags(0)},
        {"process FORK", processWithFlags(1)},
        {"process FORK|EXEC", processWithFlags(3)},
        {"process EXEC|EXIT", processWithFlags(6)},
        {"process EXECV only", processWithFlags(16)},
    };
    // Comparing with the whole prefix catches both changed bytes and bytes appended after it.
    for (const auto& [name, record] : cases) {
        SCOPED_TRACE(name);
        std::string out = kReserved;
        EXPECT_FALSE(TelemetryEncoder::encodeRecord(record, out));
        EXPECT_EQ(out, kReserved);
    }
}

// A create record sends everything it holds: full target and parent, arguments, environment,
// descriptors and techniques.
TEST(TelemetryEncoder, ExecRecordCarriesFullDescriptionAndTechniques) {
    auto record = execRecord();
    const auto message = encodeAndParse<telem::ProcessEvent>(record);

    // The record's create flag is expected on the wire as the value 8.
    EXPECT_EQ(message.event_flags(), 8u);
    const telem::Process& target = message.target();
    EXPECT_EQ(target.pid(), 0x1234u);  // low 32 bits of the process id
    EXPECT_EQ(target.uniquepid(), record->target.processKey);
    EXPECT_EQ(target.create_time(), record->target.createTime);
    EXPECT_EQ(target.executable().path(), "/usr/bin/python3");
    EXPECT_EQ(target.executable().hashes().sha256(), "ab12");
    ASSERT_TRUE(target.has_user());
    EXPECT_EQ(target.user().userid(), 1000u);
    EXPECT_EQ(target.user().groupid(), 0u);
    EXPECT_EQ(target.parent_pid(), 77u);
    EXPECT_EQ(target.parent_uniquepid(), 0x4D00000001ull);
    EXPECT_EQ(target.cgroups(), "cpuset:/docker/abc");
    // The contained pid 0x1'0000'0005 is cut to its low 32 bits, giving 5.
    EXPECT_EQ(target.contained_pid(), 5u);

    ASSERT_TRUE(message.has_parent());
    EXPECT_EQ(message.parent().executable().path(), "/bin/bash");
    EXPECT_TRUE(message.parent().executable().has_hashes());  // created even with an empty hash
    EXPECT_FALSE(message.parent().has_user());                // uid 0

    EXPECT_EQ(std::vector<std::string>(message.args().begin(), message.args().end()),
              (std::vector<std::string>{"python3", "run.py"}));
    EXPECT_EQ(std::vector<std::string>(message.env().begin(), message.env().end()),
              (std::vector<std::string>{"PATH=/usr/bin", "LANG=C"}));
    EXPECT_TRUE(message.is_existing_process_already_running());
    EXPECT_TRUE(message.is_admin());
    EXPECT_TRUE(message.is_elevated());
    EXPECT_EQ(message.cwd(), "/home/u");
    EXPECT_TRUE(message.has_tty());
    EXPECT_EQ(message.tty(), 3u);
    EXPECT_EQ(message.process_chain(), 0x1234567890ull);
    EXPECT_EQ(message.exit_code(), 0);

    // Type letters map in order: 'f' File, 'p' Pipe, 'T' Tty, 'N' DevNull, 'u' UnixSock, and 'x',
    // which has no mapping, Uknown.
    ASSERT_EQ(message.fds_size(), 6);
    const std::vector<telem::ProcessFd_FdType> types = {
        telem::ProcessFd_FdType_File,     telem::ProcessFd_FdType_Pipe,
        telem::ProcessFd_FdType_Tty,      telem::ProcessFd_FdType_DevNull,
        telem::ProcessFd_FdType_UnixSock, telem::ProcessFd_FdType_Uknown};
    for (int i = 0; i < message.fds_size(); ++i) {
        EXPECT_EQ(message.fds(i).fd(), static_cast<uint32_t>(i));
        EXPECT_EQ(message.fds(i).fd_type(), types[i]) << "fd " << i;
    }
    EXPECT_EQ(message.fds(0).path(), "/tmp/out.log");
    EXPECT_TRUE(message.fds(0).is_write_mode());
    EXPECT_TRUE(message.fds(0).is_append_mode());

    ASSERT_EQ(message.meta().mitre_techniques_size(), 2);
    EXPECT_EQ(message.meta().mitre_techniques(0), "T1611");
    EXPECT_EQ(message.meta().mitre_techniques(1), "T1110.001");

    // No container or extended-attribute facts are gathered, so none travel, not even empty.
    EXPECT_FALSE(message.has_container());
    EXPECT_EQ(target.executable().xattrs_size(), 0);
    EXPECT_EQ(message.parent().executable().xattrs_size(), 0);
}

// Both exit flag values (4, and 4 with 0x10) must send only the flags, the exit code and the
// target's pid and key. The create time is not sent, so it is expected as 0, although the record
// holds one.
TEST(TelemetryEncoder, ExitRecordCarriesOnlyFlagsExitCodeAndTargetIdentity) {
    for (uint32_t flags : {4u, 0x14u}) {
        SCOPED_TRACE(flags);
        auto record = execRecord();
        record->eventFlags = flags;
        record->exitCode = -1;
        const auto message = encodeAndParse<telem::ProcessEvent>(record);

        EXPECT_EQ(message.event_flags(), flags);
        EXPECT_EQ(message.exit_code(), -1);
        expectIdentityOnly(message.target(), 0x1234u, record->target.processKey, 0);
        EXPECT_FALSE(message.has_parent());
        EXPECT_EQ(message.args_size(), 0);
        EXPECT_EQ(message.fds_size(), 0);
        EXPECT_TRUE(message.cwd().empty());
        EXPECT_EQ(message.meta().mitre_techniques_size(), 0);
    }
}

// The user sub-message appears only for a nonzero uid, even if the gid is nonzero. The executable
// appears only for a nonempty path and then always carries a hashes sub-message.
TEST(TelemetryEncoder, ProcessDescriptionCreatesSubMessagesOnlyWhenTheyHaveContent) {
    struct Case {
        const char* name;
        uint32_t uid, gid;
        const char* exePath;
        bool expectUser;
        bool expectExecutable;
    };
    const std::vector<Case> cases = {
        {"root without path", 0, 0, "", false, false},
        {"root with path", 0, 5, "/sbin/init", false, true},
        {"user 1000 group 0", 1000, 0, "/bin/ls", true, true},
        {"user 0 group 1000", 0, 1000, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        abschema::ProcessData data = identity(42, 7, 9);
        data.uid = c.uid;
        data.gid = c.gid;
        data.exePath = c.exePath;
        data.parentPid = 31;
        data.parentKey = 0x55;
        data.cgroups = "/system.slice/x";
        data.containedPid = 3;
        telem::Process filled;
        // fillProcess fills a library message. The encodeRecord path below writes bytes directly.
        // Both must give the same result for each case.
        TelemetryEncoder::fillProcess(data, &filled);
        auto record = execRecord();
        record->target = data;
        const telem::Process written = encodeAndParse<telem::ProcessEvent>(record).target();
        // The same expectations are checked on both results, so the two code paths cannot drift
        // apart.
        for (const telem::Process& process : {filled, written}) {
            EXPECT_EQ(process.has_user(), c.expectUser);
            if (c.expectUser) {
                EXPECT_EQ(process.user().userid(), c.uid);
                EXPECT_EQ(process.user().groupid(), c.gid);
            }
            EXPECT_EQ(process.has_executable(), c.expectExecutable);
            EXPECT_EQ(process.has_executable() && process.executable().has_hashes(),
                      c.expectExecutable);
            EXPECT_EQ(process.pid(), 42u);
            EXPECT_EQ(process.parent_pid(), 31u);
            EXPECT_EQ(process.parent_uniquepid(), 0x55u);
            EXPECT_EQ(process.cgroups(), "/system.slice/x");
            EXPECT_EQ(process.contained_pid(), 3u);
        }
    }
}

// Process and file records are written to the wire directly; the bytes must be those that the
// protobuf library itself writes for the same message, fields in order, zero values left out,
// lengths of any size.
TEST(TelemetryEncoder, DirectlyWrittenRecordsAreTheBytesTheProtobufLibraryWrites) {
    // An exit record with an all-ones pid and key, a negative exit code and one technique. These
    // stress the widest values the identity and exit fields can take.
    const auto exitRecord = [] {
        auto r = std::make_shared<abschema::ProcessEventData>();
        r->eventFlags = abschema::ProcessEventData::kExit;
        r->exitCode = -9;
        r->target = identity(0xFFFF'FFFF, ~0ull, 5);
        r->techniques = {1611};
        return r;
    };
    // Pushes values to their extremes: a flag word with high bits set, uid and gid with the top
    // bit set, and empty, very long and invalid-UTF-8 arguments. It also zeroes fields so the
    // writer must leave them out.
    const auto extremes = [] {
        auto r = execRecord();
        r->eventFlags = 0xFFFF'FFF2u;
        r->target.uid = 0xFFFF'FFFFu;
        r->target.gid = 0x8000'0000u;
        // The 20000-byte argument needs a length prefix of three varint bytes. The lone "\xC3" is
        // invalid UTF-8 that the writer repairs before the bytes can parse.
        r->args = {"", std::string(20000, 'a'), std::string("\xC3", 1), ""};
        r->env.clear();
        r->cwd = std::string(200, 'c');
        r->fds.clear();
        r->processChain = 0;
        r->tty = 0;
        return r;
    };
    // Forty elements with fields that alternate between empty or zero and set, so every element
    // leaves out a different set of fields.
    const auto fileBatch = [] {
        auto holder = std::make_shared<abschema::FileEventData>();
        holder->eventTime = 1;
        for (int i = 0; i < 40; ++i) {
            auto file = std::make_shared<abschema::FileEventData>();
            file->operation = static_cast<uint32_t>(i % 19);
            // Paths run from 0 to 390 bytes. Any length of 128 or more, for example 130 when i is
            // 13, needs a two-byte varint length prefix.
            file->path = std::string(static_cast<std::size_t>(i * 10), 'p');
            file->openFlags = i % 2 == 0 ? 0x8000'0001u : 0;
            file->mode = i % 3 == 0 ? 0xFFFF'FFFFu : 0755;
            file->executable = i % 4 == 0 ? "" : "/usr/bin/x";
            file->sha256 = i % 5 == 0 ? std::string(64, 'e') : "";
            file->tags =
                i % 6 == 0 ? std::vector<TechniqueTag>{1611, 0x4042E} : std::vector<TechniqueTag>{};
            file->inode = static_cast<uint64_t>(i) << 40;
            holder->batch.push_back(file);
        }
        // A null element at the end of the batch must not stop the batch from encoding.
        holder->batch.push_back(nullptr);
        return holder;
    };
    // A holder with no elements must still encode and round-trip.
    const auto emptyBatch = [] { return std::make_shared<abschema::FileEventData>(); };

    const std::vector<std::pair<const char*, RecordPtr>> cases = {
        {"full exec record", execRecord()},
        {"exit record", exitRecord()},
        {"extreme values and long texts", extremes()},
        {"file batch", fileBatch()},
        {"empty file batch", emptyBatch()},
    };
    for (const auto& [name, record] : cases) {
        SCOPED_TRACE(name);
        std::string written;
        // Encodes into an empty string, so the whole output is the message.
        ASSERT_TRUE(TelemetryEncoder::encodeRecord(record, written));
        std::string canonical;
        // Only process and file kinds occur here. The kind chooses which generated type parses the
        // bytes before they are serialized again.
        if (record->getType() == Wire::RecordKind::kProcess) {
            telem::ProcessEvent message;
            ASSERT_TRUE(message.ParseFromString(written));
            canonical = message.SerializeAsString();
        } else {
            telem::FileModEvent message;
            ASSERT_TRUE(message.ParseFromString(written));
            canonical = message.SerializeAsString();
        }
        // The library serializes fields in number order and leaves out default values. Equal bytes
        // therefore mean the direct writer matches that form exactly, including lengths and field
        // order.
        EXPECT_TRUE(written == canonical)
            << written.size() << " bytes written, the library writes " << canonical.size();
    }
}

// A parent whose key is zero is left out entirely, even though the exec record gives it a path.
TEST(TelemetryEncoder, ParentWithoutProcessKeyIsNotSent) {
    auto record = execRecord();
    record->parent.processKey = 0;
    EXPECT_FALSE(encodeAndParse<telem::ProcessEvent>(record).has_parent());
}

// A file holder turns into one message: the holder's time is in the top-level header, and each
// record in its batch becomes one nested element.
TEST(TelemetryEncoder, FileBatchBecomesOneMessageWithOneElementPerRecord) {
    auto holder = std::make_shared<abschema::FileEventData>();
    holder->eventTime = 500;

    auto write = std::make_shared<abschema::FileEventData>();
    write->eventTime = 101;
    write->operation = abschema::FileEventData::kOpenForWrite;
    write->inode = 9001;
    write->device = 0x803;
    write->path = "/etc/hosts";
    // The element pid has bits above 32, and the test expects only the low 0x10 on the wire.
    write->pid = 0x2'0000'0010;
    write->processKey = 0x10'0000'0001ull;
    write->createTime = 88;
    write->effectiveUid = 1001;
    write->loginUid = 4294967295u;  // outside any login session
    write->groupId = 1000;
    write->openFlags = 0x6;
    write->mode = 0644;
    write->executable = "vim";
    write->tags = {0x4042E};

    auto rename = std::make_shared<abschema::FileEventData>();
    rename->operation = abschema::FileEventData::kRename;
    rename->path = "/tmp/a";
    rename->renameTarget = "/etc/cron.d/job";

    auto hashed = std::make_shared<abschema::FileEventData>();
    hashed->operation = abschema::FileEventData::kOpenForRead;
    hashed->path = "/home/u/run.py";
    hashed->sha256 = "deadbeef";

    holder->batch = {write, rename, hashed};
    holder->tags = {1611};  // a holder's own tags are not sent

    const auto message = encodeAndParse<telem::FileModEvent>(holder);
    // The top-level header gets the holder's time but none of its tags. It also has no type, path
    // or process of its own.
    EXPECT_EQ(message.meta().unix_timestamp_nsec(), 500u);
    EXPECT_EQ(message.meta().mitre_techniques_size(), 0);
    EXPECT_EQ(message.event_type(), 0);
    EXPECT_TRUE(message.filepath().empty());
    EXPECT_FALSE(message.has_process());
    ASSERT_EQ(message.batch_size(), 3);

    const telem::FileModEvent& first = message.batch(0);
    EXPECT_EQ(first.event_type(), telem::FileModEvent_FileModEventType_OPEN_FOR_WRITE);
    EXPECT_EQ(first.unix_timestamp_nsec(), 101u);
    EXPECT_EQ(first.fileuid().device_id(), 0x803u);
    EXPECT_EQ(first.fileuid().inode(), 9001u);
    EXPECT_EQ(first.filepath(), "/etc/hosts");
    EXPECT_EQ(first.process().pid(), 0x10u);
    EXPECT_EQ(first.process().uniquepid(), 0x10'0000'0001ull);
    EXPECT_EQ(first.process().create_time(), 88u);
    EXPECT_EQ(first.process().executable().path(), "vim");
    EXPECT_EQ(first.process().user().userid(), 1001u) << "the process's user, not its login";
    EXPECT_EQ(first.process().user().groupid(), 1000u);
    EXPECT_EQ(first.process().user().euid(), 1001u);
    EXPECT_EQ(first.create_mode_flags(), 0x6);
    EXPECT_EQ(first.permissions(), 0644);
    ASSERT_TRUE(first.has_meta());
    ASSERT_EQ(first.meta().mitre_techniques_size(), 1);
    EXPECT_EQ(first.meta().mitre_techniques(0), "T1070.004");
    // An element's header exists only when the element has tags. The hashed and rename elements
    // have none, so has_meta is false for the second element.
    EXPECT_EQ(first.meta().unix_timestamp_nsec(), 0u);  // the element's meta holds only techniques
    EXPECT_TRUE(first.meta().endpoint_version().empty());
    EXPECT_FALSE(first.has_filehash());

    const telem::FileModEvent& second = message.batch(1);
    EXPECT_EQ(second.event_type(), telem::FileModEvent_FileModEventType_RENAME);
    EXPECT_EQ(second.rename_dest_path(), "/etc/cron.d/job");
    EXPECT_FALSE(second.has_meta());
    EXPECT_TRUE(second.has_fileuid());                // always created
    EXPECT_TRUE(second.process().has_user());         // always created
    EXPECT_FALSE(second.process().has_executable());  // no executable text

    const telem::FileModEvent& third = message.batch(2);
    EXPECT_EQ(third.filehash().sha256(), "deadbeef");
    EXPECT_EQ(third.batch_size(), 0);
}

// Each operation constant must map to its wire type, in batch order, so a wrong mapping shows up
// at the index of the operation that caused it.
TEST(TelemetryEncoder, EachFileOperationTravelsAsItsWireType) {
    using Data = abschema::FileEventData;
    using Type = telem::FileModEvent;
    const std::pair<int32_t, telem::FileModEvent_FileModEventType> cases[] = {
        {Data::kUnlink, Type::UNLINK},       {Data::kRename, Type::RENAME},
        {Data::kSetXattr, Type::SETXATTR},   {Data::kOpenForWrite, Type::OPEN_FOR_WRITE},
        {Data::kChmod, Type::CHMOD},         {Data::kOpenForRead, Type::OPEN_FOR_READ},
    };
    auto holder = std::make_shared<Data>();
    for (const auto& [operation, type] : cases) {
        auto element = std::make_shared<Data>();
        element->operation = operation;
        element->path = "/etc/f";
        holder->batch.push_back(element);
    }
    const auto message = encodeAndParse<telem::FileModEvent>(holder);
    ASSERT_EQ(message.batch_size(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < message.batch_size(); ++i) {
        EXPECT_EQ(message.batch(i).event_type(), cases[i].second) << "operation " << cases[i].first;
    }
}

// An IPv4 flow with distinct totals and per-report deltas, so the tests can see that the deltas
// are what is sent.
abschema::NetflowData ipv4Flow() {
    abschema::NetflowData flow;
    flow.key.pid = 4711;
    flow.key.srcPort = 51514;
    flow.key.dstPort = 443;
    flow.key.protocol = 6;
    const uint8_t src[4] = {10, 0, 0, 5};
    const uint8_t dst[4] = {192, 0, 2, 7};
    std::copy(src, src + 4, flow.key.srcAddr);
    std::copy(dst, dst + 4, flow.key.dstAddr);
    flow.createTime = 1000;
    flow.lastActivity = 5000;
    flow.processKey = 0x1267'0000'0042ull;
    flow.processCreateTime = 900;
    flow.dnsName = "example.org";
    flow.srcText = "10.0.0.5";
    flow.dstText = "192.0.2.7";
    flow.startFlag = 1;
    flow.deltaRxEvents = 3;
    flow.deltaTxEvents = 4;
    flow.deltaRxBytes = 300;
    flow.deltaTxBytes = 400;
    flow.rxBytes = 99999;  // totals are not what a report sends
    flow.flowId = 17;
    return flow;
}

// Two flows: one IPv4 and one marked IPv6 in the server role. They check the address width, the ip
// version, which side started the flow and the start marker.
TEST(TelemetryEncoder, FlowReportSendsEachFlowWithItsAddressFamily) {
    auto report = std::make_shared<abschema::NetflowReportData>();
    report->timestamp = 777;
    report->flows.push_back(std::make_shared<abschema::NetflowData>(ipv4Flow()));
    auto v6 = std::make_shared<abschema::NetflowData>(ipv4Flow());
    v6->key.isIpv6 = 1;
    v6->key.serverRole = 1;
    // Setting the last byte of each 16-byte address lets the test check that all 16 bytes are
    // copied for IPv6.
    v6->key.srcAddr[15] = 1;
    v6->key.dstAddr[15] = 2;
    v6->startFlag = 0;
    report->flows.push_back(v6);

    const auto message = encodeAndParse<telem::NetflowReport>(report);
    EXPECT_EQ(message.meta().unix_timestamp_nsec(), 777u);
    ASSERT_EQ(message.flows_size(), 2);

    const telem::Netflow& f4 = message.flows(0);
    EXPECT_EQ(f4.flowid(), 17u);
    EXPECT_EQ(f4.protocol(), 6u);
    EXPECT_EQ(f4.lport(), 51514u);
    EXPECT_EQ(f4.rport(), 443u);
    // The IPv4 address is sent as its four raw bytes in array order, not as text.
    EXPECT_EQ(f4.laddr(), std::string("\x0a\x00\x00\x05", 4));
    EXPECT_EQ(f4.raddr(), std::string("\xc0\x00\x02\x07", 4));
    EXPECT_EQ(f4.ip_version(), 4);
    // The byte and packet counts come from the deltas (300 and 400, 3 and 4), not from the
    // 99999-byte total.
    EXPECT_EQ(f4.bytes_rx(), 300u);
    EXPECT_EQ(f4.bytes_tx(), 400u);
    EXPECT_EQ(f4.packets_rx(), 3u);
    EXPECT_EQ(f4.packets_tx(), 4u);
    EXPECT_EQ(f4.process().pid(), 4711u);
    EXPECT_EQ(f4.process().uniquepid(), 0x1267'0000'0042ull);
    EXPECT_EQ(f4.process().create_time(), 900u);
    EXPECT_TRUE(f4.process().has_executable());  // created even with an empty path
    EXPECT_FALSE(f4.is_remote_initiated());
    EXPECT_EQ(f4.dns_name(), "example.org");
    EXPECT_TRUE(f4.is_netflow_start());
    EXPECT_EQ(f4.create_time(), 1000u);
    EXPECT_EQ(f4.laddr_str(), "10.0.0.5");
    EXPECT_EQ(f4.raddr_str(), "192.0.2.7");

    const telem::Netflow& f6 = message.flows(1);
    EXPECT_EQ(f6.laddr().size(), 16u);
    EXPECT_EQ(f6.raddr().size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(f6.raddr()[15]), 2);
    EXPECT_EQ(f6.ip_version(), 6);
    EXPECT_TRUE(f6.is_remote_initiated());
    EXPECT_FALSE(f6.is_netflow_start());
}

// end_time is the flow's own end time when one is set. If not, an expired flow falls back to its
// last activity (5000 from ipv4Flow). A flow with neither is not marked as ended.
TEST(TelemetryEncoder, FlowEndComesFromEndTimeElseFromLastActivityOfAnExpiredFlow) {
    struct Case {
        const char* name;
        uint64_t endTime, expiredAt;
        bool expectEnd;
        uint64_t expectEndTime;
    };
    const std::vector<Case> cases = {
        {"open", 0, 0, false, 0},
        {"closed", 8000, 0, true, 8000},
        {"closed and expired", 8000, 90000, true, 8000},
        {"expired", 0, 90000, true, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<abschema::NetflowData>(ipv4Flow());
        flow->endTime = c.endTime;
        flow->expiredAt = c.expiredAt;
        auto report = std::make_shared<abschema::NetflowReportData>();
        report->flows.push_back(flow);
        const auto message = encodeAndParse<telem::NetflowReport>(report);
        ASSERT_EQ(message.flows_size(), 1);
        EXPECT_EQ(message.flows(0).is_netflow_end(), c.expectEnd);
        EXPECT_EQ(message.flows(0).end_time(), c.expectEndTime);
    }
}

// The address field is sent zero-filled even when no address was set: 4 bytes for IPv4 and 16 for
// IPv6. The process goes out as identity only, and there is no userid sub-message.
TEST(TelemetryEncoder, AuthAddressIsFourBytesForIpv4EvenWhenZero) {
    struct Case {
        const char* name;
        bool isIpv6;
        size_t expectSize;
    };
    for (const Case& c : {Case{"ipv4", false, 4}, Case{"ipv6", true, 16}}) {
        SCOPED_TRACE(c.name);
        auto record = std::make_shared<abschema::AuthEventData>();
        record->pid = 4242;
        record->processKey = 0x1092'0000'0001ull;
        record->processCreateTime = 123;
        record->success = true;
        record->username = "ops";
        record->hostname = "web1";
        record->isIpv6 = c.isIpv6;
        record->terminal = "pts/0";
        record->program = "sudo /bin/ls";
        const auto message = encodeAndParse<telem::AuthEvent>(record);
        EXPECT_EQ(message.address(), std::string(c.expectSize, '\0'));
        expectIdentityOnly(message.process(), 4242, 0x1092'0000'0001ull, 123);
        EXPECT_TRUE(message.success());
        EXPECT_EQ(message.username(), "ops");
        EXPECT_EQ(message.hostname(), "web1");
        EXPECT_EQ(message.terminal(), "pts/0");
        EXPECT_EQ(message.program(), "sudo /bin/ls");
        EXPECT_FALSE(message.has_userid());
    }
}

// Ptrace and packet-socket records send only process identities. The actor's executable path is
// set but must not appear. The actions-taken list, including -1, is copied in order.
TEST(TelemetryEncoder, PtraceAndPacketSocketRecordsSendProcessIdentities) {
    auto ptrace = std::make_shared<abschema::PtraceEventData>();
    ptrace->request = 11;
    ptrace->action = 16;
    ptrace->actionsTaken = {16, 4, -1};
    ptrace->actions = "PTRACE_ATTACH PTRACE_POKETEXT";
    ptrace->actor = identity(100, 0x64'0000'0001ull, 10);
    ptrace->actor.exePath = "/usr/bin/strace";  // not part of an identity
    ptrace->target = identity(1234, 0x4D2'0000'0002ull, 20);
    const auto traced = encodeAndParse<telem::PTraceEvent>(ptrace);
    expectIdentityOnly(traced.actor(), 100, 0x64'0000'0001ull, 10);
    expectIdentityOnly(traced.target(), 1234, 0x4D2'0000'0002ull, 20);
    EXPECT_EQ(std::vector<int>(traced.actions_taken().begin(), traced.actions_taken().end()),
              (std::vector<int>{16, 4, -1}));
    EXPECT_EQ(traced.actions(), "PTRACE_ATTACH PTRACE_POKETEXT");
    // With these request and action values, the mapped action is expected to stay at Unknown.
    EXPECT_EQ(traced.action(), telem::PTraceEvent_RequestType_Unknown);

    auto sniff = std::make_shared<abschema::NetSniffEventData>();
    sniff->sniffType = abschema::NetSniffEventData::kSockFilter;
    sniff->actor = identity(55, 0x37'0000'0003ull, 30);
    sniff->domain = 17;
    const auto sniffed = encodeAndParse<telem::NetSniffEvent>(sniff);
    expectIdentityOnly(sniffed.actor(), 55, 0x37'0000'0003ull, 30);
    EXPECT_EQ(sniffed.sniff_type(), telem::NetSniffEvent_SniffType_SockFilter);
}

// Volume records send the mount fields, the flags, the negative error code and the techniques.
// Only the unmount operation sets is_unmount, and size and remount stay at their defaults.
TEST(TelemetryEncoder, VolumeRecordSendsMountFieldsErrorAndTechniques) {
    struct Case {
        const char* name;
        int16_t operation;
        bool expectUnmount;
    };
    for (const Case& c : {Case{"mount", abschema::VolumeEventData::kMount, false},
                          Case{"unmount", abschema::VolumeEventData::kUnmount, true}}) {
        SCOPED_TRACE(c.name);
        auto record = std::make_shared<abschema::VolumeEventData>();
        record->process = identity(9, 0x9'0000'0001ull, 40);
        record->operation = c.operation;
        record->mntFrom = "/dev/sdb1";
        record->mntTo = "/mnt/usb";
        record->fsType = "vfat";
        record->flags = 0x1000;
        record->errorCode = -2;
        record->techniques = {0x60626};
        const auto message = encodeAndParse<telem::VolumeActivityEvent>(record);
        expectIdentityOnly(message.process(), 9, 0x9'0000'0001ull, 40);
        EXPECT_EQ(message.is_unmount(), c.expectUnmount);
        EXPECT_EQ(message.mntfrom(), "/dev/sdb1");
        EXPECT_EQ(message.mntto(), "/mnt/usb");
        EXPECT_EQ(message.fstypename(), "vfat");
        EXPECT_EQ(message.flags(), 0x1000);
        EXPECT_EQ(message.error_code(), -2);
        EXPECT_EQ(message.size(), 0);
        EXPECT_FALSE(message.is_remount());
        ASSERT_EQ(message.meta().mitre_techniques_size(), 1);
        EXPECT_EQ(message.meta().mitre_techniques(0), "T1574.006");
    }
}

// Status records copy their request ids and texts. The isolation status value 2 is expected to
// arrive as FAILED. An upload record with no status set reports SUCCESS and an empty error.
TEST(TelemetryEncoder, StatusRecordsCopyTheirOutcome) {
    auto isolation = std::make_shared<abschema::IsolationStatusEventData>();
    isolation->requestedMode = abschema::IsolationStatusEventData::kDeisolate;
    isolation->requestId = "req-1";
    isolation->error = "iptables failed";
    isolation->status = 2;
    const auto iso = encodeAndParse<telem::IsolationStatusEvent>(isolation);
    EXPECT_EQ(iso.requested_mode(), telem::IsolationStatusEvent_IsolationMode_DEISOLATE);
    EXPECT_EQ(iso.request_id(), "req-1");
    EXPECT_EQ(iso.error(), "iptables failed");
    EXPECT_EQ(iso.status(), telem::FAILED);

    auto upgrade = std::make_shared<abschema::UpgradeStatusEventData>();
    upgrade->statusCode = telem::PKG_VERIFY_FAILED;
    upgrade->requestedVersion = "1.2.28";
    upgrade->errorText = "bad signature";
    upgrade->upgradeLog = "line1\nline2";
    const auto up = encodeAndParse<telem::UpgradeStatusEvent>(upgrade);
    EXPECT_EQ(up.status(), telem::PKG_VERIFY_FAILED);
    EXPECT_EQ(up.requested_version(), "1.2.28");
    EXPECT_EQ(up.error(), "bad signature");
    EXPECT_EQ(up.upgrade_log(), "line1\nline2");

    auto upload = std::make_shared<abschema::FileUploadStatusEventData>();
    upload->requestId = "fetch-9";
    upload->path = "/var/log/syslog";
    const auto fu = encodeAndParse<telem::FileUploadStatusEvent>(upload);
    EXPECT_EQ(fu.status(), telem::SUCCESS);
    EXPECT_EQ(fu.request_id(), "fetch-9");
    EXPECT_EQ(fu.path(), "/var/log/syslog");
    EXPECT_TRUE(fu.error().empty());
}

// Each kind's text fields pass through the same repair. Every byte that cannot be decoded is
// replaced by the three-byte encoding of U+FFFD, and valid bytes stay in place.
TEST(TelemetryEncoder, InvalidUtf8FromTheHostIsRepairedSoTheMessageParses) {
    const std::string bad = std::string("/tmp/caf") + "\xC3" + "-\xFF\xFE" + ".txt";
    // The lone lead byte before '-' becomes one replacement, and \xFF and \xFE each become their
    // own.
    const std::string repaired = "/tmp/caf\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD.txt";

    struct Case {
        const char* name;
        std::function<RecordPtr()> make;
        std::function<std::string(const RecordPtr&)> encodedText;
    };
    const std::vector<Case> cases = {
        {"process argument",
         [&] {
             auto r = execRecord();
             r->args = {"cat", bad};
             return RecordPtr(r);
         },
         [](const RecordPtr& r) { return encodeAndParse<telem::ProcessEvent>(r).args(1); }},
        {"process executable",
         [&] {
             auto r = execRecord();
             r->target.exePath = bad;
             return RecordPtr(r);
         },
         [](const RecordPtr& r) {
             return encodeAndParse<telem::ProcessEvent>(r).target().executable().path();
         }},
        {"file path",
         [&] {
             auto holder = std::make_shared<abschema::FileEventData>();
             auto file = std::make_shared<abschema::FileEventData>();
             file->path = bad;
             holder->batch = {file};
             return RecordPtr(holder);
         },
         [](const RecordPtr& r) {
             return encodeAndParse<telem::FileModEvent>(r).batch(0).filepath();
         }},
        {"auth user name",
         [&] {
             auto r = std::make_shared<abschema::AuthEventData>();
             r->username = bad;
             return RecordPtr(r);
         },
         [](const RecordPtr& r) { return encodeAndParse<telem::AuthEvent>(r).username(); }},
        {"mount point",
         [&] {
             auto r = std::make_shared<abschema::VolumeEventData>();
             r->mntTo = bad;
             return RecordPtr(r);
         },
         [](const RecordPtr& r) { return encodeAndParse<telem::VolumeActivityEvent>(r).mntto(); }},
        {"dns name",
         [&] {
             auto r = std::make_shared<abschema::NetflowReportData>();
             auto flow = std::make_shared<abschema::NetflowData>();
             flow->dnsName = bad;
             r->flows.push_back(flow);
             return RecordPtr(r);
         },
         [](const RecordPtr& r) {
             return encodeAndParse<telem::NetflowReport>(r).flows(0).dns_name();
         }},
        {"updater log",
         [&] {
             auto r = std::make_shared<abschema::UpgradeStatusEventData>();
             r->upgradeLog = bad;
             return RecordPtr(r);
         },
         [](const RecordPtr& r) {
             return encodeAndParse<telem::UpgradeStatusEvent>(r).upgrade_log();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record is built per case, so each row checks one text field on its own.
        EXPECT_EQ(c.encodedText(c.make()), repaired);
    }
}

// Passing a null meta must do nothing rather than fail. With a real meta, tags are added as texts
// in the order given.
TEST(TelemetryEncoder, TechniquesToANullMetaAreIgnored) {
    TelemetryEncoder::addMitreTechniques({1611}, nullptr);
    telem::EventMeta meta;
    TelemetryEncoder::addMitreTechniques({1090, 0x10456}, &meta);
    ASSERT_EQ(meta.mitre_techniques_size(), 2);
    EXPECT_EQ(meta.mitre_techniques(0), "T1090");
    EXPECT_EQ(meta.mitre_techniques(1), "T1110.001");
}

}  // namespace

// Texts are checked a word at a time with the last word overlapping: a byte outside ASCII must be
// seen wherever it stands, in texts shorter than, equal to and longer than a word.
TEST(WireText, AsciiCheckSeesAByteOutsideAsciiAtEveryPositionAndLength) {
    // Lengths 0 to 25 run past several word sizes, so short texts, exact multiples and overlapping
    // last-word reads are all checked. Each position gets three different bytes outside ASCII.
    for (std::size_t length = 0; length <= 25; ++length) {
        const std::string plain(length, 'a');
        EXPECT_TRUE(Wire::isAscii(plain)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            for (const char high : {'\x80', '\xC3', '\xFF'}) {
                std::string text = plain;
                text[at] = high;
                EXPECT_FALSE(Wire::isAscii(text)) << length << " " << at;
            }
        }
    }
    // Only the text's own bytes count, not what follows it in memory.
    const std::string longer = std::string(11, 'a') + "\xC3";
    // The views end before the trailing \xC3, so a read past the view's end would report it. Each
    // view must still be seen as ASCII.
    EXPECT_TRUE(Wire::isAscii(std::string_view(longer).substr(0, 11)));
    EXPECT_TRUE(Wire::isAscii(std::string_view(longer).substr(0, 5)));
    EXPECT_TRUE(Wire::isAscii(std::string_view(longer).substr(6, 5)))
        << "a short text followed by a byte outside ASCII";
}
