#pragma once

#include <memory>

#include "comms/server_comm_service.h"
#include "response/upload/file_upload.h"

// Hands the service's fetch orders to the upload service as upload requests.
// Threads: called on the server channel's order worker.
class UploadFetchHandler final : public Agent::Comms::ServerCommService::FetchRequestHandler {
public:
    explicit UploadFetchHandler(FileUpload& uploads) : uploads_(uploads) {}

    // The upload request that carries `request`'s texts unchanged.
    static std::shared_ptr<FileUpload::UploadRequest> toUploadRequest(
        const Agent::Comms::ServerCommService::FetchRequest& request);

    Result enqueue(const Agent::Comms::ServerCommService::FetchRequest& request) override;

private:
    FileUpload& uploads_;
};
