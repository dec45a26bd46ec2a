/*
 * Queues payload requests and admits them from the front while both the count and the byte limit
 * allow. acquire queues a request and pump admits it, charging the counters and posting the
 * callback to its owner with a token. When the last copy of that token goes, the reservation's
 * destructor returns the share and pumps again, which starts the next request. The state sits
 * behind a shared pointer and one mutex, and callbacks are posted and destroyed only with that
 * mutex released.
 */
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace vorlen::native {

CloudTransferResourceBudget::State::Reservation::~Reservation()
{
    {
        // The inner scope ends before pump is called, because pump takes the same non-recursive
        // mutex.
        std::lock_guard guard(state->lock);
        --state->active_payloads;
        state->active_bytes -= bytes;
    }
    state->pump();
}

void CloudTransferResourceBudget::State::pump()
{
    // Each pass admits at most one request, then starts over with the lock released so that the
    // post happens outside it.
    for (;;) {
        std::shared_ptr<CloudOwnerWatch> owner;
        Callback callback;
        Token token;
        // A dropped callback may hold tokens of ours, whose release locks: destroyed unlocked.
        std::vector<Waiting> dropped;
        {
            std::lock_guard guard(lock);
            while (!waiting.empty() && !waiting.front().owner->alive()) {
                dropped.push_back(std::move(waiting.front()));
                waiting.pop_front();
            }
            if (waiting.empty())
                return;
            // The size is compared with what is left: with a limit of 100 and 70 in use, a head of
            // 30 is admitted and one of 40 waits.
            Waiting &head = waiting.front();
            // Strict order: a head that does not fit holds back everything behind it.
            if (active_payloads >= maximum_payloads
                || head.bytes > maximum_payload_bytes - active_bytes)
                return;
            ++active_payloads;
            active_bytes += head.bytes;
            auto reservation = std::make_shared<Reservation>();
            // This strong reference keeps the state alive until the token goes, even if the budget
            // object is destroyed first.
            reservation->state = self.lock();
            reservation->bytes = head.bytes;
            token = std::move(reservation);
            owner = head.owner;
            callback = std::move(head.callback);
            waiting.pop_front();
        }
        // Posted outside our lock, keeping our own copy of the token: a post refused because the
        // owner began to go drops the call's copy, and only ours, dropped here, releases.
        owner->post([callback = std::move(callback), token]() mutable {
            callback(std::move(token));
        });
        token.reset();
    }
}

// Drops only requests still waiting; payloads already admitted keep their share until their tokens
// go. The address is compared and never dereferenced, so it may belong to an object being
// destroyed.
void CloudTransferResourceBudget::State::remove(const QObject *owner)
{
    QMetaObject::Connection connection;
    std::vector<Waiting> dropped;
    {
        std::lock_guard guard(lock);
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->address == owner) {
                dropped.push_back(std::move(*it));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        const auto found = owner_connections.find(owner);
        if (found != owner_connections.end()) {
            connection = found->second;
            owner_connections.erase(found);
        }
    }
    QObject::disconnect(connection);
    dropped.clear(); // callbacks go unrun, outside the lock
    // Removing a large request from the front may let smaller ones behind it through.
    pump();
}

CloudTransferResourceBudget::CloudTransferResourceBudget(
    std::int32_t maximum_payloads, std::int64_t maximum_payload_bytes)
    : state_(std::make_shared<State>())
{
    if (maximum_payloads <= 0 || maximum_payload_bytes <= 0)
        throw std::invalid_argument("Cloud transfer budget limits must be positive.");
    // Held weakly, since a strong reference to itself would keep the state from ever being freed.
    state_->self = state_;
    state_->maximum_payloads = maximum_payloads;
    state_->maximum_payload_bytes = maximum_payload_bytes;
}

bool CloudTransferResourceBudget::acquire(QObject *owner, std::int64_t bytes, Callback callback)
{
    if (!owner || bytes <= 0 || !callback || bytes > state_->maximum_payload_bytes)
        return false;
    auto watch = CloudOwnerWatch::of(owner);
    {
        std::lock_guard guard(state_->lock);
        // One connection serves an owner however many requests it queues.
        if (state_->owner_connections.find(owner) == state_->owner_connections.end()) {
            std::weak_ptr<State> weak = state_;
            const QObject *address = owner;
            state_->owner_connections.emplace(owner,
                QObject::connect(owner, &QObject::destroyed, [weak, address] {
                    if (const auto state = weak.lock())
                        state->remove(address);
                }));
        }
        state_->waiting.push_back(State::Waiting {std::move(watch), owner, bytes, std::move(callback)});
    }
    state_->pump();
    return true;
}

void CloudTransferResourceBudget::remove(const QObject *owner)
{
    state_->remove(owner);
}

std::int32_t CloudTransferResourceBudget::maximum_payloads() const
{
    return state_->maximum_payloads;
}

std::int64_t CloudTransferResourceBudget::maximum_payload_bytes() const
{
    return state_->maximum_payload_bytes;
}

} // namespace vorlen::native
