#pragma once

#include <QJsonArray>
#include <QString>

// One row of the transfer queue screen. A null text is left for the list model to fill; an
// empty but non-null text is kept as it is.
struct DesktopTransferQueueItem
{
    QString queueId;
    QString product;
    QString productText;
    QString directionText;
    QString fileName;
    QString state;
    QString stateText;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
    double progress = 0;
    QString bytesText;
    QString progressText;
    QString speedText;
    QString etaText;
    QString errorText;
    QString detailText;
    QString activityText;
    QString activityAnnouncement;
    bool cloudFinalizing = false;
    double verificationProgress = 0;
    QString finalizationText;
    QString finalizationDetail;
    QString batchId;
    QString transportMode;
    QString transferId;
    QString workspaceId;
    QJsonArray bundleChildDetails;
    bool canCopyShareUrl = false;
    bool cloudDownloadUsed = false;
    bool active = false;
    bool terminal = false;
    bool indeterminate = false;
    bool canPause = false;
    bool canResume = false;
    bool canCancel = false;
    bool canClear = false;
    // Lets the list model measure speed and ETA while the row is active; no role.
    bool moving = true;

    // Every field, null-ness of the texts included, so a text the model must fill is a change.
    [[nodiscard]] bool operator==(const DesktopTransferQueueItem &other) const;
};
