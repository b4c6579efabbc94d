#include "response/upload/upload_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/hashing/file_chunk_processors.h"
#include "response/upload/upload_admission.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(Writer& writer, std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::string text(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

// A header line ends at a line break: one inside a name or value would start another header,
// or the body, of the request.
bool fitsOneHeaderLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// A header name as HTTP spells one: a token of letters, digits and a few marks. Anything else
// (a space, a colon, a line break) would split into a field or a line the service did not name.
bool isToken(std::string_view name) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

// The fields by which the client frames a request and keeps or hands over its connection: a
// second one from the service would decide where the request ends or what the connection does.
bool framesTheRequest(std::string_view name) {
    static constexpr std::string_view kFraming[] = {
        "host",       "content-length", "transfer-encoding", "te",      "trailer",
        "connection", "keep-alive",     "proxy-connection",  "upgrade", "expect"};
    const std::string lower = Agent::toLower(std::string(name));
    return std::find(std::begin(kFraming), std::end(kFraming), lower) != std::end(kFraming);
}

// The longest piece of a refused name that a failure's text repeats.
constexpr size_t kRefusedNameBytes = 64;

}  // namespace

UploadJob::UploadJob(std::shared_ptr<const FileUpload::UploadRequest> request, uint64_t maxBytes)
    : request_(std::move(request)),
      maxBytes_(maxBytes),
      description_("file_upload-" + (request_ ? request_->requestId : std::string())) {}

std::string UploadJob::serviceUrl() const { return request_ ? request_->serviceUrl : ""; }
std::string UploadJob::path() const { return request_ ? request_->path : ""; }
std::string UploadJob::requestId() const { return request_ ? request_->requestId : ""; }
std::string UploadJob::reason() const { return request_ ? request_->reason : ""; }
std::string UploadJob::token() const { return request_ ? request_->token : ""; }

void UploadJob::setETag(const std::string& value, int64_t index) {
    if (index < 0) {
        etags_.push_back(value);
    } else if (static_cast<uint64_t>(index) < etags_.size()) {
        etags_[static_cast<size_t>(index)] = value;
    }
}

Result UploadJob::openFile() {
    if (!request_) {
        return Result(-1, "request missing");
    }
    if (file_.valid()) {
        return Result();
    }
    const std::string& path = request_->path;
    // The worker has checked the path already; it is checked again here for callers that build a
    // job themselves. The size limit is applied to what is opened below.
    if (Result admitted = admitUpload(path, UINT64_MAX); !admitted.ok()) {
        return admitted;
    }
    Agent::ScopedFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        // ELOOP: replaced by a link since the check.
        return Result(-1, error == ELOOP ? "symbolic link refused" : Agent::errorText(error));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return Result(-1, Agent::errorText(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return Result(-1, "not a regular file");
    }
    if (Result sized = admitUploadSize(static_cast<uint64_t>(info.st_size), maxBytes_);
        !sized.ok()) {
        return sized;
    }
    file_ = std::move(file);
    fileSize_ = static_cast<uint64_t>(info.st_size);
    return Result();
}

Result UploadJob::digestFile() {
    HashingFileChunkProcessorImpl hasher(FileHashType::MD5);
    std::string chunk(FSUtils::kHashChunkSize, '\0');
    for (uint64_t offset = 0; offset < fileSize_;) {
        const size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(chunk.size(), fileSize_ - offset));
        const ssize_t count = FSUtils::readFileAt(file_.get(), chunk.data(), wanted, offset);
        if (count <= 0) {
            // A read error, or the file shrank below the size it was described with.
            return Result(1, "hash failed");
        }
        hasher.update(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(count));
        offset += static_cast<uint64_t>(count);
    }
    hasher.finish(fileSize_, false);
    if (!hasher.isValid()) {
        return Result(hasher.getError().code, "hash failed");
    }
    uniqueHash_ = hasher.getHexDigest();
    return Result();
}

Result UploadJob::buildRequestBody(std::string& out) {
    if (Result opened = openFile(); !opened.ok()) {
        return opened;
    }
    const std::string& path = request_->path;
    // Only the size's worth is hashed: bytes added later are not sent either.
    if (Result digested = digestFile(); !digested.ok()) {
        return digested;
    }

    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("file_size");
    writer.Uint64(fileSize_);
    writer.Key("file_path");
    writeString(writer, path);
    writer.Key("unique_hash");
    writeString(writer, uniqueHash_);
    writer.Key("type");
    writeString(writer, request_->type);
    writer.Key("token");
    writeString(writer, request_->token);
    writer.Key("include_meta_headers");
    writer.Bool(true);
    writer.Key("request_id");
    writeString(writer, request_->requestId);
    writer.EndObject();
    requestBody_.assign(buffer.GetString(), buffer.GetSize());
    out = requestBody_;
    return Result();
}

Result UploadJob::parseRequestReply(std::string_view body) {
    replyBody_ = std::string(body);
    rapidjson::Document answer;
    answer.Parse(replyBody_.data(), replyBody_.size());
    if (answer.HasParseError() || !answer.IsObject()) {
        return Result(-1, "invalid json");
    }
    if (const rapidjson::Value* failure = member(answer, "failure_reason");
        failure != nullptr && failure->IsString() && failure->GetStringLength() > 0) {
        return Result(-1, text(*failure));
    }
    const rapidjson::Value* status = member(answer, "status");
    if (status == nullptr || !status->IsString()) {
        return Result(-1, "missing status");
    }
    status_ = text(*status);
    if (status_ == "uploaded") {
        return Result(alreadyUploadedCode, "upload_status=uploaded");
    }
    if (status_ != "new") {
        return Result(-1, "upload_status=" + status_);
    }

    const rapidjson::Value* bucket = member(answer, "bucket");
    if (bucket == nullptr || !bucket->IsString()) {
        return Result(-1, "missing bucket");
    }
    bucket_ = text(*bucket);
    const rapidjson::Value* key = member(answer, "key");
    if (key == nullptr || !key->IsString()) {
        return Result(-1, "missing key");
    }
    key_ = text(*key);
    const rapidjson::Value* urls = member(answer, "URLs");
    if (urls == nullptr || !urls->IsArray()) {
        return Result(-1, "missing URLs");
    }
    for (const rapidjson::Value& url : urls->GetArray()) {
        if (!url.IsString()) {
            return Result(-1, "invalid url");
        }
        urls_.push_back(text(url));
    }
    const rapidjson::Value* multiPart = member(answer, "IsMultiPart");
    if (multiPart == nullptr || !multiPart->IsBool()) {
        return Result(-1, "missing IsMultiPart");
    }
    isMultiPart_ = multiPart->GetBool();
    if (isMultiPart_) {
        const rapidjson::Value* partSize = member(answer, "part_size");
        if (partSize == nullptr || !partSize->IsNumber()) {
            return Result(-1, "missing part_size");
        }
        // The service sends a whole number of bytes that fits 32 bits; anything else would
        // wrap into a size nobody asked for.
        if (!partSize->IsUint()) {
            return Result(-1, "invalid part_size");
        }
        partSize_ = partSize->GetUint();
        if (urls_.size() < 2) {
            return Result(-1, "multipart url mismatch");
        }
    }
    uploadId_.clear();
    if (const rapidjson::Value* id = member(answer, "upload_id"); id != nullptr && id->IsString()) {
        uploadId_ = text(*id);
    }
    metaHeaders_.clear();
    if (const rapidjson::Value* headers = member(answer, "MetaHeaderForS3");
        headers != nullptr && headers->IsObject()) {
        for (const auto& header : headers->GetObject()) {
            if (!header.value.IsString()) {
                continue;
            }
            const std::string name = text(header.name);
            const std::string value = text(header.value);
            // A header the request cannot carry as the service meant fails the upload, saying
            // which: sent without it, the part would be stored without what was asked for.
            if (!isToken(name)) {
                metaHeaders_.clear();
                return Result(-1, "meta header \"" + name.substr(0, kRefusedNameBytes) +
                                      "\" refused: not a header name");
            }
            if (framesTheRequest(name)) {
                metaHeaders_.clear();
                return Result(-1, "meta header \"" + name +
                                      "\" refused: the agent frames its requests itself");
            }
            if (!fitsOneHeaderLine(value)) {
                continue;
            }
            metaHeaders_[name] = value;
        }
    }
    return Result();
}

Result UploadJob::buildCompleteBody(std::string& out) {
    if (!request_) {
        return Result(-1, "request missing");
    }
    if (isMultiPart_ && etags_.size() != urls_.size()) {
        return Result(-1, "etags missing");
    }
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("unique_hash");
    writeString(writer, uniqueHash_);
    writer.Key("token");
    writeString(writer, request_->token);
    writer.Key("bucket");
    writeString(writer, bucket_);
    writer.Key("key");
    writeString(writer, key_);
    if (!uploadId_.empty()) {
        writer.Key("upload_id");
        writeString(writer, uploadId_);
    }
    if (isMultiPart_) {
        writer.Key("parts");
        writer.StartArray();
        for (size_t i = 0; i < etags_.size(); ++i) {
            writer.StartObject();
            writer.Key("partNum");
            writer.Uint64(i + 1);
            writer.Key("eTag");
            writeString(writer, etags_[i]);
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.Key("description");
    writeString(writer, description_);
    writer.EndObject();
    completeBody_.assign(buffer.GetString(), buffer.GetSize());
    out = completeBody_;
    return Result();
}
