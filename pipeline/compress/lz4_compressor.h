#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/compress/compressor.h"
#include "shared/non_copyable.h"

// Writes LZ4 frames (independent blocks, no checksums, no content size). One compression context
// and one output buffer serve every frame of the compressor's life.
class LZ4Compressor : public Compressor, private NonCopyable {
public:
    // `blockSizeIndex` + 4 is the LZ4 block size identifier: 0 for 64 KB blocks, 1 for 256 KB,
    // 2 for 1 MB, 3 for 4 MB. The listener is not owned and must outlive the compressor.
    static std::shared_ptr<LZ4Compressor> create(Compressor::Listener* listener,
                                                 uint8_t blockSizeIndex);

    LZ4Compressor(Compressor::Listener* listener, uint8_t blockSizeIndex);
    ~LZ4Compressor() override;

    int begin(std::string& error) override;
    int write(const char* data, std::size_t length) override;
    int flush() override;
    int end() override;

private:
    struct State;

    // Hands the first `length` bytes of the output buffer to the listener.
    void emit(std::size_t length);

    Compressor::Listener* listener_;
    std::unique_ptr<State> state_;
    std::vector<char> output_;
    // Compressed bytes handed to the listener for the current frame; 0 while no frame is open.
    uint64_t frameBytes_ = 0;
};
