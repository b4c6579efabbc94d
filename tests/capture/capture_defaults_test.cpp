// What the capture does when the configuration names none of its keys, and the periods its log
// readers run on when nothing sets their own: each read where its consumer reads it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <libscap/scap.h>

#include "capture/logins/auth_log_reader_impl.h"
#include "capture/network/netsniff_observer.h"
#include "capture/network/network_observer.h"
#include "capture/utmp_log_reader.h"
#include "core/config/config_props.h"

namespace {

std::string yesNo(bool value) { return value ? "yes" : "no"; }

TEST(CaptureDefaults, AnEmptyConfigurationGivesEachConsumerItsOwnDefault) {
    ConfigProps::instance().resetForTesting();
    const struct {
        const char* key;
        std::function<std::string()> observed;
        std::string expected;
    } rows[] = {
        {"observers.pcap.enabled: socket creations looked at",
         [] { return yesNo(falco::SinspEventNetSniffObserver::buildKinds()[PPME_SOCKET_SOCKET_E]); },
         "yes"},
        {"netflow.aggregate.dns: host names in flow reports",
         [] { return yesNo(falco::SinspEventNetworkObserver::aggregateDnsSetting()); }, "yes"},
        // What the event publisher builds its tables for and the flow reporter reports at.
        {"tier", [] { return std::to_string(Agent::getConfigTier()); }, "0"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.observed(), row.expected) << row.key;
    }
}

TEST(CaptureDefaults, TheLogReadersLookAtTheirOwnPeriods) {
    const Agent::UtmpLogReaderOptions utmp;
    const Agent::AuthLogReaderOptions auth;
    const struct {
        const char* what;
        int actualMs;
        int expectedMs;
    } rows[] = {
        {"login records: a pass", utmp.passIntervalMs, 3'000},
        {"login records: while neither file exists", utmp.idleIntervalMs, 3'600'000},
        {"authentication log: a pass", auth.passIntervalMs, 3'000},
        {"authentication log: while neither log exists", auth.missingIntervalMs, 10'000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.actualMs, row.expectedMs) << row.what;
    }
}

}  // namespace
