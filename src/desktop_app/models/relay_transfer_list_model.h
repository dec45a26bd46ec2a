/*
 * Declares a flat list model that holds relay snapshots in m_rows and, separately, display state
 * in m_metrics under string keys. Snapshots come in through setSnapshots, the two sets of Cloud
 * ids through their own setters, and a view reads the outcome through data() by role. Time comes
 * from a replaceable millisecond source, which lets activity text move on between snapshots
 * without new rows.
 */
#pragma once

#include "desktop_app/models/cloud_display_metrics.h"
#include "desktop_client/relay/relay_types.h"

#include <QAbstractListModel>
#include <QHash>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

// A forward declaration is enough because just a pointer is held here; code that calls the timer
// must include QTimer itself.
class QTimer;

// The relay screen's transfer list: one row per agent relay snapshot. Live rows show the agent's
// speed and ETA; Cloud rows are smoothed here and their activity counters tick between
// snapshots.
class RelayTransferListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        // Custom roles start above Qt::UserRole (256), so this one is 257 and can't collide with
        // Qt's own roles. The rest count up by one, so a role inserted in the middle renumbers
        // those after it.
        TransferIdRole = Qt::UserRole + 1,
        FileNameRole,
        StateRole,
        StateTextRole,
        BytesSentRole,
        BytesTotalRole,
        ProgressRole,
        ShareUrlRole,
        ErrorTextRole,
        CanCancelRole,
        ActiveRole,
        TerminalRole,
        SpeedBytesPerSecondRole,
        SpeedTextRole,
        EtaSecondsRole,
        EtaTextRole,
        BytesTextRole,
        ProgressTextRole,
        RetryCountRole,
        ResumeEligibleRole,
        TransferUrlRole,
        RelayVerticalRole,
        ShareExpiresAtTextRole,
        DirectionRole,
        DirectionTextRole,
        LocalPathRole,
        ClientEncryptedRole,
        PlanEntitlementRole,
        ServerTransferIdRole,
        PeerClientKindRole,
        PeerDurableRestartResumeRole,
        BundleChildDetailsRole,
        CanResumeRole,
        CanCopyShareUrlRole,
        QueueIdRole,
        TransportModeRole,
        WorkspaceIdRole,
        CloudDownloadUsedRole,
        ActivityTextRole,
    };
    Q_ENUM(Role)

    struct TransferMetrics
    {
        vorlen::native::CloudDisplayMetrics cloud;
        // Each child has its own Cloud metrics here, apart from the transfer's own in cloud.
        QHash<QString, vorlen::native::CloudDisplayMetrics> children;
        QString identity;
        // Speed and ETA start at -1, which no real reading has, so a fresh entry differs from one
        // showing 0.
        double shownSpeed = -1;
        double shownEta = -1;
    };

    explicit RelayTransferListModel(QObject *parent = nullptr);
    ~RelayTransferListModel() override;

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setSnapshots(std::vector<vorlen::desktop::relay::RelayTransferSnapshot> snapshots);
    // Hands out the model's own vector, not a copy: don't keep element references or iterators
    // across a change of rows.
    [[nodiscard]] const std::vector<vorlen::desktop::relay::RelayTransferSnapshot> &
    snapshots() const
    {
        return m_rows;
    }
    void setCloudDownloadsUsed(const QSet<QString> &ids);
    void setCloudLinksUnavailable(const QSet<QString> &ids);
    [[nodiscard]] bool cloudDownloadUsed(
        const vorlen::desktop::relay::RelayTransferSnapshot &snapshot) const;

    // The queue id, else "send:"/"receive:" and the transfer id.
    [[nodiscard]] static QString rowKey(
        const vorlen::desktop::relay::RelayTransferSnapshot &snapshot);

    // Seams for tests: a millisecond clock (also read by the activity clock), one activity tick
    // as the timer would run it, and whether the tick timer runs.
    void setTimeSource(std::function<qint64()> source) { m_timeSource = std::move(source); }
    void runActivityTick() { activityTick(); }
    [[nodiscard]] bool activityTicking() const;

private:
    struct ActivityClock
    {
        // A separate flag, because 0 in startMs can also be a genuine reading of a replaced time
        // source.
        bool started = false;
        qint64 startMs = 0;
        qint64 appliedMs = 0;
    };

    [[nodiscard]] qint64 now() const;
    void updateMetrics(const std::vector<vorlen::desktop::relay::RelayTransferSnapshot> &rows);
    void synchronizeActivityClock();
    void activityTick();
    void applicationStateChanged(Qt::ApplicationState state);
    void emitAllRows(const QList<int> &roles);
    [[nodiscard]] const TransferMetrics *metricsFor(
        const vorlen::desktop::relay::RelayTransferSnapshot &snapshot) const;
    [[nodiscard]] QString stateText(const vorlen::desktop::relay::RelayTransferSnapshot &s) const;
    [[nodiscard]] bool canCopyShareUrl(const vorlen::desktop::relay::RelayTransferSnapshot &s) const;
    [[nodiscard]] QJsonArray bundleChildDetails(
        const vorlen::desktop::relay::RelayTransferSnapshot &s) const;

    std::vector<vorlen::desktop::relay::RelayTransferSnapshot> m_rows;
    // Kept outside m_rows, so replacing the snapshots doesn't by itself discard the display state.
    QHash<QString, TransferMetrics> m_metrics;
    QSet<QString> m_cloudDownloadsUsed;
    QSet<QString> m_cloudLinksUnavailable;
    // Calling an empty std::function throws std::bad_function_call, so a source must be in place
    // before it is called.
    std::function<qint64()> m_timeSource;
    std::shared_ptr<ActivityClock> m_activityClock;
    QTimer *m_activityTimer = nullptr;
};
