/*
 * Salvages bundles whose writer stopped before publishing them. recover lists the open-named
 * ".dat_" files in the directory, deletes ".rcv_" temporaries left by a recovery that was itself
 * cut short, and takes the rest in name order, skipping skipPath and any file a live writer still
 * locks. The whole items that BundleReader::recoverItems finds are rewritten by writeBundle into a
 * new temporary and published under a final name; the leftover is then deleted unless that rewrite
 * failed.
 */
#include "pipeline/bundler/bundle_salvage.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/logging/log.h"
#include "pipeline/bundle/bundle_file_prefix.h"
#include "pipeline/bundle/bundle_reader.h"
#include "pipeline/bundler/bundle_file.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "pipeline/telemetry_bundler.h"
#include "schemas/frame_prefix.h"
#include "shared/file_utils.h"

namespace fs = std::filesystem;

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Bundler, 0x5a1c};

constexpr const char* kOpenSuffix = ".dat_";
constexpr const char* kTemporarySuffix = ".rcv_";
// Both ".dat_" and ".rcv_" are five characters, so one length strips either; the temporary for
// "AT12345.dat_" is "AT12345.rcv_".
constexpr std::size_t kSuffixLength = 5;
// The same cap the reader's checkKinds puts on a telemetry bundle, so a rebuilt bundle passes that
// check.
constexpr uint64_t kMaxItems = 5000;
// A writer closes its bundle soon after 1 MiB; anything far larger is not one of ours.
constexpr std::size_t kMaxLeftoverBytes = 64u << 20;

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::char_traits<char>::length(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Writes the compressor's output into the bundle file, remembering the first failure.
class FileOutput final : public Compressor::Listener {
public:
    explicit FileOutput(BundleFile& file) : file_(file) {}

    // After the first failed append nothing more is written or counted, so bytes() is the frame
    // length only while result() is ok.
    void onCompressedData(const char* data, std::size_t length) override {
        if (result_.ok()) {
            result_ = file_.append(data, length);
            bytes_ += length;
        }
    }
    const Result& result() const { return result_; }
    uint64_t bytes() const { return bytes_; }

private:
    BundleFile& file_;
    Result result_;
    uint64_t bytes_ = 0;
};

// Writes `items` as one bundle at `temporaryPath` and publishes it under its final name.
Result writeBundle(const std::string& directory, const std::string& temporaryPath,
                   const std::vector<BundleItem>& items, uint16_t bundleType,
                   const BundleSalvage::CompressorFactory& makeCompressor, std::string& finalPath) {
    BundleFile file;
    Result result = file.createAt(directory, temporaryPath);
    if (!result.ok()) {
        return result;
    }
    FileOutput output(file);
    // Eight zero bytes hold the prefix's place, since its length field is known only once the
    // compressor has finished; overwriteStart fills it in at the end.
    const std::array<uint8_t, BundleFilePrefix::kSize> placeholder{};
    result = file.append(placeholder.data(), placeholder.size());
    std::shared_ptr<Compressor> compressor = makeCompressor(&output);
    std::string error;
    // A missing compressor leaves result failed, so the item loop below breaks before it
    // dereferences it.
    if (result.ok() && (!compressor || compressor->begin(error) != 0)) {
        result = Result(-1, "no compressor " + error);
    }
    std::string buffer;
    for (const BundleItem& item : items) {
        if (!result.ok()) {
            break;
        }
        // Each item is framed again with its own prefix before compression, the same framing
        // recoverItems took apart.
        const auto prefix =
            TelemetryEncoder::makeFramePrefix(static_cast<uint32_t>(item.bytes.size()), item.type);
        buffer.assign(prefix.begin(), prefix.end());
        buffer.append(item.bytes);
        if (compressor->write(buffer.data(), buffer.size()) != 0) {
            result = Result(-1, "compressor write failed");
        }
    }
    if (result.ok() && compressor->end() != 0) {
        result = Result(-1, "compressor end failed");
    }
    if (result.ok()) {
        result = output.result();
    }
    if (result.ok()) {
        const auto prefix =
            TelemetryEncoder::makeFilePrefix(static_cast<uint32_t>(output.bytes()), bundleType);
        result = file.overwriteStart(prefix.data(), prefix.size());
    }
    // Publishing only after a checked close keeps a bundle whose bytes may be lost from appearing
    // under a final name.
    if (result.ok()) {
        result = file.close();
    }
    if (result.ok()) {
        result = file.publish(items.size(), finalPath);
    }
    if (!result.ok()) {
        (void)file.remove();
    }
    return result;
}

}  // namespace

BundleSalvage::Report BundleSalvage::recover(const std::string& directory,
                                             const std::string& skipPath,
                                             const CompressorFactory& makeCompressor,
                                             const Announce& announce) {
    Report report;
    std::vector<std::string> leftovers;
    std::error_code error;
    // A failed step of the iteration ends the scan; errors from removing or inspecting a single
    // entry are cleared so they do not.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string path = it->path().string();
        if (endsWith(path, kTemporarySuffix)) {
            // A bundle whose recovery was cut short; its leftover is still there.
            fs::remove(it->path(), error);
            error.clear();
        } else if (endsWith(path, kOpenSuffix) && path != skipPath && it->is_regular_file(error)) {
            leftovers.push_back(path);
        }
        error.clear();
    }
    // In name order, leftovers whose stamps have the same number of digits are taken oldest first.
    std::sort(leftovers.begin(), leftovers.end());

    for (const std::string& leftover : leftovers) {
        if (BundleFile::isBeingWritten(leftover)) {
            continue;
        }
        ++report.leftovers;
        std::string bytes;
        std::vector<BundleItem> items;
        // A leftover that cannot be read or is larger than kMaxLeftoverBytes yields no items, so
        // it is counted as empty and deleted.
        if (FSUtils::readFile(leftover, kMaxLeftoverBytes, bytes).ok()) {
            (void)BundleReader::recoverItems(bytes, items);
        }
        // A status item travels alone; a writer never mixes it with others.
        uint16_t bundleType = BundleFilePrefix::kTelemetryBundle;
        if (items.size() == 1 && BundleFilePrefix::isStatusKind(items.front().type)) {
            bundleType = BundleFilePrefix::kStatusBundle;
        } else {
            // Otherwise status items are dropped and the rest capped: 5002 items with one status
            // item become 5000 telemetry items.
            items.erase(std::remove_if(items.begin(), items.end(),
                                       [](const BundleItem& item) {
                                           return BundleFilePrefix::isStatusKind(item.type);
                                       }),
                        items.end());
            if (items.size() > kMaxItems) {
                items.resize(kMaxItems);
            }
        }
        const std::string base = leftover.substr(0, leftover.size() - kSuffixLength);
        // "AT12345.dat_" with 3 items gives "AT12345_3.dat"; publish derives the same name from
        // the ".rcv_" temporary.
        const std::string finalPath = TelemetryBundler::makeFinalPath(leftover, items.size());
        if (items.empty()) {
            ++report.empty;
        } else if (fs::exists(finalPath, error)) {
            // Recovered before, but the leftover outlived that run.
        } else {
            std::string published;
            const Result written = writeBundle(directory, base + kTemporarySuffix, items,
                                               bundleType, makeCompressor, published);
            if (!written.ok()) {
                ++report.failed;
                OMBREL_LOG('W', kLog, "{:02d} {:x}:171 not recovered {} {}", leftover,
                           written.message);
                // The leftover is kept after a failed rewrite, so a later run can try it again.
                continue;
            }
            ++report.bundles;
            report.items += items.size();
            // announce gets the name publish actually used, which carries a later stamp than
            // finalPath when that name was taken meanwhile.
            announce(published, items.size());
        }
        error.clear();
        fs::remove(leftover, error);
        if (error) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:182 File error {}", error.message());
        }
    }
    return report;
}
