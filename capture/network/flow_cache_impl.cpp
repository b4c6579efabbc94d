/*
 * Implements FlowCache as a hash map from flow key to the live flow plus the change number of its
 * last event, all under one mutex. recordActivity aggregates the key, creates or restarts the flow
 * and adds the event's bytes and counts. A reporter calls lock, then collect and purge with that
 * one guard, so both see the same table.
 */
#include "capture/network/flow_cache_impl.h"

#include <arpa/inet.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "capture/network/evt_wrap.h"

namespace falco {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kIcmp = 1;
constexpr uint16_t kDnsPort = 53;

// IPv6 text comes from inet_ntop, empty if it fails; IPv4 is the first four bytes dotted, at most
// 15 characters plus the terminator, which fits the 16-byte buffer.
std::string addressText(const uint8_t (&address)[16], bool isIpv6) {
    if (isIpv6) {
        char text[INET6_ADDRSTRLEN] = {};
        return inet_ntop(AF_INET6, address, text, sizeof(text)) != nullptr ? std::string(text)
                                                                           : std::string();
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", address[0], address[1], address[2],
                  address[3]);
    return text;
}

}  // namespace

// A function-local static, built on first use with flow numbers starting at 1.
FlowCache& FlowCache::instance() {
    static FlowCacheImpl cache;
    return cache;
}

bool applyAggregation(abschema::FlowKey& key, bool aggregateDns) {
    bool aggregate = false;
    if (key.protocol == kIcmp) {
        aggregate = true;
    } else if (key.dstPort == 0) {
        return false;
    } else {
        aggregate = aggregateDns && key.dstPort == kDnsPort;
    }
    if (aggregate) {
        key.aggregated = 1;
        key.srcPort = 0;
    }
    return true;
}

void fillAddressTexts(abschema::NetflowData& flow) {
    const bool isIpv6 = flow.key.isIpv6 != 0;
    flow.srcText = addressText(flow.key.srcAddr, isIpv6);
    flow.dstText = addressText(flow.key.dstAddr, isIpv6);
}

std::string keyText(const abschema::FlowKey& key, std::string& srcText, std::string& dstText) {
    if (srcText.empty()) {
        srcText = addressText(key.srcAddr, key.isIpv6 != 0);
        dstText = addressText(key.dstAddr, key.isIpv6 != 0);
    }
    std::string text = key.isIpv6 != 0 ? "6" : "4";
    if (key.aggregated != 0) {
        text += "A";
    }
    text += " " + std::to_string(key.protocol) + " " + srcText + " " + std::to_string(key.srcPort) +
            " -> " + dstText + " " + std::to_string(key.dstPort) +
            " pid:" + std::to_string(key.pid);
    return text;
}

std::string flowText(abschema::NetflowData& flow) {
    if (flow.srcText.empty()) {
        fillAddressTexts(flow);
    }
    std::string text = keyText(flow.key, flow.srcText, flow.dstText);
    text += " [";
    text += flow.startTime != 0 ? "O" : " ";
    text += flow.endTime != 0 ? "C" : " ";
    text += " " + std::to_string(flow.txEvents) + "/" + std::to_string(flow.rxEvents) + " " +
            std::to_string(flow.txBytes) + "/" + std::to_string(flow.rxBytes) + "]";
    return text;
}

FlowCacheImpl::FlowCacheImpl(uint64_t lastFlowId) : lastFlowId_(lastFlowId) {}

void FlowCacheImpl::recordActivity(const EvtWrap& event, uint64_t bytes, bool opened, bool closed,
                                   bool outbound, bool aggregateDns) {
    abschema::FlowKey key = event.getSocketTuple();
    if (!applyAggregation(key, aggregateDns)) {
        return;
    }
    const uint64_t time = event.getTimestamp();

    std::lock_guard<std::mutex> guard(lock_);
    auto found = flows_.find(key);
    if (found == flows_.end() || found->second.flow->expiredAt != 0) {
        // An expired flow that sees activity before the purge starts over under a new number.
        if (closed) {
            return;
        }
        auto flow = std::make_shared<abschema::NetflowData>();
        flow->key = key;
        flow->createTime = time;
        flow->processKey = event.getProcessKey();
        flow->processCreateTime = event.getProcessCreateTime();
        flow->exePath = event.getExePath();
        // On wrap-around 0 is skipped, so no flow carries number 0.
        flow->flowId = ++lastFlowId_;
        if (flow->flowId == 0) {
            flow->flowId = ++lastFlowId_;
        }
        if (found == flows_.end()) {
            found = flows_.emplace(key, Entry{std::move(flow), 0}).first;
        } else {
            // The table lets go of the expired flow here, so purge never sees it.
            found->second = Entry{std::move(flow), 0};
        }
    }
    Entry& entry = found->second;
    abschema::NetflowData& flow = *entry.flow;

    bool count = true;
    // For TCP, a repeated open, an open after the close, and a repeated close leave the flow
    // untouched, not even its activity time or change number. The first close sets the end time
    // and adds its bytes without counting as an event.
    if (flow.key.protocol == kTcp) {
        if (opened) {
            if (flow.startTime != 0 || flow.endTime != 0) {
                return;
            }
            flow.startTime = time;
        } else if (closed) {
            if (flow.endTime != 0) {
                return;
            }
            flow.endTime = time;
            count = false;
        }
    } else if (closed) {
        count = false;
    }
    if (outbound) {
        flow.txBytes += bytes;
        flow.txEvents += count ? 1 : 0;
    } else {
        flow.rxBytes += bytes;
        flow.rxEvents += count ? 1 : 0;
    }
    flow.lastActivity = time;
    // This change number is what makes the next collect return the flow.
    entry.change = ++changes_;
}

FlowCache::Guard FlowCacheImpl::lock() { return Guard(lock_); }

void FlowCacheImpl::checkHeld(const Guard& held) const {
    if (!held.owns_lock() || held.mutex() != &lock_) {
        throw std::logic_error("the flow cache's lock is not held");
    }
}

void FlowCacheImpl::collect(const Guard& held, Flows& out, uint64_t now) {
    checkHeld(held);
    for (const auto& [key, entry] : flows_) {
        abschema::NetflowData& flow = *entry.flow;
        // Changed flows are appended whether idle or not; only an unchanged, unexpired flow is
        // tested. Example: last activity at 100 s and now at 170 s is 70 s idle, so it is marked
        // expired at now.
        if (entry.change > collectedChanges_) {
            out.push_back(entry.flow);
        } else if (flow.expiredAt == 0 && now - flow.lastActivity >= kIdleNs) {
            flow.expiredAt = now;
            if (flow.endTime == 0) {
                out.push_back(entry.flow);
            }
        }
    }
    // The held lock keeps changes_ fixed during the loop, so no change falls between the loop and
    // this step.
    collectedChanges_ = changes_;
}

void FlowCacheImpl::purge(const Guard& held, Flows& out) {
    checkHeld(held);
    for (auto it = flows_.begin(); it != flows_.end();) {
        const FlowPtr& flow = it->second.flow;
        // Only flows that a collect marked expired and that saw activity are removed.
        if (flow->lastActivity != 0 && flow->expiredAt != 0) {
            out.push_back(flow);
            it = flows_.erase(it);
        } else {
            ++it;
        }
    }
}

bool FlowCacheImpl::find(const abschema::FlowKey& key, abschema::NetflowData& out) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = flows_.find(key);
    if (found == flows_.end()) {
        return false;
    }
    // A copy taken under the lock, so later events do not change it.
    out = *found->second.flow;
    return true;
}

void FlowCacheImpl::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    flows_.clear();
}

std::size_t FlowCacheImpl::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return flows_.size();
}

}  // namespace falco
