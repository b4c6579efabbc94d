// Throughput of the file and network observers on replayed synthetic events, the flow cache's
// memory per flow, and the CPU of the file records' whole road in the agent per 10,000 file
// events. The events run through the capture library's own parsers (its test-input engine); the
// observers' share is the difference between a pass that dispatches to them and a pass that only
// parses. The file road (observer, file sink with its duplicate removal, tagging and batching, and
// the encoder) runs in bursts as under a storm, with the daemon's allocator settings when this
// build has them; build the same program from the tree before a change to get the figure to
// compare with. Run by hand:
//
//   observer_bench [events]

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/file/file_config_observer.h"
#include "capture/file/file_observer.h"
#include "capture/file/path_filter_engine.h"
#include "capture/network/flow_cache_impl.h"
#include "capture/network/network_observer.h"
#include "capture/process/interpreter_file_watcher_impl.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "pipeline/sinks/file_mod_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "pipeline/telemetry_sink.h"
#include "shared/clock.h"
#include "tests/support/fake_flow_event.h"
#include "tests/support/synthetic_capture.h"

#if __has_include("core/memory/heap_retention.h")
#include "core/memory/heap_retention.h"
#define OMBREL_BENCH_KEEPS_HEAP 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::SyntheticCapture;

constexpr uint64_t kTs = 1'700'000'000'000'000'000ULL;
constexpr int64_t kPid = 990'001;

// Drops every record: the sinks' own cost belongs to the pipeline.
class CountingSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData>) override { ++records; }
    void postSerialized(const std::string&, int) override {}
    uint64_t records = 0;
};

double seconds(const std::function<void()>& work) {
    const auto begin = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Opens for writing, a quarter of them under /etc/ (reported), the rest elsewhere (rejected by the
// rules), each followed by a close so that the descriptor table stays small.
void addFileEvents(SyntheticCapture& capture, std::size_t count) {
    capture.addProcess(kPid, "writer", "/usr/bin/writer", {}, "/root");
    const std::string paths[] = {"/etc/app.conf", "/home/u/a.txt", "/var/lib/x/state",
                                 "/tmp/scratch"};
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t ts = kTs + 2 * i;
        capture.add(ts, kPid, PPME_SYSCALL_OPENAT_2_X, 7, int64_t{3}, int64_t{-100},
                    paths[i % 4].c_str(), uint32_t{PPM_O_WRONLY}, uint32_t{0}, uint32_t{0x801},
                    uint64_t{i});
        capture.add(ts + 1, kPid, PPME_SYSCALL_CLOSE_E, 1, int64_t{3});
        capture.add(ts + 1, kPid, PPME_SYSCALL_CLOSE_X, 1, int64_t{0});
    }
}

// One TCP connection from 127.0.0.2 to 127.0.0.3 carrying `count` sends and receives.
void addNetworkEvents(SyntheticCapture& capture, std::size_t count) {
    capture.addProcess(kPid, "client", "/usr/bin/client", {}, "/");
    std::string tuple(1, static_cast<char>(PPM_AF_INET));
    uint32_t address = 0;
    uint16_t port = 40000;
    inet_pton(AF_INET, "127.0.0.2", &address);
    tuple.append(reinterpret_cast<const char*>(&address), 4)
        .append(reinterpret_cast<const char*>(&port), 2);
    inet_pton(AF_INET, "127.0.0.3", &address);
    port = 8080;
    tuple.append(reinterpret_cast<const char*>(&address), 4)
        .append(reinterpret_cast<const char*>(&port), 2);
    capture.add(kTs, kPid, PPME_SOCKET_SOCKET_X, 4, int64_t{5}, uint32_t{PPM_AF_INET},
                uint32_t{SOCK_STREAM}, uint32_t{0});
    capture.add(kTs + 1, kPid, PPME_SOCKET_CONNECT_X, 3, int64_t{0},
                scap_const_sized_buffer{tuple.data(), tuple.size()}, int64_t{5});
    const scap_const_sized_buffer none{nullptr, 0};
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t ts = kTs + 2 + 2 * i;
        if (i % 2 == 0) {
            capture.add(ts, kPid, PPME_SOCKET_SENDTO_E, 3, int64_t{5}, uint32_t{100}, none);
            capture.add(ts + 1, kPid, PPME_SOCKET_SENDTO_X, 2, int64_t{100}, none);
        } else {
            capture.add(ts, kPid, PPME_SOCKET_RECVFROM_E, 2, int64_t{5}, uint32_t{100});
            capture.add(ts + 1, kPid, PPME_SOCKET_RECVFROM_X, 3, int64_t{100}, none, none);
        }
    }
}

// Events per second through the observer: the best of five passes with the observer against the
// best of five that only parse, so that a noisy neighbour on the machine weighs less.
void measure(const char* name, SyntheticCapture& capture, falco::EventObserver& observer) {
    const std::vector<uint32_t> kinds = observer.getEventKinds(falco::kTierDefault, true);
    double parseOnly = 1e9;
    double withObserver = 1e9;
    std::size_t parsed = 0;
    std::size_t dispatched = 0;
    for (int round = 0; round < 5; ++round) {
        parsed = 0;
        parseOnly =
            std::min(parseOnly, seconds([&] { capture.forEach([&](sinsp_evt*) { ++parsed; }); }));
        dispatched = 0;
        withObserver = std::min(withObserver, seconds([&] {
                                    capture.forEach([&](sinsp_evt* event) {
                                        const uint16_t type = event->get_type();
                                        if (type < kinds.size() && kinds[type] != 0) {
                                            ++dispatched;
                                            observer.handleEvent(event);
                                        }
                                    });
                                }));
    }
    const double observerSeconds = withObserver > parseOnly ? withObserver - parseOnly : 0.0;
    std::printf(
        "%s: %zu events parsed in %.3f s (%.0f/s), %zu of them dispatched to the observer\n", name,
        parsed, parseOnly, parsed / parseOnly, dispatched);
    std::printf(
        "%s: %.3f s with the observer; its share %.4f s = %.0f ns per dispatched event "
        "(%.1f million/s)\n",
        name, withObserver, observerSeconds,
        dispatched > 0 ? 1e9 * observerSeconds / dispatched : 0.0,
        observerSeconds > 0 ? dispatched / observerSeconds / 1e6 : 0.0);
}

// Encodes what it is given as the bundler's worker would, and drops the bytes.
class EncodingSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        frame_.clear();
        if (TelemetryEncoder::encodeRecord(record, frame_)) {
            bytes += frame_.size();
        }
    }
    void postSerialized(const std::string&, int) override {}
    uint64_t bytes = 0;

private:
    std::string frame_;
};

// Creating opens of distinct files under /etc/ (reported), whose inodes repeat as a storm of
// short-lived files makes them, each followed by a close.
void addFileStorm(SyntheticCapture& capture, std::size_t count) {
    capture.addProcess(kPid, "writer", "/usr/bin/writer", {}, "/root");
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t ts = kTs + 2 * i;
        const std::string path = "/etc/bench/file-" + std::to_string(i);
        capture.add(ts, kPid, PPME_SYSCALL_OPENAT_2_X, 7, int64_t{3}, int64_t{-100}, path.c_str(),
                    uint32_t{PPM_O_WRONLY | PPM_O_CREAT}, uint32_t{0644}, uint32_t{0x801},
                    uint64_t{100 + i % 12});
        capture.add(ts + 1, kPid, PPME_SYSCALL_CLOSE_E, 1, int64_t{3});
        capture.add(ts + 1, kPid, PPME_SYSCALL_CLOSE_X, 1, int64_t{0});
    }
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU of the file road per 10,000 file events: bursts of the storm, each replayed through the
// observer into the file sink and flushed through the encoder, less the parse-only CPU of the same
// replays. Min and median of several rounds.
void measureFileRoad(std::size_t perBurst, bool keepHeap) {
    SyntheticCapture capture;
    addFileStorm(capture, perBurst);
    auto rules = std::make_shared<falco::FileConfigObserver>(
        PathFilterEngine::create(), [] { return std::string(R"({"file_events": {}})"); });
    rules->applyConfig();
    falco::special::ProcessFileWatcherImpl watcher;
    EventTaggerImpl tagger{true};
    EncodingSink encoded;
    FileModSinkImpl sink(encoded, tagger, Agent::Clock::system());
    auto observer = falco::SinspEventFileObserver::create(&sink, rules, watcher,
                                                          "/opt/vellacourts/ombrel-agent/");
    const std::vector<uint32_t> kinds = observer->getEventKinds(falco::kTierDefault, true);
    constexpr int kBursts = 5;
    constexpr int kRounds = 7;
    std::vector<double> perTenThousand;
    std::size_t posted = 0;
    for (int round = 0; round < kRounds; ++round) {
        double parseCpu = 0;
        double roadCpu = 0;
        std::size_t dispatched = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            double begin = processCpuSeconds();
            std::thread parse([&] { capture.forEach([](sinsp_evt*) {}); });
            parse.join();
            parseCpu += processCpuSeconds() - begin;
            begin = processCpuSeconds();
            // As in the agent, the records are made on the capture's thread and freed by the
            // sink's worker.
            std::thread loop([&] {
                capture.forEach([&](sinsp_evt* event) {
                    const uint16_t type = event->get_type();
                    if (type < kinds.size() && kinds[type] != 0) {
                        dispatched += observer->handleEvent(event) ? 1 : 0;
                    }
                });
            });
            loop.join();
            sink.flushTo(encoded);
            roadCpu += processCpuSeconds() - begin;
        }
        posted = dispatched;
        perTenThousand.push_back((roadCpu - parseCpu) * 10000.0 / (perBurst * kBursts));
    }
    std::sort(perTenThousand.begin(), perTenThousand.end());
    std::printf(
        "file road: %zu file events in %d bursts per round, %llu bytes encoded; CPU per 10,000 "
        "file events: min %.4f s, median %.4f s%s\n",
        posted, kBursts, static_cast<unsigned long long>(encoded.bytes), perTenThousand.front(),
        perTenThousand[perTenThousand.size() / 2], keepHeap ? " (allocator keeps the heap)" : "");
}

std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
#ifdef OMBREL_BENCH_KEEPS_HEAP
    // OMBREL_BENCH_DEFAULT_HEAP=1 leaves the allocator's defaults, to see the settings' share.
    const char* defaultHeap = std::getenv("OMBREL_BENCH_DEFAULT_HEAP");
    const bool keepHeap = defaultHeap == nullptr || std::string(defaultHeap) != "1";
    if (keepHeap) {
        Agent::keepHeapAcrossBursts();
    }
#else
    const bool keepHeap = false;
#endif
    measureFileRoad(20000, keepHeap);

    {
        SyntheticCapture capture;
        addFileEvents(capture, events / 3);
        CountingSink sink;
        auto rules = std::make_shared<falco::FileConfigObserver>(
            PathFilterEngine::create(), [] { return std::string(R"({"file_events": {}})"); });
        rules->applyConfig();
        falco::special::ProcessFileWatcherImpl watcher;
        auto observer = falco::SinspEventFileObserver::create(&sink, rules, watcher,
                                                              "/opt/vellacourts/ombrel-agent/");
        measure("file observer", capture, *observer);
        std::printf("file observer: %llu records posted\n",
                    static_cast<unsigned long long>(sink.records));
    }
    {
        SyntheticCapture capture;
        addNetworkEvents(capture, events / 2);
        falco::FlowCacheImpl flows;
        auto observer = falco::SinspEventNetworkObserver::create(nullptr, flows, true);
        measure("network observer", capture, *observer);
        abschema::FlowKey key =
            TestSupport::FakeFlowEvent::ipv4(6, "127.0.0.2", 40000, "127.0.0.3", 8080, kPid).key();
        abschema::NetflowData flow;
        if (flows.find(key, flow)) {
            std::printf(
                "network observer: the flow counted %llu sends and %llu receives over the passes\n",
                static_cast<unsigned long long>(flow.txEvents),
                static_cast<unsigned long long>(flow.rxEvents));
        }
    }
    {
        constexpr std::size_t kFlows = 100000;
        falco::FlowCacheImpl flows;
        std::vector<TestSupport::FakeFlowEvent> sources;
        for (std::size_t i = 0; i < kFlows; ++i) {
            sources.push_back(TestSupport::FakeFlowEvent::ipv4(
                6, "10.0.0.5", static_cast<uint16_t>(1024 + i % 60000), "192.0.2.7", 443,
                static_cast<uint32_t>(1 + i / 60000)));
        }
        const std::size_t before = heapInUse();
        const double insert = seconds([&] {
            for (auto& source : sources) {
                flows.recordActivity(source.at(kTs), 0, true, false, true, true);
            }
        });
        const std::size_t after = heapInUse();
        const double update = seconds([&] {
            for (auto& source : sources) {
                flows.recordActivity(source.at(kTs + 1), 100, false, false, true, true);
            }
        });
        std::printf(
            "flow cache: %zu flows, %.0f bytes of heap per flow (exe path of %zu bytes included)\n",
            flows.size(), static_cast<double>(after - before) / kFlows,
            sources[0].getExePath().size());
        std::printf("flow cache: %.0f ns per new flow, %.0f ns per update of a known flow\n",
                    1e9 * insert / kFlows, 1e9 * update / kFlows);
    }
    return 0;
}
