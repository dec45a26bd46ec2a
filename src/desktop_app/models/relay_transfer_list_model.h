#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class RelayTransferListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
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

    explicit RelayTransferListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
