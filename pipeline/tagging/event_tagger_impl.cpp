/*
 * Adds technique tags to process, file and mount records by fixed rules on their fields. tag()
 * first checks the shared enabled switch, then dispatches by record type to one static rule
 * function that only appends tags. Each rule function looks at its one record alone and keeps no
 * state, so concurrent calls from several sink workers share only the atomic switch, which
 * setEnabled() may flip between them. instance() builds the single tagger on first use and
 * registers the configuration observer that keeps the switch current.
 */
#include "pipeline/tagging/event_tagger_impl.h"
#include "shared/string_utils.h"

#include <string>
#include <string_view>

#include "core/config/config_observer.h"
#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "pipeline/tagging/ps_config_observer.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "records/technique_tag.h"
#include "records/volume_event_data.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Tagging, 0xaa87};

constexpr TechniqueTag kSudoAskpass = makeTechniqueTag(1110, 1);    // T1110.001
constexpr TechniqueTag kProxy = makeTechniqueTag(1090);             // T1090
constexpr TechniqueTag kDynamicLinker = makeTechniqueTag(1574, 6);  // T1574.006
constexpr TechniqueTag kSshHijack = makeTechniqueTag(1563, 1);      // T1563.001
constexpr TechniqueTag kFileDeletion = makeTechniqueTag(1070, 4);   // T1070.004
constexpr TechniqueTag kEscapeToHost = makeTechniqueTag(1611);      // T1611

// telem.FileModEvent.FileModEventType values (the file record names three of them)
constexpr int32_t kCreate = 1;
constexpr int32_t kTruncate = 4;
constexpr int32_t kUnlink = abschema::FileEventData::kUnlink;
constexpr int32_t kOpenForWrite = abschema::FileEventData::kOpenForWrite;
constexpr int32_t kOpenForRead = abschema::FileEventData::kOpenForRead;

constexpr int32_t kMsBind = 0x1000;

// The size check comes first so the offset passed to compare cannot wrap; an empty suffix matches
// any text.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Operations by which a process can replace or destroy its own executable.
bool altersFile(int32_t operation) {
    return operation == kCreate || operation == kUnlink || operation == kTruncate ||
           operation == kOpenForWrite;
}

}  // namespace

EventTagger& EventTagger::instance() {
    // The observer is registered once the tagger exists. Reloads of the configuration run on the
    // main loop, which starts only after start-up has made the sinks and with them the tagger.
    static EventTaggerImpl& tagger = []() -> EventTaggerImpl& {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:74 ");  // the tagger is being made
        const bool enabled = Agent::getConfigBool("tagging.enabled", true);
        OMBREL_LOG('D', kLog, "{:02d} {:x}:78 {}", enabled);  // tagging.enabled
        static EventTaggerImpl impl(enabled);
        Agent::ConfigObserverManager::instance().add(std::make_shared<PSConfigObserver>(impl));
        return impl;
    }();
    return tagger;
}

void EventTaggerImpl::setEnabled(bool enabled) {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:85 {}", enabled);  // the new switch
    enabled_.store(enabled);
}

void EventTaggerImpl::tag(std::shared_ptr<abschema::TelemData>& record) {
    if (!record || !enabled_.load()) {
        return;
    }
    switch (record->getType()) {
        case abschema::FileEventData::kType:
            // Both the type and the accessor are checked, so a record whose accessor gives null
            // despite its type is skipped.
            if (auto* file = record->asFileEvent()) {
                tagFileEvent(*file);
            }
            break;
        case abschema::VolumeEventData::kType:
            if (auto* volume = record->asVolumeEvent()) {
                tagMountEvent(*volume);
            }
            break;
        case abschema::ProcessEventData::kType:
            if (auto* process = record->asProcessEvent()) {
                tagProcessEvent(*process);
            }
            break;
        default: break;
    }
}

void EventTaggerImpl::tagProcessEvent(abschema::ProcessEventData& record) {
    if (record.isExit()) {
        return;
    }
    // Each matching entry adds one tag, and the first matching prefix wins: two entries starting
    // with "http" add T1090 twice, and an entry starting with "SUDO_A" never counts as another
    // kind. SSH_ entries count only for elevated processes.
    for (const std::string& entry : record.env) {
        if (Agent::startsWith(entry, "SUDO_A")) {
            record.techniques.push_back(kSudoAskpass);
        } else if (Agent::startsWith(entry, "http")) {
            record.techniques.push_back(kProxy);
        } else if (Agent::startsWith(entry, "LD_")) {
            record.techniques.push_back(kDynamicLinker);
        } else if (record.isElevated != 0 && Agent::startsWith(entry, "SSH_")) {
            record.techniques.push_back(kSshHijack);
        }
    }
}

void EventTaggerImpl::tagFileEvent(abschema::FileEventData& record) {
    if (record.operation == kOpenForRead) {
        return;
    }
    // A create, truncate, unlink or open for write of the very file the acting process runs is
    // tagged T1070.004 in record.tags, and no further checks run.
    if (altersFile(record.operation) && record.path == record.exePath) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:180 {}", kFileDeletion);  // the technique tag added
        record.tags.push_back(kFileDeletion);
        return;
    }
    // Otherwise only unlinks go on, and only by a program whose path does not end in /rm:
    // /usr/bin/rm deleting /tmp/a gets no tag, while /usr/bin/python3 deleting /tmp/a does.
    if (record.operation != kUnlink || endsWith(record.exePath, "/rm")) {
        return;
    }
    if (Agent::startsWith(record.path, "/tmp/") || Agent::startsWith(record.path, "/dev/shm/")) {
        record.tags.push_back(kFileDeletion);
    }
}

void EventTaggerImpl::tagMountEvent(abschema::VolumeEventData& record) {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:207 {}", record.mntFrom);
    if (record.operation != abschema::VolumeEventData::kMount) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:210 not a mount event");
        return;
    }
    // Only bind mounts whose source is exactly "/" count: "/" bind-mounted at /host passes, while
    // "/home" bound anywhere does not.
    if (record.mntFrom != "/" || (record.flags & kMsBind) == 0) {
        return;
    }
    // Bind mounts of "/" onto targets under these two prefixes end here untagged.
    if (Agent::startsWith(record.mntTo, "/run/systemd/") ||
        Agent::startsWith(record.mntTo, "/proc/")) {
        return;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:216 {}", kEscapeToHost);  // the technique tag added
    record.techniques.push_back(kEscapeToHost);
}
