/*
 * Compresses a byte stream into LZ4 frames and hands each piece of output to a listener as soon as
 * the library produces it. begin() creates the one compression context and sizes the one output
 * buffer. write() opens a frame on its first call after begin() or end(), then feeds its input in
 * block-sized slices. flush() pushes out what the context holds back, and end() closes the frame.
 * frameBytes_ links these calls: zero means no frame is open, so flush and end do nothing and the
 * next write starts with a header.
 */
#include "pipeline/compress/lz4_compressor.h"

#include <lz4frame.h>

#include <algorithm>

#include "core/logging/log.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Bundler, 0x11671};

// The output buffer is sized for this much input on top of whatever the context holds back, which
// is one block's compressed output at most.
constexpr std::size_t kSizingBytes = 8192;

// LZ4F error results are size_t values that read as small negative numbers once narrowed to int,
// so callers get a negative code. A zero result becomes -1 so that a failure never reads as
// success.
int toCode(std::size_t lz4Result) {
    const int code = static_cast<int>(lz4Result);
    return code != 0 ? code : -1;
}

}  // namespace

struct LZ4Compressor::State {
    LZ4F_cctx* context = nullptr;
    LZ4F_preferences_t preferences{};
};

std::shared_ptr<LZ4Compressor> LZ4Compressor::create(Compressor::Listener* listener,
                                                     uint8_t blockSizeIndex) {
    return std::make_shared<LZ4Compressor>(listener, blockSizeIndex);
}

LZ4Compressor::LZ4Compressor(Compressor::Listener* listener, uint8_t blockSizeIndex)
    : listener_(listener), state_(std::make_unique<State>()) {
    LZ4F_preferences_t& prefs = state_->preferences;
    // Index 0 gives identifier 4 (LZ4F_max64KB) and index 3 gives 7 (LZ4F_max4MB). An index beyond
    // that is not rejected here but by the range check in begin().
    prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(blockSizeIndex + 4);
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
}

LZ4Compressor::~LZ4Compressor() {
    if (state_->context != nullptr) {
        LZ4F_freeCompressionContext(state_->context);
    }
}

int LZ4Compressor::begin(std::string& error) {
    if (state_->context != nullptr) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:36 ");  // already begun
        return 0;
    }
    const auto blockSizeId = state_->preferences.frameInfo.blockSizeID;
    if (blockSizeId < LZ4F_max64KB || blockSizeId > LZ4F_max4MB) {
        error = "invalid block size";
        return -1;
    }
    // On failure the pointer is reset, so the destructor and every null check treat the compressor
    // as not begun.
    const std::size_t created = LZ4F_createCompressionContext(&state_->context, LZ4F_VERSION);
    if (LZ4F_isError(created)) {
        state_->context = nullptr;
        error = "unable to create context";
        return toCode(created);
    }
    output_.assign(LZ4F_compressBound(kSizingBytes, &state_->preferences), 0);
    // Output buffer capacity and size.
    OMBREL_LOG('D', kLog, "{:02d} {:x}:55 {} {}", output_.capacity(), output_.size());
    return 0;
}

int LZ4Compressor::write(const char* data, std::size_t length) {
    if (state_->context == nullptr) {
        return -1;
    }
    // No frame is open, so the header goes out first. emit() then makes frameBytes_ nonzero, so
    // later writes skip this step.
    if (frameBytes_ == 0) {
        const std::size_t header = LZ4F_compressBegin(state_->context, output_.data(),
                                                      output_.size(), &state_->preferences);
        if (LZ4F_isError(header)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:83 err:{}", toCode(header));
            return toCode(header);
        }
        emit(header);
    }
    // Less than a block is held back, so up to one block more completes one block at most and its
    // output fits. A whole block given while nothing is held back is compressed where it lies,
    // without a copy into the context.
    const std::size_t blockBytes =
        std::size_t{1} << (8 +
                           2 * static_cast<unsigned>(state_->preferences.frameInfo.blockSizeID));
    std::size_t done = 0;
    while (done < length) {
        // With 64 KB blocks, a 150000-byte write becomes slices of 65536, 65536 and 18928 bytes,
        // each compressed and emitted before the next is read.
        const std::size_t slice = std::min(blockBytes, length - done);
        const std::size_t produced = LZ4F_compressUpdate(
            state_->context, output_.data(), output_.size(), data + done, slice, nullptr);
        if (LZ4F_isError(produced)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:94 err:{}", toCode(produced));
            return toCode(produced);
        }
        emit(produced);
        done += slice;
    }
    return 0;
}

int LZ4Compressor::flush() {
    if (state_->context == nullptr || frameBytes_ == 0) {
        return 0;
    }
    const std::size_t produced =
        LZ4F_flush(state_->context, output_.data(), output_.size(), nullptr);
    if (LZ4F_isError(produced)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:110 err:{}", toCode(produced));
        return toCode(produced);
    }
    emit(produced);
    return 0;
}

int LZ4Compressor::end() {
    if (state_->context == nullptr || frameBytes_ == 0) {
        return 0;
    }
    const std::size_t produced =
        LZ4F_compressEnd(state_->context, output_.data(), output_.size(), nullptr);
    // The frame counts as closed even when compressEnd fails, so the next write calls
    // LZ4F_compressBegin again on the same context.
    frameBytes_ = 0;
    if (LZ4F_isError(produced)) {
        return toCode(produced);
    }
    // The closing bytes go to the listener directly rather than through emit(), so frameBytes_
    // stays zero after end().
    if (produced > 0 && listener_ != nullptr) {
        listener_->onCompressedData(output_.data(), produced);
    }
    return 0;
}

void LZ4Compressor::emit(std::size_t length) {
    // Empty results are dropped, so the listener never receives a zero-length chunk and such a
    // result never marks a frame as open.
    if (length == 0) {
        return;
    }
    frameBytes_ += length;
    if (listener_ != nullptr) {
        listener_->onCompressedData(output_.data(), length);
    }
}
