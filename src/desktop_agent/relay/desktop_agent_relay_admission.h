#pragma once

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QString>

#include <functional>
#include <memory>

// One relay send or receive taken into the queue on a worker thread, and what undoes it. The
// request is a copy made on the runtime thread; nothing in it is shared with the runtime.
namespace vorlen::desktop::agent_detail {

struct AgentRelayQueueAdmissionRequest
{
    QString state_database_path;
    bool state_store_ready = false;
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
    relay::RelayClientConfig relay_config;
    DesktopTransferQueueRecord record;
    // A single receive keeps its download link, a bundle receive the key text of its sealed
    // local state.
    QString receive_secret;
    bool product_context_checked = false;
    bool relay_limits_loaded = false;
    qint64 product_context_generation = 0;
    // Whose limits were checked and how often they had been dropped: a later read of the same
    // limits leaves the check standing, a drop or another account or workspace does not.
    QString product_context_key;
    qint64 product_context_drops = 0;
    qint64 relay_max_file_size = 0;
    bool relay_size_uncapped = false;
    QString selected_dero_zaru_id;
    qint64 selected_dero_zaru_max_size = 0;

    // Seams: empty opens the platform store, sleeps the thread and reads the system clock.
    std::function<std::shared_ptr<SecureStore>()> open_secure_store;
    std::function<void(int milliseconds)> sleep_ms;
    std::shared_ptr<relay::RelayTransferClock> clock;
};

struct AgentRelayQueueAdmissionResult
{
    bool ok = false;
    QString error;
    DesktopTransferQueueRecord record;
};

// What a rollback could not undo. A row left in the database would come back at the next start,
// so its owner deletes it again; a secret left is queued for the secure store's clean-up.
struct AgentRelayQueueRollbackResult
{
    bool row_left = false;
    bool secret_left = false;
    // The secret left is in the durable clean-up queue, which removes it once no row holds it.
    bool secret_cleanup_queued = false;
    QString error;
};

// Releases a reservation, trying again only while the service answers 409 (six attempts, 50 ms
// doubling to 800 ms between them); the last answer. Blocks its thread.
[[nodiscard]] relay::ReleaseFilePassAuthorizationResult release_dero_zaru_authorization_with_retry(
    relay::RelayClientConfig config, const relay::ReleaseFilePassAuthorizationRequest &request,
    const std::function<void(int)> &sleep_ms = {});

} // namespace vorlen::desktop::agent_detail
