#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "capture/network/flow_cache.h"
#include "shared/non_copyable.h"

namespace falco {

class FlowCacheImpl final : public FlowCache, NonCopyable {
public:
    // Flow numbers continue after `lastFlowId` (0 at start: the first flow is number 1).
    explicit FlowCacheImpl(uint64_t lastFlowId = 0);

    void recordActivity(const EvtWrap& event, uint64_t bytes, bool opened, bool closed,
                        bool outbound, bool aggregateDns) override;
    Guard lock() override;
    void collect(const Guard& held, Flows& out, uint64_t now) override;
    void purge(const Guard& held, Flows& out) override;
    bool find(const abschema::FlowKey& key, abschema::NetflowData& out) const override;
    void clear() override;
    std::size_t size() const override;

private:
    // A guard from another lock, or none, is a caller's error that would let the event loop in.
    void checkHeld(const Guard& held) const;

    struct Entry {
        FlowPtr flow;
        uint64_t change = 0;  // changes_ when an event last changed the flow
    };

    mutable std::mutex
        lock_;  // guards flows_, changes_, collectedChanges_, lastFlowId_ and the flows
    std::unordered_map<abschema::FlowKey, Entry, abschema::FlowKeyHash> flows_;
    // Events that changed a flow, counted. A collect takes the flows changed since the previous
    // one by this count, not by event time: the event loop records events some time after they
    // happened, and an event stamped before a collect but recorded after it must not be missed.
    uint64_t changes_ = 0;
    uint64_t collectedChanges_ = 0;
    uint64_t lastFlowId_;
};

}  // namespace falco
