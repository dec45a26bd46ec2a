#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class TransferQueueListModel : public QAbstractListModel
{
    Q_OBJECT

public:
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

    explicit TransferQueueListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
