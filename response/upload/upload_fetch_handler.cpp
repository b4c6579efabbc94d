/*
 * Turns a fetch order from the server channel into an upload request and queues it with the upload
 * service. The conversion copies each field by name and keeps no state of its own.
 */
#include "response/upload/upload_fetch_handler.h"

std::shared_ptr<FileUpload::UploadRequest> UploadFetchHandler::toUploadRequest(
    const Agent::Comms::ServerCommService::FetchRequest& request) {
    auto upload = std::make_shared<FileUpload::UploadRequest>();
    upload->token = request.token;
    upload->requestId = request.requestId;
    upload->type = request.type;
    upload->path = request.path;
    upload->serviceUrl = request.serviceUrl;
    upload->reason = request.reason;
    upload->refusal = request.refusal;
    return upload;
}

Result UploadFetchHandler::enqueue(const Agent::Comms::ServerCommService::FetchRequest& request) {
    // Whatever the upload service's enqueue returns goes back to the channel unchanged.
    return uploads_.enqueue(toUploadRequest(request));
}
