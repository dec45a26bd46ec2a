#pragma once

// The receiving side's state of a cloud job: its file session, set-up, inventory, download
// window, durable mark and checkpoint saves. Private to the transport and its tests.

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_download_scheduler.h"
#include "native_relay/cloud/cloud_receive_setup.h"
#include "native_relay/cloud/cloud_segment_download.h"
#include "native_relay/cloud/cloud_segment_verification.h"
#include "native_relay/cloud/cloud_transfer_activity.h"
#include "native_relay/cloud/cloud_transport_replies.h"
#include "native_relay/files/transfer_file_session.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vorlen::native {

// The file session and pool registrations of one receive; kept after the job is replaced until
// they are quiet.
struct CloudReceiveLifetime
{
    std::shared_ptr<TransferFileSession> file_session;
    std::shared_ptr<TransferResourceOwner> cpu_owner;
    std::shared_ptr<TransferResourceOwner> storage_owner;

    [[nodiscard]] bool closed() const;
};

// One segment of the download window.
struct CloudReceiveDownload
{
    explicit CloudReceiveDownload(QObject *context)
        : response(context)
    {
    }

    CloudTransferActivity activity;
    QJsonObject item;
    cloud_transfer::SegmentLayout layout;
    CloudSegmentResponse response;
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<CloudSegmentPreparation> preparation;
    std::shared_ptr<CloudReceivePrepared> prepared;
    std::shared_ptr<CloudDownloadScheduler::Lease> lease;
    // The payload budget's share, where the platform imposes one.
    std::shared_ptr<void> funding;
    bool funding_requested = false;
    QByteArray sha512;
    cloud_replies::DownloadGrant grant;
    bool slot_requested = false;
    bool renewal_pending = false;
    bool ready = false;
    bool durable = false;
    int renewals = 0;
    DiagnosticClock request_clock;
    DiagnosticClock slot_clock;

    // Lets go of the reply in flight and everything it holds.
    void stop();
};

// A checkpoint save in preparation or in flight.
struct CloudReceiveSave
{
    int state = 2; // 2 ready to save, 3 saving
    bool initial = false;
    quint64 last_segment = 0;
    qint64 bytes = 0;
    qint64 cursor = 0;
    std::optional<CloudCheckpoint> checkpoint;
    std::vector<std::shared_ptr<CloudReceivePrepared>> prepared_list;
};

struct CloudReceiveState
{
    QString output_path;
    QString partial_path;
    std::function<bool(QString *)> destination_guard;
    std::shared_ptr<CloudReceiveLifetime> lifetime;
    CloudReceiveStage stage = CloudReceiveStage::open;
    bool restoring = false;
    bool output_complete = false;
    bool initial_save_pending = false;
    bool partial_bound = false;
    QString opened_identity;
    qint64 opened_size = 0;
    CloudReceiveDurableMark durable;
    std::optional<CloudReceiveWrite> durable_write;
    std::shared_ptr<CloudReceiveSave> save;
    std::optional<cloud_replies::Failure> failure;

    // The committed prefix's re-verification.
    QString prefix_digest = QString(128, QLatin1Char('0'));
    quint64 prefix_segment = 0;
    qint64 prefix_offset = 0;
    std::shared_ptr<crypto::Digest> prefix_hash;
    std::optional<CloudPrefixRead> prefix_read;
    std::shared_ptr<QByteArray> prefix_chunk;
    std::shared_ptr<TransferMemoryReservation> prefix_reservation;
    // Under a payload budget each recovery chunk is funded first; the reservation then keeps it.
    std::shared_ptr<void> prefix_budget_lease;
    bool prefix_budget_pending = false;

    // Inventory and window.
    std::map<quint64, std::shared_ptr<CloudReceiveDownload>> downloads;
    cloud_replies::InventoryBuffer inventory;
    qint64 inventory_after = 0;
    quint64 inventory_generation = 0;
    bool inventory_waiting = false;
    bool inventory_in_flight = false;
    DiagnosticClock inventory_clock;
    std::shared_ptr<CloudDownloadScheduler::Receiver> receiver;
    unsigned prefetch_limit = CloudDownloadScheduler::kSlotCapacity;

    // The one entry into the pump.
    bool pump_queued = false;
    bool pumping = false;
    bool pump_again = false;

    bool publish_pending = false;
    quint64 publish_sequence = 0;
};

} // namespace vorlen::native
