#pragma once

#include "native_relay/cloud/cloud_owner_watch.h"

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vorlen::native {

// Admits cloud transfer payloads under two shared limits, payloads in flight and their bytes,
// strictly in arrival order. A payload's share stays taken until the last copy of its token
// goes.
class CloudTransferResourceBudget
{
public:
    using Token = std::shared_ptr<void>;
    using Callback = std::function<void(Token)>;

    struct State
    {
        struct Waiting
        {
            // Reads as gone once the owner's destruction begins.
            std::shared_ptr<CloudOwnerWatch> owner;
            const QObject *address = nullptr;
            std::int64_t bytes = 0;
            Callback callback;
        };

        struct Reservation
        {
            std::shared_ptr<State> state;
            std::int64_t bytes = 0;
            ~Reservation();
        };

        std::weak_ptr<State> self;
        std::mutex lock;
        std::int32_t maximum_payloads = 0;
        std::int64_t maximum_payload_bytes = 0;
        std::int32_t active_payloads = 0;
        std::int64_t active_bytes = 0;
        std::deque<Waiting> waiting;
        std::map<const QObject *, QMetaObject::Connection> owner_connections;

        void pump();
        void remove(const QObject *owner);
    };

    // Throws std::invalid_argument unless both limits are positive.
    CloudTransferResourceBudget(std::int32_t maximum_payloads, std::int64_t maximum_payload_bytes);

    // False, queuing nothing, for a null owner, a size that is not positive or could never
    // fit, or an empty callback. The callback runs on the owner's thread, never inside this call.
    bool acquire(QObject *owner, std::int64_t bytes, Callback callback);
    void remove(const QObject *owner);

    std::int32_t maximum_payloads() const;
    std::int64_t maximum_payload_bytes() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace vorlen::native
