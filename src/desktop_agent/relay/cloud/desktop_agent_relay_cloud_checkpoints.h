#pragma once

// Durable checkpoints of cloud-backed relay files. They arrive on whatever thread the cloud
// transport reports from, so everything here works on copies and on its own connections.

#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transfer_context.h"

#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop {
class SecureStore;
class SqliteDesktopStateStore;
}

namespace vorlen::desktop::agent_detail {

// One thread's own state-database connection and secure store.
struct CloudLaneResources
{
    QString state_database_path;
    QString secure_store_service;
    int secure_store_timeout_ms = 0;
    std::unique_ptr<SqliteDesktopStateStore> state_store;
    std::shared_ptr<SecureStore> secure_store;

    CloudLaneResources();
    ~CloudLaneResources();
};

// Cached per thread (released with it); built afresh on the application's main thread. Null,
// with a reason, when either store cannot be opened.
[[nodiscard]] std::shared_ptr<CloudLaneResources>
cloud_lane_resources(const QString &state_database_path, const QString &secure_store_service,
                     int secure_store_timeout_ms, QString *error);

// Tests replace the platform store the lanes open; empty restores it.
using CloudLaneSecureStoreFactory
    = std::function<std::shared_ptr<SecureStore>(const QString &service, int timeout_ms)>;
void set_cloud_lane_secure_store_factory(CloudLaneSecureStoreFactory factory);

using CloudCheckpointCallback = std::function<bool(const native::CloudCheckpoint &)>;
using CloudCleanupDestinationCallback
    = std::function<bool(const native::CloudCheckpoint &, QString *error)>;

// The callbacks a launch registers with a cloud file's context. They capture the record's
// queue id, the storage settings and the configuration's loopback switch only, never the
// runtime: the record must read back with the origins its checkpoint names.
[[nodiscard]] CloudCheckpointCallback
cloud_send_checkpoint_callback(const QString &queue_id, const QString &state_database_path,
                               const QString &secure_store_service, int secure_store_timeout_ms,
                               bool allow_local_http = false);
[[nodiscard]] CloudCheckpointCallback
cloud_download_checkpoint_callback(const QString &queue_id, const QString &state_database_path,
                                   const QString &secure_store_service, int secure_store_timeout_ms,
                                   bool allow_local_http = false);
[[nodiscard]] CloudCleanupDestinationCallback cloud_download_cleanup_destination_callback(
    const QString &queue_id, const QString &state_database_path,
    const QString &secure_store_service, int secure_store_timeout_ms, bool allow_local_http = false);

// Gives a background upload's context its staging records, sealed with the file's key and
// kept under the record's queue id; any other context is left as it is.
void bind_cloud_staging_storage(native::CloudTransferContext &context,
                                const DesktopTransferQueueRecord &record,
                                const QString &state_database_path,
                                const QString &secure_store_service, int secure_store_timeout_ms);

} // namespace vorlen::desktop::agent_detail
