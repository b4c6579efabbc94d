#pragma once

// The interface of every event observer: its table of wanted event types per capture tier and its
// handler, called by the event publisher on its event-loop thread.
//
// Kept free of the capture library's headers: observers include <libsinsp/sinsp.h> in their own
// .cpp files only.

#include <cstddef>
#include <cstdint>
#include <vector>

class sinsp_evt;

namespace falco {

// Number of the capture library's event types (its PPM_EVENT_MAX). Every kind table and every
// per-type table of the publisher has exactly this many entries; the publisher checks the value
// against the library at compile time.
constexpr std::size_t kEventTypeCount = 430;

// Capture tiers as the configuration gives them (`tier`: H 7, L 1, anything else 0).
constexpr uint8_t kTierDefault = 0;
constexpr uint8_t kTierLow = 1;
constexpr uint8_t kTierHigh = 7;

// Gives every event type of `types` the kind `kind` in a kind table of kEventTypeCount entries.
template <typename Types>
void setKinds(std::vector<uint32_t>& kinds, const Types& types, uint32_t kind) {
    for (const auto type : types) {
        kinds[static_cast<std::size_t>(type)] = kind;
    }
}

class EventObserver {
public:
    // The kind table for `tier`: kEventTypeCount entries, entry i for event type i; 0 means not
    // wanted, any other value is the observer's own kind number for that type.
    // With useCache false a fresh table is built and nothing is kept. With useCache true the table
    // last built with the cache is reused when the tier is the same, and rebuilt (and kept)
    // otherwise; handleEvent looks kinds up in that kept table. The publisher calls it with the
    // cache only while no handleEvent runs.
    virtual std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) = 0;

    // Handles one event of a type whose kind is not 0; true when the observer made use of it.
    // Runs on the event-loop thread only, under the publisher's dispatch lock held shared: it must
    // not apply configuration or block for long.
    virtual bool handleEvent(sinsp_evt* event) = 0;

    virtual ~EventObserver() = default;
};

// The cachedTier/kindCache pair that every observer keeps for getEventKinds:
//
//   std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override {
//       return kinds_.get(tier, useCache, [&] { return buildKinds(tier); });
//   }
//   ... switch (kinds_.kindOf(event->get_type())) { ... }
class EventKindCache {
public:
    static constexpr uint8_t kNoTier = 255;

    template <typename Build>
    std::vector<uint32_t> get(uint8_t tier, bool useCache, Build&& build) {
        if (!useCache) {
            return build();
        }
        if (tier != cachedTier_) {
            kinds_ = build();
            cachedTier_ = tier;
        }
        return kinds_;
    }

    // The kind of an event type in the kept table; 0 outside it (also before the first get).
    uint32_t kindOf(std::size_t type) const { return type < kinds_.size() ? kinds_[type] : 0; }

private:
    uint8_t cachedTier_ = kNoTier;
    std::vector<uint32_t> kinds_;
};

}  // namespace falco
