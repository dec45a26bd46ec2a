/*
 * Declares a list model that is fed whole snapshots and keeps two things between them: the rows on
 * show and a measurement per queue id. The measurements outlive the rows they came from, which is
 * what lets a speed be worked out from plain byte counts. An optional clock replaces the built-in
 * one and should be set before the first snapshot, since times from two clocks cannot be compared.
 */
#pragma once

#include "desktop_app/models/desktop_transfer_queue_item.h"

#include <QAbstractListModel>
#include <QHash>

#include <functional>
#include <vector>

// The transfer queue of the transfers screen. The controller hands over the whole row list on
// every rebuild; the model fills the texts left unset and measures a speed per row.
class TransferQueueListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // A new role needs a case in data() and a name in roleNames().
    enum Role {
        QueueIdRole = Qt::UserRole + 1,
        ProductRole,
        ProductTextRole,
        DirectionTextRole,
        FileNameRole,
        StateRole,
        StateTextRole,
        BytesDoneRole,
        BytesTotalRole,
        ProgressRole,
        BytesTextRole,
        ProgressTextRole,
        SpeedTextRole,
        EtaTextRole,
        ErrorTextRole,
        DetailTextRole,
        BatchIdRole,
        ActiveRole,
        TerminalRole,
        IndeterminateRole,
        CanPauseRole,
        CanResumeRole,
        CanCancelRole,
        CanClearRole,
        TransportModeRole,
        TransferIdRole,
        WorkspaceIdRole,
        CanCopyShareUrlRole,
        BundleChildDetailsRole,
        CloudDownloadUsedRole,
        ActivityTextRole,
        ActivityAnnouncementRole,
        CloudFinalizingRole,
        VerificationProgressRole,
        FinalizationTextRole,
        FinalizationDetailRole,
    };
    Q_ENUM(Role)

    struct TransferMetrics
    {
        // Bytes and time at the start of the current measurement; the speed is the average since
        // this point.
        qint64 baseBytes = 0;
        qint64 baseTime = 0;
        // Values of the previous snapshot, compared with the next to decide whether the
        // measurement may go on.
        qint64 lastBytes = 0;
        QString lastState;
        bool lastMoving = false;
        // False until the first snapshot has been recorded.
        bool valid = false;
        // Bytes per second; negative while no measurement exists.
        double speed = -1;
    };

    explicit TransferQueueListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setItems(std::vector<DesktopTransferQueueItem> items);
    // The rows as shown, with the texts already filled in.
    [[nodiscard]] const std::vector<DesktopTransferQueueItem> &items() const { return m_rows; }

    // Milliseconds on a monotonic clock; tests inject their own.
    void setTimeSource(std::function<qint64()> source) { m_timeSource = std::move(source); }

private:
    // Writes into the given items, before they are compared with m_rows.
    void updateMetrics(std::vector<DesktopTransferQueueItem> &items);

    std::vector<DesktopTransferQueueItem> m_rows;
    // Keyed by queueId; entries go when their id is missing from a snapshot.
    QHash<QString, TransferMetrics> m_metrics;
    // When empty, the steady clock is used.
    std::function<qint64()> m_timeSource;
};
