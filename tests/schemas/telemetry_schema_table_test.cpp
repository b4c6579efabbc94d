// The telemetry schema written down by hand and compared with the compiled descriptors. Most of
// these messages are never built by the agent, yet the service reads every one of them with its
// own copy of the schema: a renumbered, retyped or relabelled field would pass every encoder test,
// since encoder and test alike take their numbers from the generated code. These tables are
// written from the documented field tables, not from the schema file.
#include "telemetry/telemetry.pb.h"
#include "tests/schemas/schema_table.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SchemaTable {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using P = Presence;

// Compares every message and enum of the compiled telemetry file with hand-written tables, using
// the SchemaTable helpers. Message tables give each field's number, name, kind, referenced type
// and presence, and enum tables give each value's name and number. telemetryFile reaches the file
// through EventMeta's generated descriptor, so each lookup runs on the descriptors linked into the
// test binary. The first groups of tests check each type's contents. The last two check the file
// as a whole: which top-level and nested types it declares and in what order, the list of full
// names the tables cover, and the lack of any options beyond one named field. The tests share no
// state.
const FileDescriptor& telemetryFile() { return *telem::EventMeta::descriptor()->file(); }

// Envelope, common records and the top-level enumerations.
TEST(TelemetrySchemaTable, EnvelopeAndCommonRecordsMatchTheirTables) {
    // The field list is empty, so this table claims no fields for AgentMessages. The final test
    // shows that its one nested declaration is the enum Type.
    SchemaTable::expectMessage({"telem.AgentMessages", {}});
    SchemaTable::expectMessage({"telem.AgentBundleHeader",
                                {
                                    {1, "telemetry_count", kUint32},
                                    {2, "seqnum", kUint64},
                                    {3, "next_frame_checksum", kUint32},
                                }});
    // Entries read {number, name, kind, referenced type, presence}. The referenced type is a full
    // dotted name for enum and message kinds and empty for scalars. In mitre_techniques the ""
    // only fills that slot so that P::Repeated can reach the presence slot. Number 7 is neither
    // listed nor given as reserved.
    SchemaTable::expectMessage({"telem.EventMeta",
                                {
                                    {1, "unix_timestamp_nsec", kUint64},
                                    {2, "name", kString},
                                    {3, "event_type", kUint32},
                                    {4, "event_source_seqnum", kUint32},
                                    {5, "platform", kEnum, "telem.EndpointPlatform"},
                                    {6, "endpoint_version", kString},
                                    {8, "mitre_techniques", kString, "", P::Repeated},
                                }});
    // The three fields are numbered 1 to 3 with no gap. A renumbering on either side shows up here
    // even though generated encoders would still agree with each other.
    SchemaTable::expectMessage({"telem.RequestConfig",
                                {
                                    {1, "channel", kUint32},
                                    {2, "hash", kString},
                                    {3, "request_id", kString},
                                }});
    // The referenced names pin which message each field holds. A field moved to another message
    // with the same shape would still differ by its full name.
    SchemaTable::expectMessage({"telem.Common",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "process", kMessage, "telem.Process"},
                                }});

    // telem.AgentMessages.Type, the record kinds, is held by RecordKindNumbersAreFixed.
    SchemaTable::expectEnum(
        {"telem.EndpointPlatform", {{"EPNONE", 0}, {"WINDOWS", 1}, {"MAC", 2}, {"LINUX", 3}}});
    // Every value after NONE is a distinct power of two, so the values work as bits.
    // ProcessEvent.event_flags is a plain uint32, not this enum, so a combination such as
    // FORK|EXEC = 1|2 = 3 fits in it even though 3 is no enum value.
    SchemaTable::expectEnum({"telem.ProcessEventFlags",
                             {
                                 {"NONE", 0},
                                 {"FORK", 1},
                                 {"EXEC", 2},
                                 {"EXIT", 4},
                                 {"CREATE", 8},
                                 {"EXECV", 16},
                                 {"EXECVE", 32},
                                 {"EXECVEAT", 64},
                                 {"PTRACE", 128},
                             }});
    // The values run from UNSPECIFIED at 0 to WAITABLE_TIMER at 6 with no gap.
    // KernelContext.kernel_object_type refers to this top-level enum by its full name.
    SchemaTable::expectEnum({"telem.KernelObjectType",
                             {
                                 {"KERNEL_OBJECT_TYPE_UNSPECIFIED", 0},
                                 {"KERNEL_OBJECT_TYPE_EVENT", 1},
                                 {"KERNEL_OBJECT_TYPE_JOB", 2},
                                 {"KERNEL_OBJECT_TYPE_MUTEX", 3},
                                 {"KERNEL_OBJECT_TYPE_SECTION", 4},
                                 {"KERNEL_OBJECT_TYPE_SEMAPHORE", 5},
                                 {"KERNEL_OBJECT_TYPE_WAITABLE_TIMER", 6},
                             }});
    // The numbers jump in blocks: 0 to 2, then 10, then 30 to 32, then 50 to 62. Each entry
    // therefore states its number, and no value can be inferred from its position. Three status
    // events refer to this one enum, so a change here reaches all of them.
    SchemaTable::expectEnum({"telem.EventStatus",
                             {
                                 {"SUCCESS", 0},
                                 {"PENDING", 1},
                                 {"FAILED", 2},
                                 {"ISO_UNSUPPORTED_OPTION", 10},
                                 {"PKG_DOWNLOAD_FAILED", 30},
                                 {"PKG_VERIFY_FAILED", 31},
                                 {"PKG_INSTALL_FAILED", 32},
                                 {"FILEUP_CHECKSUM_MISMATCH", 50},
                                 {"FILEUP_DELETED", 51},
                                 {"FILEUP_NOT_FOUND", 52},
                                 {"FILEUP_PERMISSION_DENIED", 53},
                                 {"FILEUP_INVALID_FILE", 54},
                                 {"FILEUP_READ_ERROR", 55},
                                 {"FILEUP_TOO_LARGE", 56},
                                 {"FILEUP_ALREADY_UPLOADED", 57},
                                 {"FILEUP_UPLOAD_ERROR", 58},
                                 {"FILEUP_NOT_ABSOLUTE_PATH", 59},
                                 {"FILEUP_JSON_PARSING_ERROR", 60},
                                 {"FILEUP_HASH_DOES_NOT_MATCH", 61},
                                 {"FILEUP_REQ_HASH_UNSUPPORTED", 62},
                             }});
    // Only ConsoleEvent.shell refers to this enum, and it does so with explicit presence. An unset
    // shell can therefore be told apart from CONSOLE_CMD at 0.
    SchemaTable::expectEnum(
        {"telem.ConsoleShell",
         {{"CONSOLE_CMD", 0}, {"CONSOLE_POWERSHELL", 1}, {"CONSOLE_OSQUERY", 2}}});
}

TEST(TelemetrySchemaTable, ProcessAndFileRecordsMatchTheirTables) {
    // All seven fields are numbered 1 to 7 in the order listed. Six are bools and two of those are
    // company or identifier strings, each kept at its own kind.
    SchemaTable::expectMessage({"telem.CodeSignInfo",
                                {
                                    {1, "is_signed", kBool},
                                    {2, "identifier", kString},
                                    {3, "company", kString},
                                    {4, "is_os_vendor_signed", kBool},
                                    {5, "is_vellacourts_signed", kBool},
                                    {6, "is_valid_signature", kBool},
                                    {7, "in_ms_security_catalog", kBool},
                                }});
    // string and bytes share one wire type, so a retype between kString and kBytes would still
    // decode. The service's copy of the schema would then read the content differently. Only a
    // table such as this one catches that change.
    SchemaTable::expectMessage({"telem.UniqueFileId",
                                {
                                    {1, "device_id", kUint64},
                                    {2, "inode", kUint64},
                                    {3, "volume_guid", kBytes},
                                    {4, "file_guid", kBytes},
                                }});
    // The file identity appears twice: as the fileuid message at 1 and as the scalar device at 9
    // and inode at 10. device is a uint32 here while UniqueFileId.device_id is a uint64, so each
    // width is checked in its own table.
    SchemaTable::expectMessage({"telem.FileInfo",
                                {
                                    {1, "fileuid", kMessage, "telem.UniqueFileId"},
                                    {2, "path", kString},
                                    {3, "is_path_truncated", kBool},
                                    {4, "filesize", kUint64},
                                    {5, "mode_flags", kInt32},
                                    {6, "userid", kUint32},
                                    {7, "username", kString},
                                    {8, "groupid", kUint32},
                                    {9, "device", kUint32},
                                    {10, "inode", kUint64},
                                    {11, "hashes", kMessage, "telem.FileHashes"},
                                    {12, "mod_time", kUint64},
                                    {13, "access_time", kUint64},
                                    {14, "create_time", kUint64},
                                    {15, "status_change_time", kUint64},
                                    {16, "sign_info", kMessage, "telem.CodeSignInfo"},
                                    {17, "xattrs", kMessage, "telem.FileXattr", P::Repeated},
                                    {18, "posix_capabilities", kUint32},
                                }});
    // One field only: sha256 at number 1, held as a string rather than bytes.
    SchemaTable::expectMessage({"telem.FileHashes", {{1, "sha256", kString}}});
    // The numeric ids and the string identity fields sit side by side at 1 to 7. euid and egid
    // come last, after the string fields.
    SchemaTable::expectMessage({"telem.UserInfo",
                                {
                                    {1, "userid", kUint32},
                                    {2, "groupid", kUint32},
                                    {3, "sid", kString},
                                    {4, "username", kString},
                                    {5, "domain", kString},
                                    {6, "euid", kUint32},
                                    {7, "egid", kUint32},
                                }});
    // Number 4 is absent from the table and not reserved. args and env are repeated strings at 13
    // and 14. ProcessEvent declares its own args and env at 4 and 5, so the two numberings are
    // checked separately.
    SchemaTable::expectMessage({"telem.Process",
                                {
                                    {1, "uniquepid", kUint64},
                                    {2, "pid", kUint32},
                                    {3, "executable", kMessage, "telem.FileInfo"},
                                    {5, "tty", kMessage, "telem.FileInfo"},
                                    {6, "parent_uniquepid", kUint64},
                                    {7, "parent_pid", kUint32},
                                    {8, "creator_pid", kUint32},
                                    {9, "create_time", kUint64},
                                    {10, "user", kMessage, "telem.UserInfo"},
                                    {11, "sessionid", kUint32},
                                    {12, "cgroups", kString},
                                    {13, "args", kString, "", P::Repeated},
                                    {14, "env", kString, "", P::Repeated},
                                    {15, "contained_pid", kUint32},
                                    {16, "is_dep_enabled", kBool},
                                }});
    // fd_type names its nested enum with the parent in the path, as "telem.ProcessFd.FdType", the
    // same full name the enum's own table uses just below.
    SchemaTable::expectMessage({"telem.ProcessFd",
                                {
                                    {1, "fd", kUint32},
                                    {2, "fd_type", kEnum, "telem.ProcessFd.FdType"},
                                    {3, "path", kString},
                                    {4, "is_write_mode", kBool},
                                    {5, "is_append_mode", kBool},
                                }});
    // Names are compared exactly as they are spelled in this table, with 0 as the first value and
    // 6 as the last.
    SchemaTable::expectEnum({"telem.ProcessFd.FdType",
                             {
                                 {"Uknown", 0},
                                 {"File", 1},
                                 {"Pipe", 2},
                                 {"Tty", 3},
                                 {"DevNull", 4},
                                 {"UnixSock", 5},
                                 {"Other", 6},
                             }});
    // Numbers 14, 21 and 22 are absent and not reserved. tty here is a uint32 while Process.tty is
    // a FileInfo message, so the same field name carries a different kind in each table.
    // ancestor_chain is a repeated uint64, while process_chain is a single uint64.
    SchemaTable::expectMessage({"telem.ProcessEvent",
                                {
                                    {1, "event_flags", kUint32},
                                    {2, "target", kMessage, "telem.Process"},
                                    {3, "parent", kMessage, "telem.Process"},
                                    {4, "args", kString, "", P::Repeated},
                                    {5, "env", kString, "", P::Repeated},
                                    {6, "is_blocked", kBool},
                                    {7, "block_rule_id", kString},
                                    {8, "parent_pid_is_reused", kBool},
                                    {9, "is_existing_process_already_running", kBool},
                                    {10, "exit_code", kInt32},
                                    {11, "is_protected_process", kBool},
                                    {12, "is_wow64_process", kBool},
                                    {13, "is_wsl_process", kBool},
                                    {15, "is_system", kBool},
                                    {16, "is_admin", kBool},
                                    {17, "is_elevated", kBool},
                                    {18, "is_console_process", kBool},
                                    {19, "app_container_num", kUint32},
                                    {20, "integrity_level", kUint32},
                                    {23, "ancestor_chain", kUint64, "", P::Repeated},
                                    {24, "exit_num_children_observed", kUint64},
                                    {25, "exit_child_uniquepids", kUint64, "", P::Repeated},
                                    {26, "container", kMessage, "telem.ContainerInfo"},
                                    {27, "meta", kMessage, "telem.EventMeta"},
                                    {28, "cwd", kString},
                                    {29, "has_tty", kBool},
                                    {30, "tty", kUint32},
                                    {31, "fds", kMessage, "telem.ProcessFd", P::Repeated},
                                    {32, "process_chain", kUint64},
                                }});
    // batch at 10 is a repeated FileModEvent inside FileModEvent, so the message refers to itself.
    // errnumber is the one signed 64-bit field. permissions and create_mode_flags are int32.
    SchemaTable::expectMessage({"telem.FileModEvent",
                                {
                                    {1, "event_type", kEnum, "telem.FileModEvent.FileModEventType"},
                                    {2, "unix_timestamp_nsec", kUint64},
                                    {3, "fileuid", kMessage, "telem.UniqueFileId"},
                                    {4, "filepath", kString},
                                    {5, "process", kMessage, "telem.Process"},
                                    {6, "create_mode_flags", kInt32},
                                    {7, "attr", kString},
                                    {8, "rename_dest_path", kString},
                                    {9, "meta", kMessage, "telem.EventMeta"},
                                    {10, "batch", kMessage, "telem.FileModEvent", P::Repeated},
                                    {11, "permissions", kInt32},
                                    {12, "chown_usergroup", kMessage, "telem.UserInfo"},
                                    {13, "errnumber", kInt64},
                                    {14, "filehash", kMessage, "telem.FileHashes"},
                                }});
    // The nineteen values run from NONE at 0 to OPEN_FOR_READ at 18 with no gap. The table sets
    // them four to a line, reading left to right.
    SchemaTable::expectEnum(
        {"telem.FileModEvent.FileModEventType",
         {
             {"NONE", 0},        {"CREATE", 1},     {"WRITE", 2},          {"UNLINK", 3},
             {"TRUNCATE", 4},    {"DELEXTATTR", 5}, {"RENAME", 6},         {"SETXATTR", 7},
             {"DELEONCLOSE", 8}, {"LINK", 9},       {"BASICINF", 10},      {"ALLOCINF", 11},
             {"EOFINF", 12},     {"VDLINF", 13},    {"SHORTNAMEINF", 14},  {"OPEN_FOR_WRITE", 15},
             {"CHMOD", 16},      {"CHOWN", 17},     {"OPEN_FOR_READ", 18},
         }});
}

// These records fix the declaration order of their fields: the order of the tables.
TEST(TelemetrySchemaTable, NetworkLoginAndHostActivityRecordsMatchTheirTables) {
    // From here on, each table also passes an empty reserved list and true. These are the records
    // whose field order, as the comment above says, follows the table. laddr and raddr are bytes
    // at 5 and 6, while laddr_str and raddr_str are strings at 19 and 20.
    SchemaTable::expectMessage({"telem.Netflow",
                                {
                                    {1, "flowid", kUint64},
                                    {2, "protocol", kUint32},
                                    {3, "lport", kUint32},
                                    {4, "rport", kUint32},
                                    {5, "laddr", kBytes},
                                    {6, "raddr", kBytes},
                                    {7, "bytes_rx", kUint64},
                                    {8, "bytes_tx", kUint64},
                                    {9, "process", kMessage, "telem.Process"},
                                    {10, "is_remote_initiated", kBool},
                                    {11, "url", kString},
                                    {12, "dns_name", kString},
                                    {13, "is_netflow_start", kBool},
                                    {14, "is_netflow_end", kBool},
                                    {15, "create_time", kUint64},
                                    {16, "end_time", kUint64},
                                    {17, "packets_rx", kUint64},
                                    {18, "packets_tx", kUint64},
                                    {19, "laddr_str", kString},
                                    {20, "raddr_str", kString},
                                    {21, "ip_version", kInt32},
                                    {22, "is_raw_socket", kBool},
                                    {23, "num_coalesced", kUint32},
                                },
                                {},
                                true});
    // flows is a repeated Netflow at 1 and meta comes second. The meta number differs here from
    // the records that put meta first.
    SchemaTable::expectMessage({"telem.NetflowReport",
                                {
                                    {1, "flows", kMessage, "telem.Netflow", P::Repeated},
                                    {2, "meta", kMessage, "telem.EventMeta"},
                                },
                                {},
                                true});
    // userid has implicit presence because no P::Optional is given, so a zero userid is not
    // encoded and reads back the same as unset. has_userid at 9 is a separate bool field next to
    // it.
    SchemaTable::expectMessage({"telem.AuthEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "process", kMessage, "telem.Process"},
                                    {3, "success", kBool},
                                    {4, "username", kString},
                                    {5, "hostname", kString},
                                    {6, "address", kBytes},
                                    {7, "terminal", kString},
                                    {8, "program", kString},
                                    {9, "has_userid", kBool},
                                    {10, "userid", kUint32},
                                    {11, "action", kEnum, "telem.AuthEvent.Action"},
                                },
                                {},
                                true});
    // Ten values, UNCLASSIFIED at 0 through USER_MANAGEMENT at 9, with no gap.
    SchemaTable::expectEnum({"telem.AuthEvent.Action",
                             {
                                 {"UNCLASSIFIED", 0},
                                 {"LOGON", 1},
                                 {"ACCOUNT", 2},
                                 {"PRIVILEGE", 3},
                                 {"POLICY", 4},
                                 {"SYSTEM", 5},
                                 {"LOG", 6},
                                 {"LOGOFF", 7},
                                 {"FAILURE", 8},
                                 {"USER_MANAGEMENT", 9},
                             }});
    // action and actions_taken share the nested RequestType enum: action is singular and
    // actions_taken is repeated. actions at 6 is a plain string, a separate kind under a similar
    // name.
    SchemaTable::expectMessage(
        {"telem.PTraceEvent",
         {
             {1, "meta", kMessage, "telem.EventMeta"},
             {2, "actor", kMessage, "telem.Process"},
             {3, "target", kMessage, "telem.Process"},
             {4, "action", kEnum, "telem.PTraceEvent.RequestType"},
             {5, "actions_taken", kEnum, "telem.PTraceEvent.RequestType", P::Repeated},
             {6, "actions", kString},
         },
         {},
         true});
    // The numbers are not contiguous: 2, 3, 6, 7 and the other gaps hold no names. Each value must
    // match both its name and its number.
    SchemaTable::expectEnum({"telem.PTraceEvent.RequestType",
                             {
                                 {"Unknown", 0},
                                 {"TraceMe", 1},
                                 {"PokeText", 4},
                                 {"PokeData", 5},
                                 {"Kill", 8},
                                 {"Attach", 11},
                                 {"SetRegs", 13},
                                 {"AttachOld", 16},
                                 {"Seize", 20},
                                 {"SetThreadArea", 26},
                             }});
    // sniff_type has implicit presence and its zero value is RawSocket. A RawSocket report is
    // therefore not encoded on the wire and decodes the same as an unset field.
    SchemaTable::expectMessage({"telem.NetSniffEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "actor", kMessage, "telem.Process"},
                                    {3, "sniff_type", kEnum, "telem.NetSniffEvent.SniffType"},
                                },
                                {},
                                true});
    SchemaTable::expectEnum({"telem.NetSniffEvent.SniffType",
                             {{"RawSocket", 0}, {"SockFilter", 1}, {"SockBpfFilter", 2}}});
    // 3 to 5 are a plain gap, not reserved numbers.
    SchemaTable::expectMessage({"telem.VolumeActivityEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "process", kMessage, "telem.Process"},
                                    {6, "mntfrom", kString},
                                    {7, "mntto", kString},
                                    {8, "size", kInt64},
                                    {9, "is_unmount", kBool},
                                    {10, "is_remount", kBool},
                                    {11, "fstypename", kString},
                                    {12, "flags", kInt32},
                                    {13, "error_code", kInt64},
                                },
                                {},
                                true});
}

TEST(TelemetrySchemaTable, AgentStatusAndDiagnosticsRecordsMatchTheirTables) {
    // requested_mode has implicit presence and IsolationMode puts ISOLATE at 0. An unset mode
    // therefore reads back as ISOLATE. status uses the top-level EventStatus rather than a nested
    // enum.
    SchemaTable::expectMessage(
        {"telem.IsolationStatusEvent",
         {
             {1, "meta", kMessage, "telem.EventMeta"},
             {2, "requested_mode", kEnum, "telem.IsolationStatusEvent.IsolationMode"},
             {3, "request_id", kString},
             {4, "error", kString},
             {5, "status", kEnum, "telem.EventStatus"},
         },
         {},
         true});
    SchemaTable::expectEnum(
        {"telem.IsolationStatusEvent.IsolationMode", {{"ISOLATE", 0}, {"DEISOLATE", 1}}});
    // meta at 1 and status at 2 match FileUploadStatusEvent, but from 3 on the two tables diverge.
    // requested_version, error and upgrade_log take 3 to 5 here.
    SchemaTable::expectMessage({"telem.UpgradeStatusEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "status", kEnum, "telem.EventStatus"},
                                    {3, "requested_version", kString},
                                    {4, "error", kString},
                                    {5, "upgrade_log", kString},
                                },
                                {},
                                true});
    // Here request_id, path and error take 3 to 5. error sits at 5, whereas in UpgradeStatusEvent
    // it sits at 4.
    SchemaTable::expectMessage({"telem.FileUploadStatusEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "status", kEnum, "telem.EventStatus"},
                                    {3, "request_id", kString},
                                    {4, "path", kString},
                                    {5, "error", kString},
                                },
                                {},
                                true});
    // timestamp is a signed int64 and level a nested enum. The record carries no meta and appears
    // only inside LogMessage.logs.
    SchemaTable::expectMessage({"telem.SingleLogMessage",
                                {
                                    {1, "log_message", kString},
                                    {2, "timestamp", kInt64},
                                    {3, "level", kEnum, "telem.SingleLogMessage.Level"},
                                    {4, "module", kString},
                                },
                                {},
                                true});
    // LLNONE takes 0, and the levels run from LL_FATAL at 1 to LL_TRACE at 6.
    SchemaTable::expectEnum({"telem.SingleLogMessage.Level",
                             {
                                 {"LLNONE", 0},
                                 {"LL_FATAL", 1},
                                 {"LL_ERROR", 2},
                                 {"LL_WARN", 3},
                                 {"LL_INFO", 4},
                                 {"LL_DEBUG", 5},
                                 {"LL_TRACE", 6},
                             }});
    // meta comes first, then logs as a repeated SingleLogMessage at 2.
    SchemaTable::expectMessage({"telem.LogMessage",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "logs", kMessage, "telem.SingleLogMessage", P::Repeated},
                                },
                                {},
                                true});
    // shutdown_timestamp is a signed int64. Every counter from 3 to 11 is a uint64, so a counter
    // retyped to a signed or 32-bit kind fails this table.
    SchemaTable::expectMessage({"telem.AgentStatsEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "shutdown_timestamp", kInt64},
                                    {3, "num_events_received", kUint64},
                                    {4, "num_events_dropped", kUint64},
                                    {5, "num_websock_connections_made", kUint64},
                                    {6, "num_bundles_deleted_before_send", kUint64},
                                    {7, "num_bundles_failed_ack", kUint64},
                                    {8, "num_bundles_sent", kUint64},
                                    {9, "num_file_upload_requests", kUint64},
                                    {10, "num_file_upload_success", kUint64},
                                    {11, "uptime_sec", kUint64},
                                },
                                {},
                                true});
}

// The only fields of the file with explicit presence are those of the console messages.
TEST(TelemetrySchemaTable, ConsoleAndShellRecordsMatchTheirTables) {
    // All three fields have implicit presence. A close of false or an id of 0 is not encoded and
    // cannot be told apart from an absent field.
    SchemaTable::expectMessage({"telem.ShellOutput",
                                {
                                    {1, "id", kUint32},
                                    {2, "data", kBytes},
                                    {3, "close", kBool},
                                },
                                {},
                                true});
    // The five fields marked P::Optional keep explicit presence. A stub_pid of 0 or a type of DATA
    // at 0 is therefore encoded and distinct from unset. response_line jumps to 30, and 6 to 29
    // are neither used nor reserved.
    SchemaTable::expectMessage({"telem.ConsoleEvent",
                                {
                                    {1, "id", kMessage, "telem.ConsoleEvent.Id", P::Optional},
                                    {2, "stub_pid", kUint32, "", P::Optional},
                                    {3, "timestamp", kInt64, "", P::Optional},
                                    {4, "shell", kEnum, "telem.ConsoleShell", P::Optional},
                                    {5, "type", kEnum, "telem.ConsoleEvent.EventType", P::Optional},
                                    {30, "response_line", kString, "", P::Repeated},
                                },
                                {},
                                true});
    // The numbers start at 2: no field 1 is listed and the reserved list is empty. Both fields are
    // explicitly present.
    SchemaTable::expectMessage({"telem.ConsoleEvent.Id",
                                {
                                    {2, "console_id", kString, "", P::Optional},
                                    {3, "event_time_id", kUint64, "", P::Optional},
                                },
                                {},
                                true});
    // DATA takes 0, which ConsoleEvent.type can still distinguish from absence because that field
    // is optional.
    SchemaTable::expectEnum(
        {"telem.ConsoleEvent.EventType", {{"DATA", 0}, {"COMMAND", 1}, {"NOTIFICATION", 2}}});
}

TEST(TelemetrySchemaTable, DirectoryRegistryAndQueryRecordsMatchTheirTables) {
    // meta comes last here, at 5, unlike most event records, where it takes 1.
    SchemaTable::expectMessage({"telem.DirEnumEvent",
                                {
                                    {1, "process", kMessage, "telem.Process"},
                                    {2, "tid", kUint32},
                                    {3, "dirname", kString},
                                    {4, "filename", kString},
                                    {5, "meta", kMessage, "telem.EventMeta"},
                                }});
    // event_type, flags and value_type use three different kinds: a nested enum, another nested
    // enum and a plain uint32. value_data is bytes, with a truncation flag and the original size
    // after it.
    SchemaTable::expectMessage({"telem.RegEvent",
                                {
                                    {1, "event_type", kEnum, "telem.RegEvent.RegEventType"},
                                    {2, "process", kMessage, "telem.Process"},
                                    {3, "meta", kMessage, "telem.EventMeta"},
                                    {4, "flags", kEnum, "telem.RegEvent.RegEventFlags"},
                                    {5, "key_name", kString},
                                    {6, "value_name", kString},
                                    {7, "target_key_name", kString},
                                    {8, "value_type", kUint32},
                                    {9, "value_data", kBytes},
                                    {10, "is_value_data_truncated", kBool},
                                    {11, "original_value_data_size", kUint32},
                                }});
    // Eleven values, NONE at 0 through REPLACEKEY at 10, with no gap.
    SchemaTable::expectEnum({"telem.RegEvent.RegEventType",
                             {
                                 {"NONE", 0},
                                 {"CREATEKEY", 1},
                                 {"DELETEKEY", 2},
                                 {"SETVALUEKEY", 3},
                                 {"DELETEVALUEKEY", 4},
                                 {"RENAMEKEY", 5},
                                 {"SETINFOKEY", 6},
                                 {"LOADKEY", 7},
                                 {"SETSECURITYKEY", 8},
                                 {"RESTOREKEY", 9},
                                 {"REPLACEKEY", 10},
                             }});
    SchemaTable::expectEnum(
        {"telem.RegEvent.RegEventFlags",
         {{"NOPROTECTION", 0}, {"PROTECTEDREADONLY", 1}, {"PROTECTEDREADWRITE", 2}}});
    // The table has a single field: values, a repeated string at 1.
    SchemaTable::expectMessage(
        {"telem.QueryDataValues", {{1, "values", kString, "", P::Repeated}}});
    // snapshot, added and removed at 3 to 5 are each repeated QueryDataValues, so one row type
    // serves three lists. column_names is a separate repeated string at 2.
    SchemaTable::expectMessage({"telem.QueryResult",
                                {
                                    {1, "id", kString},
                                    {2, "column_names", kString, "", P::Repeated},
                                    {3, "snapshot", kMessage, "telem.QueryDataValues", P::Repeated},
                                    {4, "added", kMessage, "telem.QueryDataValues", P::Repeated},
                                    {5, "removed", kMessage, "telem.QueryDataValues", P::Repeated},
                                    {6, "errmsg", kString},
                                    {7, "is_ondemand_response", kBool},
                                    {8, "pack_version", kString},
                                }});
    SchemaTable::expectMessage({"telem.OsqueryResults",
                                {
                                    {1, "results", kMessage, "telem.QueryResult", P::Repeated},
                                    {2, "meta", kMessage, "telem.EventMeta"},
                                }});
}

// Reserved numbers are single entries, never ranges; Register and InjectedThread are declared
// out of number order.
TEST(TelemetrySchemaTable, ExecutionTraceAndDetectionRecordsMatchTheirTables) {
    // etw_event refers to the nested Event message by its full name, and meta comes second.
    SchemaTable::expectMessage({"telem.EtwEvent",
                                {
                                    {1, "etw_event", kMessage, "telem.EtwEvent.Event"},
                                    {2, "meta", kMessage, "telem.EventMeta"},
                                },
                                {},
                                true});
    // The reserved list holds {first, last} pairs. 3 and 15 are reserved one number each, while 17
    // to 19 are simply unused. event_data points at a type nested two levels deep, written with
    // both parents in its name.
    SchemaTable::expectMessage(
        {"telem.EtwEvent.Event",
         {
             {1, "provider_guid", kString},
             {2, "event_id", kUint32},
             {4, "tid", kUint32},
             {5, "timestamp", kInt64},
             {6, "provider_name", kString},
             {7, "ver", kInt32},
             {8, "chan", kInt32},
             {9, "level", kInt32},
             {10, "opcode", kInt32},
             {11, "task", kInt32},
             {12, "keyword", kUint64},
             {13, "chan_name", kString},
             {14, "event_msg", kString},
             {16, "process", kMessage, "telem.Process"},
             {20, "event_data", kMessage, "telem.EtwEvent.Event.EventData", P::Repeated},
             {21, "user_sid", kString},
         },
         {{3, 3}, {15, 15}},
         true});
    SchemaTable::expectMessage({"telem.EtwEvent.Event.EventData",
                                {
                                    {1, "name", kString},
                                    {2, "data", kString},
                                },
                                {},
                                true});
    // All four fields are scalars. event_data here is a plain string, unlike
    // EtwEvent.Event.event_data.
    SchemaTable::expectMessage({"telem.SingleWindowsTrace",
                                {
                                    {1, "event_guid", kString},
                                    {2, "event_id", kUint32},
                                    {3, "event_data", kString},
                                    {4, "timestamp", kInt64},
                                },
                                {},
                                true});
    // batch_events is a repeated SingleWindowsTrace at 2, after meta at 1.
    SchemaTable::expectMessage(
        {"telem.WindowsTrace",
         {
             {1, "meta", kMessage, "telem.EventMeta"},
             {2, "batch_events", kMessage, "telem.SingleWindowsTrace", P::Repeated},
         },
         {},
         true});

    // Fields 5 to 9 each point at a separate top-level context message, so the tables for those
    // messages follow in this test.
    SchemaTable::expectMessage(
        {"telem.AgentDetection",
         {
             {1, "meta", kMessage, "telem.EventMeta"},
             {2, "acting_process", kMessage, "telem.Process"},
             {3, "detection_type", kEnum, "telem.AgentDetection.DetectionType"},
             {4, "summary", kString},
             {5, "kernel", kMessage, "telem.KernelContext"},
             {6, "execution", kMessage, "telem.ExecutionContext"},
             {7, "registry", kMessage, "telem.RegistryContext"},
             {8, "file_system", kMessage, "telem.FileSystemContext"},
             {9, "reporting_cap", kMessage, "telem.ReportingCapLimit"},
         },
         {},
         true});
    // Every name in the enum below starts with this string, so a change to the shared text would
    // make every entry mismatch at once. Only the suffixes differ between entries.
    const std::string prefix = "AGENT_DETECTION_TYPE_DETECTION_";
    // The numbers come in blocks: 0 to 3, 20 to 29, 40 to 43, 60 to 62, 80 to 82, then 100 alone.
    // Values between the blocks hold no names.
    SchemaTable::expectEnum({"telem.AgentDetection.DetectionType",
                             {
                                 {prefix + "UNSPECIFIED", 0},
                                 {prefix + "KEY_LOGGER", 1},
                                 {prefix + "RANSOMWARE_LIKE_BEHAVIOR", 2},
                                 {prefix + "EXECUTABLE_ENTROPY", 3},
                                 {prefix + "EXECUTION_OF_MODIFIED_CODE", 20},
                                 {prefix + "EXECUTABLE_PAGE_PROTECTION_CHANGE", 21},
                                 {prefix + "SELF_MODIFYING_CODE", 22},
                                 {prefix + "WRITE_TO_EXECUTABLE_CODE", 23},
                                 {prefix + "THREAD_HIJACKING", 24},
                                 {prefix + "RAW_SYSCALL_IN_ALLOCD_EXEC_MEM", 25},
                                 {prefix + "NON_SYSTEM_APC_DELIVERED", 26},
                                 {prefix + "PROCESS_OPENED_INTRUSIVE", 27},
                                 {prefix + "PROCESS_OPENED_NON_INTRUSIVE", 28},
                                 {prefix + "PACKET_CAPTURE", 29},
                                 {prefix + "OVERWRITE_OF_IMAGE_BACKED_CODE", 40},
                                 {prefix + "OVERWRITE_OF_IMAGE_BACKED_RODATA", 41},
                                 {prefix + "MITIGATION_DISABLED", 42},
                                 {prefix + "LEAKED_WRITABLE_EXECUTABLE_MEMORY", 43},
                                 {prefix + "NAMED_KERNEL_OBJECT_CREATED", 60},
                                 {prefix + "INVALID_DRIVER_SIGNATURE", 61},
                                 {prefix + "KNOWN_BAD_DRIVER", 62},
                                 {prefix + "MASTER_BOOT_RECORD_MODIFIED", 80},
                                 {prefix + "VOLUME_BOOT_RECORD_MODIFIED", 81},
                                 {prefix + "ATTEMPT_TO_MODIFY_PROTECTED_FILE", 82},
                                 {prefix + "ATTEMPT_TO_MODIFY_PROTECTED_REG_OBJ", 100},
                             }});
    // The message has one bool at 1. With implicit presence, false is not encoded.
    SchemaTable::expectMessage(
        {"telem.ReportingCapLimit", {{1, "is_reporting_cap_fulfilled", kBool}}, {}, true});
    // kernel_object_type refers to the top-level KernelObjectType, not a nested enum.
    SchemaTable::expectMessage({"telem.KernelContext",
                                {
                                    {1, "kernel_object_type", kEnum, "telem.KernelObjectType"},
                                    {2, "kernel_object_name", kString},
                                },
                                {},
                                true});
    // The table reuses RegEvent's two nested enums by full name but numbers its own fields 1 to 9.
    // In RegEvent the same names sit at 1 and 4 to 11, so each numbering is checked on its own.
    SchemaTable::expectMessage({"telem.RegistryContext",
                                {
                                    {1, "event_type", kEnum, "telem.RegEvent.RegEventType"},
                                    {2, "flags", kEnum, "telem.RegEvent.RegEventFlags"},
                                    {3, "key_name", kString},
                                    {4, "value_name", kString},
                                    {5, "target_key_name", kString},
                                    {6, "value_type", kUint32},
                                    {7, "value_data", kBytes},
                                    {8, "is_value_data_truncated", kBool},
                                    {9, "original_value_data_size", kUint32},
                                },
                                {},
                                true});
    // One field: impacted_file, a FileInfo at 1.
    SchemaTable::expectMessage(
        {"telem.FileSystemContext", {{1, "impacted_file", kMessage, "telem.FileInfo"}}, {}, true});
    // Thread ids are uint64 here, while page_protection and access_rights are uint32. memory is
    // raw bytes, and return_address is a message rather than a number.
    SchemaTable::expectMessage({"telem.ExecutionContext",
                                {
                                    {1, "acting_thread_id", kUint64},
                                    {2, "target_process", kMessage, "telem.Process"},
                                    {3, "target_thread_id", kUint64},
                                    {4, "cpu_context", kMessage, "telem.CPUContext"},
                                    {5, "target_address", kUint64},
                                    {6, "symbol", kString},
                                    {7, "memory", kBytes},
                                    {8, "return_address", kMessage, "telem.ReturnAddress"},
                                    {9, "stack_backtrace", kString},
                                    {10, "execution_offset", kUint64},
                                    {11, "page_protection", kUint32},
                                    {12, "access_rights", kUint32},
                                },
                                {},
                                true});
    // registers is a repeated nested Register, listed under its full name.
    SchemaTable::expectMessage(
        {"telem.CPUContext",
         {
             {1, "architecture", kString},
             {2, "registers", kMessage, "telem.CPUContext.Register", P::Repeated},
         },
         {},
         true});
    // The entries follow declaration order, so memory at 10 sits between 3 and 4. Number 5 is
    // absent and not reserved. value is a signed int64.
    SchemaTable::expectMessage({"telem.CPUContext.Register",
                                {
                                    {1, "name", kString},
                                    {2, "value", kInt64},
                                    {3, "dereference", kString},
                                    {10, "memory", kBytes},
                                    {4, "file_id", kMessage, "telem.UniqueFileId"},
                                    {6, "file_base", kUint64},
                                    {7, "file_path", kString},
                                    {8, "symbol", kString},
                                    {9, "page_protection", kUint32},
                                },
                                {},
                                true});
    // file_id, file_base, file_path and symbol repeat Register's fields by name, but they are
    // numbered 2 to 5 here against 4, 6, 7 and 8 there.
    SchemaTable::expectMessage({"telem.ReturnAddress",
                                {
                                    {1, "address", kUint64},
                                    {2, "file_id", kMessage, "telem.UniqueFileId"},
                                    {3, "file_base", kUint64},
                                    {4, "file_path", kString},
                                    {5, "symbol", kString},
                                },
                                {},
                                true});
    // start_bytes at 7 is declared between 4 and 5, so the table lists it there to match
    // declaration order rather than number order.
    SchemaTable::expectMessage({"telem.InjectedThread",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "target_process", kMessage, "telem.Process"},
                                    {3, "injector_process", kMessage, "telem.Process"},
                                    {4, "start_address", kUint64},
                                    {7, "start_bytes", kBytes},
                                    {5, "cpu_context", kMessage, "telem.CPUContext"},
                                    {6, "thread_id", kUint64},
                                },
                                {},
                                true});

    // reporting_cap reuses ReportingCapLimit, the same message AgentDetection refers to at 9.
    SchemaTable::expectMessage(
        {"telem.APICallEvent",
         {
             {1, "meta", kMessage, "telem.EventMeta"},
             {2, "process", kMessage, "telem.Process"},
             {3, "thread_id", kUint64},
             {4, "function_called", kString},
             {5, "was_operation_successful", kBool},
             {6, "parameters", kMessage, "telem.APICallEvent.Parameter", P::Repeated},
             {7, "reporting_cap", kMessage, "telem.ReportingCapLimit"},
         },
         {},
         true});
    // value is a string and byte_value is bytes, so the two kinds sit as separate fields at 2 and
    // 3.
    SchemaTable::expectMessage({"telem.APICallEvent.Parameter",
                                {
                                    {1, "name", kString},
                                    {2, "value", kString},
                                    {3, "byte_value", kBytes},
                                },
                                {},
                                true});
    // hash and pehash both refer to FileHashes, so each carries a sha256 string. is_unload at 8 is
    // a bool.
    SchemaTable::expectMessage({"telem.SingleModuleLoad",
                                {
                                    {1, "hash", kMessage, "telem.FileHashes"},
                                    {2, "pehash", kMessage, "telem.FileHashes"},
                                    {3, "filename", kString},
                                    {4, "module_type", kEnum, "telem.SingleModuleLoad.ModuleType"},
                                    {5, "base_address", kUint64},
                                    {6, "module_size", kUint64},
                                    {7, "module_identifier", kString},
                                    {8, "is_unload", kBool},
                                },
                                {},
                                true});
    // Seven values, UNKNOWN at 0 through MMAP at 6, with no gap.
    SchemaTable::expectEnum({"telem.SingleModuleLoad.ModuleType",
                             {
                                 {"UNKNOWN", 0},
                                 {"DEPENDENT", 1},
                                 {"DYNAMIC", 2},
                                 {"PRELOADED", 3},
                                 {"DRIVER", 4},
                                 {"KEXT", 5},
                                 {"MMAP", 6},
                             }});
    // 3 to 6 are reserved as four one-number entries, leaving meta, process and module_load_events
    // at 7.
    SchemaTable::expectMessage(
        {"telem.ModuleLoadEvent",
         {
             {1, "meta", kMessage, "telem.EventMeta"},
             {2, "process", kMessage, "telem.Process"},
             {7, "module_load_events", kMessage, "telem.SingleModuleLoad", P::Repeated},
         },
         {{3, 3}, {4, 4}, {5, 5}, {6, 6}},
         true});
    // 9 is reserved, so sequence_number jumps to 10. scan_content is a repeated string and
    // binary_scan_content a repeated bytes field.
    SchemaTable::expectMessage({"telem.AMSIScanEvent",
                                {
                                    {1, "meta", kMessage, "telem.EventMeta"},
                                    {2, "process", kMessage, "telem.Process"},
                                    {3, "thread_id", kInt64},
                                    {4, "content_size", kInt64},
                                    {5, "scan_content", kString, "", P::Repeated},
                                    {6, "session", kInt64},
                                    {7, "content_name", kString},
                                    {8, "app_name", kString},
                                    {10, "sequence_number", kInt64},
                                    {11, "binary_scan_content", kBytes, "", P::Repeated},
                                },
                                {{9, 9}},
                                true});
}

// Collects each top-level message's short name, without the package, in declaration order. Nested
// types are not included, and a file with no messages yields an empty vector.
std::vector<std::string> topLevelMessages(const FileDescriptor& file) {
    std::vector<std::string> names;
    for (int i = 0; i < file.message_type_count(); ++i) {
        names.push_back(file.message_type(i)->name());
    }
    return names;
}

// Lists nested messages first and then nested enums, each group in its declaration order. For
// ConsoleEvent this yields {"Id", "EventType"} whatever the order the two are written in within
// the message.
std::vector<std::string> nestedDeclarations(const Descriptor& message) {
    std::vector<std::string> names;
    for (int i = 0; i < message.nested_type_count(); ++i) {
        names.push_back(message.nested_type(i)->name());
    }
    for (int i = 0; i < message.enum_type_count(); ++i) {
        names.push_back(message.enum_type(i)->name());
    }
    return names;
}

// The service's copy of the schema declares the same types in the same places and order; a type
// added to the file without a table above fails here.
// Beyond its tables the file declares nothing: the field option `deprecated` of
// CPUContext.Register.dereference is its only option, and its reserved numbers are held by the
// message tables.
TEST(TelemetrySchemaTable, FileHasNothingBeyondItsTables) {
    // The string is the field's full name, package and parent path included. Renaming the package,
    // CPUContext, Register or the field changes the name that must appear here.
    expectNothingBeyondTheTables(telemetryFile(), "telem.CPUContext.Register.dereference");
}

TEST(TelemetrySchemaTable, FileDeclaresExactlyTheTabledTypesInTheirOrder) {
    const FileDescriptor& file = telemetryFile();
    // This order is the file's declaration order and differs from the grouping of the tests above.
    // For example, ShellOutput sits between APICallEvent and SingleWindowsTrace.
    const std::vector<std::string> messages = {
        "AgentMessages",
        "AgentBundleHeader",
        "EventMeta",
        "RequestConfig",
        "CodeSignInfo",
        "UniqueFileId",
        "FileInfo",
        "FileHashes",
        "UserInfo",
        "Process",
        "ProcessFd",
        "ProcessEvent",
        "Netflow",
        "NetflowReport",
        "FileModEvent",
        "AuthEvent",
        "DirEnumEvent",
        "RegEvent",
        "QueryDataValues",
        "QueryResult",
        "OsqueryResults",
        "EtwEvent",
        "CPUContext",
        "InjectedThread",
        "AgentDetection",
        "ReportingCapLimit",
        "RegistryContext",
        "KernelContext",
        "FileSystemContext",
        "ReturnAddress",
        "ExecutionContext",
        "APICallEvent",
        "ShellOutput",
        "SingleWindowsTrace",
        "WindowsTrace",
        "SingleLogMessage",
        "LogMessage",
        "PTraceEvent",
        "NetSniffEvent",
        "SingleModuleLoad",
        "ModuleLoadEvent",
        "IsolationStatusEvent",
        "UpgradeStatusEvent",
        "FileUploadStatusEvent",
        "AMSIScanEvent",
        "Common",
        "ConsoleEvent",
        "VolumeActivityEvent",
        "AgentStatsEvent",
    };
    // Vector equality compares length and then element by element. An added, removed, renamed or
    // moved top-level message fails here, and gtest prints both lists.
    EXPECT_EQ(topLevelMessages(file), messages);

    // The top-level enums, again in declaration order and named without the package.
    const std::vector<std::string> enums = {"EndpointPlatform", "ProcessEventFlags",
                                            "KernelObjectType", "EventStatus", "ConsoleShell"};
    std::vector<std::string> declaredEnums;
    // Only top-level enums are read, so nested enums such as ProcessFd.FdType are left to the
    // nested table below.
    for (int i = 0; i < file.enum_type_count(); ++i) {
        declaredEnums.push_back(file.enum_type(i)->name());
    }
    EXPECT_EQ(declaredEnums, enums);

    // Each parent's nested types, messages before enums, each group in declaration order.
    const std::vector<std::pair<std::string, std::vector<std::string>>> nested = {
        {"AgentMessages", {"Type"}},
        {"ProcessFd", {"FdType"}},
        {"FileModEvent", {"FileModEventType"}},
        {"AuthEvent", {"Action"}},
        {"RegEvent", {"RegEventType", "RegEventFlags"}},
        {"EtwEvent", {"Event"}},
        {"EtwEvent.Event", {"EventData"}},
        {"CPUContext", {"Register"}},
        {"AgentDetection", {"DetectionType"}},
        {"APICallEvent", {"Parameter"}},
        {"SingleLogMessage", {"Level"}},
        {"PTraceEvent", {"RequestType"}},
        {"NetSniffEvent", {"SniffType"}},
        {"SingleModuleLoad", {"ModuleType"}},
        {"IsolationStatusEvent", {"IsolationMode"}},
        {"ConsoleEvent", {"Id", "EventType"}},
    };
    // Every full name the tables account for is gathered here: the 49 top-level messages, then the
    // nested types and then the 5 top-level enums.
    std::vector<std::string> covered;
    for (const std::string& name : messages) {
        covered.push_back("telem." + name);
    }
    for (const auto& [parent, children] : nested) {
        // The lookup takes the full dotted name, so "telem.EtwEvent.Event" finds the message
        // nested inside EtwEvent.
        const Descriptor* message = file.pool()->FindMessageTypeByName("telem." + parent);
        // ASSERT_NE ends the test on a null result before the next line dereferences the pointer,
        // and the parent name goes into the failure message.
        ASSERT_NE(message, nullptr) << parent;
        // The children must match in count, names and order, with messages before enums, as
        // nestedDeclarations returns them.
        EXPECT_EQ(nestedDeclarations(*message), children) << parent;
        for (const std::string& child : children) {
            // Child names are built from the parent's path. For example, "telem." +
            // "EtwEvent.Event" + "." + "EventData" gives "telem.EtwEvent.Event.EventData".
            covered.push_back("telem." + parent + "." + child);
        }
    }
    for (const std::string& name : enums) {
        covered.push_back("telem." + name);
    }
    // When every lookup succeeds, covered holds 49 top-level messages, 18 nested types and 5
    // enums: 72 full names in all.
    SchemaTable::expectFileCovered(file, covered);
}

}  // namespace
}  // namespace SchemaTable
