/*
 * Keeps one pending event per key in a hash and runs them when `drain` is called. `defer` asks
 * `holds` first, and a generation other than the stored one makes `holds` drain the old events
 * before it answers. While `draining` is set, an unforced event is not held and a nested drain
 * returns at once.
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_control_delivery.h"

#include <exception>
#include <stdexcept>

namespace vorlen::desktop::agent_detail {

bool AgentVaultControlDelivery::holds(std::uint64_t event_generation, bool force)
{
    if (event_generation != generation)
        drain(event_generation);
    return force || (!draining && !events.isEmpty());
}

bool AgentVaultControlDelivery::defer(std::uint64_t event_generation, const QString &key, bool durable,
                                      bool force, std::function<void()> deliver)
{
    if (!holds(event_generation, force))
        return false;
    const auto held = events.find(key);
    if (held != events.end()) {
        if (!durable && held->durable)
            return true;
        *held = Event{durable, std::move(deliver)};
        return true;
    }
    if (events.size() >= lane_bound)
        throw std::logic_error("Vault control delivery exceeded its occupied lane bound.");
    events.insert(key, Event{durable, std::move(deliver)});
    return true;
}

void AgentVaultControlDelivery::drain(std::uint64_t new_generation)
{
    if (draining)
        return;
    const std::uint64_t old_generation = generation;
    generation = new_generation;
    draining = true;
    // The table is emptied before any delivery runs, so a forced `defer` made by one of them lands
    // in the fresh table and waits for the next drain.
    const QHash<QString, Event> taken = std::exchange(events, {});
    std::exception_ptr kept;
    for (const Event &event : taken) {
        if (new_generation != old_generation && !event.durable)
            continue;
        try {
            if (event.deliver)
                event.deliver();
        } catch (...) {
            // One failing delivery does not stop the rest; the last exception is rethrown once
            // `draining` is cleared.
            kept = std::current_exception();
        }
    }
    draining = false;
    if (kept)
        std::rethrow_exception(kept);
}

} // namespace vorlen::desktop::agent_detail
