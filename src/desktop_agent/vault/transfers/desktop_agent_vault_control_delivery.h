#pragma once

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>

namespace vorlen::desktop::agent_detail {

// Holds worker events back while a queue control is being saved: at most one per transfer,
// and a worker's end is never displaced by a later snapshot. The next scheduling pass drains it.
class AgentVaultControlDelivery
{
public:
    struct Event
    {
        bool durable = false;
        std::function<void()> deliver;
    };

    // Whether `defer` would hold an event now (a changed generation is drained first), so a
    // caller builds the event's delivery only when it is kept.
    bool holds(std::uint64_t generation, bool force);
    // True when the event is held. Without `force` it only waits behind events already held.
    bool defer(std::uint64_t generation, const QString &key, bool durable, bool force,
               std::function<void()> deliver);
    // Runs what is held; a changed generation runs only the durable events.
    void drain(std::uint64_t generation);

    int lane_bound = 1;
    std::uint64_t generation = 0;
    std::uint64_t auto_resume_generation = 0;
    bool draining = false;
    bool auto_resume_pending = false;
    QHash<QString, Event> events;
};

} // namespace vorlen::desktop::agent_detail
