#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/technique_tag.h"
#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// A file activity seen by the file observer, or a batch holder made by the file sink that carries
// such records in `batch`.
class FileEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kFileMod;

    // telem.FileModEvent.FileModEventType values that the observer produces
    static constexpr int32_t kUnlink = 3;
    static constexpr int32_t kRename = 6;
    static constexpr int32_t kSetXattr = 7;
    static constexpr int32_t kOpenForWrite = 15;
    static constexpr int32_t kChmod = 16;
    static constexpr int32_t kOpenForRead = 18;

    int32_t getType() const override { return kType; }
    FileEventData* asFileEvent() override { return this; }

    uint64_t eventTime = 0;  // ns since the epoch
    int32_t operation = 0;   // a telem.FileModEvent.FileModEventType value
    uint64_t inode = 0;
    uint64_t device = 0;
    std::string path;
    int64_t pid = 0;
    uint64_t processKey = 0;
    uint64_t createTime = 0;  // process creation time, ns
    uint32_t effectiveUid = 0;
    uint32_t loginUid = 0;
    uint32_t groupId = 0;
    uint32_t openFlags = 0;  // the capture library's open-flag coding
    std::string renameTarget;
    uint32_t mode = 0;       // permission bits of a creating open or a chmod
    std::string executable;  // the process's argv[0] as the capture library records it
    // The process's executable file (full path): what the tagger's rules about the acting
    // program compare, since argv[0] is whatever the program was called. Not sent.
    std::string exePath;
    std::vector<std::shared_ptr<FileEventData>> batch;
    std::vector<TechniqueTag> tags;
    bool hashWanted = false;
    std::string sha256;  // lower-case hexadecimal; filled by the file sink when hashWanted is set
};

}  // namespace abschema
