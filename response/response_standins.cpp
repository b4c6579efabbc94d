// Minimal stand-ins for the isolation handler's view of the registration service and for file
// upload until their real implementations land.

#include <string>

#include "core/module/standin_worker.h"
#include "response/file_upload.h"
#include "response/isolation_host_source.h"

namespace Agent {

namespace {

// The registration service does not keep the answer's service URLs yet: without a telemetry URL
// every isolation order is refused before the firewall is touched.
class RegistrationHostSource final : public IsolationHostSource {
public:
    std::string telemetryUrl() const override { return ""; }
    std::string registrationServer() const override { return ""; }
};

}  // namespace

const IsolationHostSource& IsolationHostSource::registration() {
    static const RegistrationHostSource source;
    return source;
}

}  // namespace Agent

namespace {

class FileUploadImpl final : public FileUpload {
public:
    void start() override { worker_.start(); }
    void stop() override { worker_.stop(); }

private:
    StandInWorker worker_{"fileupload"};
};

}  // namespace

FileUpload& FileUpload::instance() {
    static FileUploadImpl upload;
    return upload;
}
