#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "response/upload/file_upload.h"
#include "shared/result.h"
#include "shared/scoped_fd.h"

// The state of one upload through the upload API: the file's description for "/request", the
// storage coordinates and part URLs of the service's answer, the ETags of the parts, and the
// document for "/complete". Threads: the upload worker only (isActive from any thread).
class UploadJob {
public:
    // The code of an answer that says the file is stored already.
    static constexpr int32_t kAlreadyUploadedCode = -2;
    const int32_t alreadyUploadedCode = kAlreadyUploadedCode;

    // `maxBytes` bounds the size of the file that openFile finds: the worker's check by path comes
    // first, and a larger file swapped in after it must not be read and sent all the same.
    explicit UploadJob(std::shared_ptr<const FileUpload::UploadRequest> request,
                       uint64_t maxBytes = UINT64_MAX);

    // Opens the file once, without following a link in its last component; its size is taken
    // from what was opened. The description, the digest and every part are read through this one
    // descriptor, so a link or another file put in its place later is never read. The path must
    // name a regular file by an absolute path (upload_admission.h): a relative one would depend
    // on the agent's working directory, and a FIFO or device could block the worker or never end.
    // Does nothing once the file is open.
    Result openFile();
    // The file's size, MD5 digest, path, type, token and request id as compact JSON; opens the
    // file first. The digest covers exactly the bytes that the parts will send.
    Result buildRequestBody(std::string& out);
    // Reads the service's answer to "/request". -2 when the file is stored already.
    Result parseRequestReply(std::string_view body);
    // The storage coordinates, the part ETags of a split upload and the description.
    Result buildCompleteBody(std::string& out);

    // A negative index appends; an index inside the list replaces; one past the end is ignored.
    void setETag(const std::string& value, int64_t index);

    const std::shared_ptr<const FileUpload::UploadRequest>& request() const { return request_; }
    std::string serviceUrl() const;
    std::string path() const;
    std::string requestId() const;
    std::string reason() const;
    std::string token() const;
    std::string_view description() const { return description_; }
    std::string_view status() const { return status_; }
    uint32_t partSize() const { return partSize_; }
    bool isMultiPart() const { return isMultiPart_; }
    const std::map<std::string, std::string>& metaHeaders() const { return metaHeaders_; }
    const std::vector<std::string>& urls() const { return urls_; }
    const std::vector<std::string>& etags() const { return etags_; }
    const std::string& uploadId() const { return uploadId_; }
    // The open file (-1 before openFile) and its size when opened.
    int file() const { return file_.get(); }
    uint64_t fileSize() const { return fileSize_; }
    bool isActive() const { return active_.load(); }
    void setActive(bool active) { active_.store(active); }

private:
    // The MD5 digest of the first fileSize_ bytes of the open file into uniqueHash_.
    Result digestFile();

    std::atomic<bool> active_{false};
    std::shared_ptr<const FileUpload::UploadRequest> request_;
    const uint64_t maxBytes_;
    Agent::ScopedFd file_;
    uint64_t fileSize_ = 0;
    std::vector<std::string> etags_;
    std::string uniqueHash_;
    std::string description_;
    std::map<std::string, std::string> metaHeaders_;
    std::string status_;
    std::string bucket_;
    std::string key_;
    std::string uploadId_;
    bool isMultiPart_ = false;
    uint32_t partSize_ = 0;
    std::vector<std::string> urls_;
    std::string requestBody_;
    std::string replyBody_;
    std::string completeBody_;
};
