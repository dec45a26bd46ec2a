#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop {

// The local store of one process kind's crash reports: a folder with a settings file and the
// "pending" (written by the crash handler) and "completed" report folders. Each report is one
// JSON file named after its id, written whole or not at all.
class CrashReportDatabase
{
public:
    struct Report
    {
        QUuid uuid;
        // Milliseconds since the epoch.
        qint64 creation_time = 0;
        QString path;
    };

    // Creates the folders and the settings file when missing; nothing when the folder cannot
    // be used.
    [[nodiscard]] static std::unique_ptr<CrashReportDatabase> initialize(const QString &folder);

    QString folder() const { return m_folder; }
    [[nodiscard]] bool set_uploads_enabled(bool enabled);
    std::optional<bool> uploads_enabled() const;

    // False when the folder cannot be read; files that are not reports are skipped.
    [[nodiscard]] bool pending_reports(std::vector<Report> *reports) const;
    [[nodiscard]] bool completed_reports(std::vector<Report> *reports) const;
    bool delete_report(const QUuid &uuid);

    // Writes a pending report; `report` must be a JSON object, to which the id and creation
    // time are added. Returns the new id, or a null id on failure.
    QUuid write_pending_report(const QByteArray &report, qint64 creation_time);

private:
    explicit CrashReportDatabase(QString folder) : m_folder(std::move(folder)) {}
    bool list(const QString &subfolder, std::vector<Report> *reports) const;

    QString m_folder;
};

} // namespace vorlen::desktop
