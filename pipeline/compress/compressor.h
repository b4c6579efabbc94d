#pragma once

#include <cstddef>
#include <string>

// A streaming compressor: bytes written between two calls of end() become one compressed frame,
// handed piece by piece to the listener as it is produced.
class Compressor {
public:
    class Listener {
    public:
        // A piece of compressed output; the bytes are valid only during the call.
        virtual void onCompressedData(const char* data, std::size_t length) = 0;
        virtual ~Listener() = default;
    };

    // Prepares the compressor; 0 on success, otherwise non-zero with `error` filled.
    virtual int begin(std::string& error) = 0;
    // Appends bytes to the current frame, starting one when none is open. 0 when all of them are
    // in the frame; any other value means the frame is incomplete and must not be used.
    virtual int write(const char* data, std::size_t length) = 0;
    // Hands on, as a complete block of the current frame, everything written so far that the
    // compressor still holds back; the frame stays open. 0 on success (also when nothing was held
    // back); any other value means the frame is incomplete.
    virtual int flush() = 0;
    // Ends the current frame; the next write starts a new one. 0 on success (also when no frame
    // was open); any other value means the frame is incomplete.
    virtual int end() = 0;
    virtual ~Compressor() = default;
};
