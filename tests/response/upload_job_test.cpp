/*
 * Checks UploadJob on its own, without a service. parseRequestReply turns the service's JSON
 * answer into a result and keeps only acceptable meta headers. buildRequestBody refuses paths that
 * are not absolute regular files and applies the size limit to the opened file. isQuickUpload
 * sorts orders, and buildCompleteBody lists the ETags given by setETag. Each case builds a fresh
 * job, so no state passes between cases.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "response/upload/upload_admission.h"
#include "response/upload/upload_job.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

// The path is taken as given, so tests can pass relative, missing or non-regular paths.
std::shared_ptr<FileUpload::UploadRequest> requestFor(const std::string& path) {
    auto request = std::make_shared<FileUpload::UploadRequest>();
    request->token = "tok";
    request->requestId = "r-1";
    request->type = "file";
    request->path = path;
    request->serviceUrl = "https://up.example/fr";
    request->reason = "why";
    return request;
}

TEST(UploadJobTest, TheServiceAnswerDecidesWhatHappensNext) {
    // Two URLs, so the multipart cases get past the check that rejects a single URL and reach the
    // part size checks.
    const std::string urls2 = R"("URLs":["https://s/1","https://s/2"])";
    const struct {
        const char* name;
        std::string answer;
        int32_t code;
        std::string message;
    } cases[] = {
        {"failure reason wins", R"({"failure_reason":"quota","status":"new"})", -1, "quota"},
        {"empty failure reason ignored", R"({"failure_reason":"","status":"pending"})", -1,
         "upload_status=pending"},
        {"failure reason of another type ignored", R"({"failure_reason":7,"status":"uploaded"})",
         -2, "upload_status=uploaded"},
        {"no status", R"({"bucket":"b"})", -1, "missing status"},
        {"status of another type", R"({"status":7})", -1, "missing status"},
        {"empty body", "", -1, "invalid json"},
        {"not an object", "[]", -1, "invalid json"},
        {"trailing text", R"({"status":"new"} x)", -1, "invalid json"},
        {"no bucket", R"({"status":"new","key":"k"})", -1, "missing bucket"},
        {"bucket of another type", R"({"status":"new","bucket":7,"key":"k"})", -1,
         "missing bucket"},
        {"no key", R"({"status":"new","bucket":"b"})", -1, "missing key"},
        {"no URLs", R"({"status":"new","bucket":"b","key":"k"})", -1, "missing URLs"},
        {"URL of another type", R"({"status":"new","bucket":"b","key":"k","URLs":[1]})", -1,
         "invalid url"},
        {"no multipart flag", R"({"status":"new","bucket":"b","key":"k","URLs":[]})", -1,
         "missing IsMultiPart"},
        {"multipart with one URL",
         R"({"status":"new","bucket":"b","key":"k","URLs":["u"],"IsMultiPart":true,"part_size":5})",
         -1, "multipart url mismatch"},
        {"multipart without part size",
         R"({"status":"new","bucket":"b","key":"k",)" + urls2 + R"(,"IsMultiPart":true})", -1,
         "missing part_size"},
        {"part size in a string",
         R"({"status":"new","bucket":"b","key":"k",)" + urls2 +
             R"(,"IsMultiPart":true,"part_size":"5"})",
         -1, "missing part_size"},
        {"negative part size",
         R"({"status":"new","bucket":"b","key":"k",)" + urls2 +
             R"(,"IsMultiPart":true,"part_size":-5})",
         -1, "invalid part_size"},
        {"part size beyond 32 bits",
         R"({"status":"new","bucket":"b","key":"k",)" + urls2 +
             R"(,"IsMultiPart":true,"part_size":4294967296})",
         -1, "invalid part_size"},
        {"new", R"({"status":"new","bucket":"b","key":"k",)" + urls2 + R"(,"IsMultiPart":false})",
         0, ""},
    };
    // Only a "new" answer with every field succeeds; a non-empty string failure_reason wins over
    // any status, "uploaded" gives code -2 and "pending" gives -1, both with
    // upload_status=<status> as message.
    for (const auto& c : cases) {
        UploadJob job(requestFor("/x"));
        const Result result = job.parseRequestReply(c.answer);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
}

TEST(UploadJobTest, OnlyStringHeadersOnOneLineReachThePartUploads) {
    UploadJob job(requestFor("/x"));
    const Result result = job.parseRequestReply(
        R"({"status":"new","bucket":"b","key":"k","URLs":["u"],"IsMultiPart":false,"upload_id":5,)"
        R"("MetaHeaderForS3":{"x-amz-meta-id":"r-0","x-count":3,"x-evil":"a\r\nHost: elsewhere",)"
        R"("x-nul":"a\u0000b","x-amz-meta-id":"r-1"}})");  // a repeated name: the last one counts
    ASSERT_EQ(result.code, 0) << result.message;
    // Of the entries only the last x-amz-meta-id is kept: the numeric value, the value with CR LF
    // and the value with a NUL are dropped without failing the answer.
    EXPECT_EQ(job.metaHeaders(), (std::map<std::string, std::string>{{"x-amz-meta-id", "r-1"}}));
    // An upload_id given as a number counts as none.
    EXPECT_EQ(job.uploadId(), "");
    // Without an upload id the completion names none, not an empty one.
    std::string body;
    ASSERT_EQ(job.buildCompleteBody(body).code, 0);
    EXPECT_EQ(body, R"({"unique_hash":"","token":"tok","bucket":"b","key":"k",)"
                    R"("description":"file_upload-r-1"})");
}

TEST(UploadJobTest, AMetaHeaderThatFramesTheRequestOrIsNoHeaderNameFailsTheAnswer) {
    // The service tests cover the usual names end to end; these are the rest of the kinds.
    const struct {
        std::string name;  // as JSON text
        std::string message;
    } refused[] = {
        {"", "meta header \"\" refused: not a header name"},
        {"x-bad\\nname", "meta header \"x-bad\nname\" refused: not a header name"},
        {"TE", "meta header \"TE\" refused: the agent frames its requests itself"},
        {"expect", "meta header \"expect\" refused: the agent frames its requests itself"},
        {"Keep-Alive", "meta header \"Keep-Alive\" refused: the agent frames its requests itself"},
    };
    // Unlike a bad value, which is dropped, a bad name fails the whole answer, and no header is
    // kept even though x-amz-meta-id came first.
    for (const auto& c : refused) {
        UploadJob job(requestFor("/x"));
        const Result result = job.parseRequestReply(
            R"({"status":"new","bucket":"b","key":"k","URLs":["u"],"IsMultiPart":false,)"
            R"("MetaHeaderForS3":{"x-amz-meta-id":"r-1",")" +
            c.name + R"(":"v"}})");
        EXPECT_EQ(result.code, -1) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_TRUE(job.metaHeaders().empty()) << c.name;
    }
}

TEST(UploadJobTest, OnlyAnAbsolutePathToARegularFileIsDescribed) {
    TestSupport::TempDir dir;
    TestSupport::writeWholeFile(dir / "f", "abc");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "f", dir / "link");
    const struct {
        std::string path;
        int32_t code;
        std::string message;
    } refused[] = {
        {"f", -1, "path not absolute"},
        {(dir / "fifo").string(), -1, "not a regular file"},
        {"/dev/zero", -1, "not a regular file"},
        {dir.path().string(), -1, "not a regular file"},
        {(dir / "missing").string(), -1, "No such file or directory"},
        {(dir / "link").string(), -1, "symbolic link refused"},
        // The system would see only the part before the NUL: a file other than the one named.
        {(dir / "f").string() + std::string(1, '\0') + "x", -1, "path holds a NUL byte"},
    };
    for (const auto& c : refused) {
        UploadJob job(requestFor(c.path));
        // The preset text shows that a refusal leaves the output unchanged.
        std::string body = "untouched";
        const Result result = job.buildRequestBody(body);
        EXPECT_EQ(result.code, c.code) << c.path;
        EXPECT_EQ(result.message, c.message) << c.path;
        EXPECT_EQ(body, "untouched") << c.path;
    }

    const std::string path = (dir / "f").string();
    // The size limit holds for the file that is opened, whatever the path showed before.
    UploadJob limited(requestFor(path), 2);
    std::string refusedBody = "untouched";
    const Result over = limited.buildRequestBody(refusedBody);
    EXPECT_EQ(over.message, "file of 3 bytes is over the limit of 2");
    EXPECT_EQ(refusedBody, "untouched");

    // A limit equal to the file's size is accepted, so the limit is inclusive.
    UploadJob job(requestFor(path), 3);
    std::string body;
    ASSERT_EQ(job.buildRequestBody(body).code, 0);
    EXPECT_EQ(body, R"({"file_size":3,"file_path":")" + path +
                        R"(","unique_hash":"900150983cd24fb0d6963f7d28e17f72","type":"file",)"
                        R"("token":"tok","include_meta_headers":true,"request_id":"r-1"})");
}

// An order is served in passing only when it ends after a few short exchanges: its file fits one
// part, or it is refused before any exchange.
TEST(UploadJobTest, AQuickUploadFitsOnePartOrIsRefused) {
    TestSupport::TempDir dir;
    const auto sized = [&](const std::string& name, uintmax_t size) {
        const std::filesystem::path path = dir / name;
        // resize_file extends the empty file with zero bytes, giving each case its exact size
        // without writing content.
        TestSupport::writeWholeFile(path, "");
        std::filesystem::resize_file(path, size);
        return path.string();
    };
    // The link points to the 1001-byte file, which on its own is not quick.
    std::filesystem::create_symlink(dir / "more", dir / "link");
    const struct {
        const char* what;
        std::string path;
        bool quick;
    } cases[] = {
        {"one part exactly", sized("fits", 1000), true},
        {"a byte more", sized("more", 1001), false},
        {"over the limit", sized("huge", 4097), true},
        {"a link to a large file", (dir / "link").string(), true},
        {"a relative path", "more", true},
    };
    for (const auto& c : cases) {
        // With a limit of 4096 and one part of 1000 bytes, a 1000-byte file fits one part, 1001
        // needs several, and a 4097-byte file, a link or a relative path is refused before any
        // exchange, so only the 1001-byte case is slow.
        EXPECT_EQ(isQuickUpload(c.path, 4096, 1000), c.quick) << c.what;
    }
}

TEST(UploadJobTest, CompletionListsEveryPartOfASplitUpload) {
    UploadJob job(requestFor("/x"));
    ASSERT_EQ(job.parseRequestReply(R"({"status":"new","bucket":"b","key":"k","URLs":["u1","u2"],)"
                                    R"("IsMultiPart":true,"part_size":5,"upload_id":"up"})")
                  .code,
              0);
    std::string body;
    // Two URLs mean two parts, so after one ETag the completion is refused.
    job.setETag("\"e1\"", -1);
    EXPECT_EQ(job.buildCompleteBody(body).message, "etags missing");
    job.setETag("\"e2\"", -1);
    ASSERT_EQ(job.buildCompleteBody(body).code, 0);
    // The parts are numbered from 1 in the order their ETags were set.
    EXPECT_EQ(body, R"({"unique_hash":"","token":"tok","bucket":"b","key":"k","upload_id":"up",)"
                    R"("parts":[{"partNum":1,"eTag":"\"e1\""},{"partNum":2,"eTag":"\"e2\""}],)"
                    R"("description":"file_upload-r-1"})");
}

}  // namespace
