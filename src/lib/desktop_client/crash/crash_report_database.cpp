/*
 * Keeps crash reports as JSON files in two subfolders, beside a settings file that holds the
 * upload choice. Opening the store prepares the folders and makes sure a readable setting exists;
 * after that each call goes back to the disk, since the object remembers nothing but its folder.
 * Writing goes through a replace-on-commit helper, and reading skips whatever does not parse, so
 * one damaged file does not hide the others.
 */
#include "desktop_client/crash/crash_report_database.h"

#include "core/private_paths.h"
#include "native_client/json_int64.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace vorlen::desktop {

namespace {

const QString pending_folder = QStringLiteral("pending");
const QString completed_folder = QStringLiteral("completed");
const QString settings_file = QStringLiteral("settings.json");
const QString report_suffix = QStringLiteral(".json");

bool write_json(const QString &path, const QJsonObject &object)
{
    // QSaveFile renames last, so a crash leaves either the old file or the new one.
    QSaveFile file(path);
    // The permissions are narrowed while the file is still empty, so the contents are never
    // written under wider ones.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // The result of write() needs no test here: QSaveFile remembers a write error, and commit()
    // then fails and leaves the old file in place.
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return file.commit();
}

std::optional<QJsonObject> read_json(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reads 4 << 20 = 4194304 bytes at most. An object that runs past that limit is cut short,
    // does not parse and counts as unreadable.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(4 << 20));
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::initialize(const QString &folder)
{
    if (folder.isEmpty())
        return nullptr;
    const QDir dir(folder);
    // The folders are named by us, so a wider one left by an older version is narrowed.
    for (const QString &path : {dir.absolutePath(), dir.absoluteFilePath(pending_folder),
                                dir.absoluteFilePath(completed_folder)}) {
        const std::filesystem::path native = QFile::encodeName(path).toStdString();
        // Both helpers give a value that tests true on failure. The parent folder comes first in
        // the list because the two subfolders lie inside it.
        if (make_private_directory(native) || narrow_private_directory(native))
            return nullptr;
    }
    std::unique_ptr<CrashReportDatabase> database(new CrashReportDatabase(dir.absolutePath()));
    // This tests whether a setting could be read, not whether it is true. A stored true or false
    // is kept; a missing or damaged settings file is replaced by one that says false.
    if (!database->uploads_enabled() && !database->set_uploads_enabled(false))
        return nullptr;
    return database;
}

bool CrashReportDatabase::set_uploads_enabled(bool enabled)
{
    return write_json(QDir(m_folder).filePath(settings_file),
                      QJsonObject{{QStringLiteral("uploads_enabled"), enabled}});
}

std::optional<bool> CrashReportDatabase::uploads_enabled() const
{
    const auto settings = read_json(QDir(m_folder).filePath(settings_file));
    // A value of another type, such as the text "true", counts as no setting rather than being
    // converted.
    if (!settings || !settings->value(QStringLiteral("uploads_enabled")).isBool())
        return std::nullopt;
    return settings->value(QStringLiteral("uploads_enabled")).toBool();
}

// Appends to `reports` without clearing it. An unreadable folder gives false, while an empty one
// gives true and adds nothing.
bool CrashReportDatabase::list(const QString &subfolder, std::vector<Report> *reports) const
{
    const QDir dir(QDir(m_folder).filePath(subfolder));
    if (!dir.exists() || !QFileInfo(dir.path()).isReadable())
        return false;
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("*") + report_suffix},
                                                  QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &file : files) {
        // The file name decides the id; the "uuid" member inside the JSON is not consulted.
        const QUuid uuid = QUuid::fromString(file.completeBaseName());
        if (uuid.isNull())
            continue;
        const auto report = read_json(file.filePath());
        if (!report)
            continue;
        reports->push_back(Report{
            uuid,
            // A damaged file's time beyond 64 bits counts as the oldest, not as undefined.
            native::json_int64(report->value(QStringLiteral("creation_time"))).value_or(0),
            file.filePath(),
        });
    }
    return true;
}

bool CrashReportDatabase::pending_reports(std::vector<Report> *reports) const
{
    return list(pending_folder, reports);
}

bool CrashReportDatabase::completed_reports(std::vector<Report> *reports) const
{
    return list(completed_folder, reports);
}

bool CrashReportDatabase::delete_report(const QUuid &uuid)
{
    const QString name = uuid.toString(QUuid::WithoutBraces) + report_suffix;
    bool removed = false;
    // The remove() call stands to the left of ||, so the second folder is tried even when the
    // first one held the report.
    for (const QString &subfolder : {pending_folder, completed_folder})
        removed = QFile::remove(QDir(m_folder).filePath(subfolder + QLatin1Char('/') + name))
                  || removed;
    return removed;
}

QUuid CrashReportDatabase::write_pending_report(const QByteArray &report, qint64 creation_time)
{
    const QJsonDocument document = QJsonDocument::fromJson(report);
    if (!document.isObject())
        return {};
    QJsonObject object = document.object();
    const QUuid uuid = QUuid::createUuid();
    // insert() replaces members of the same name, so a report that brings its own "uuid" or
    // "creation_time" loses them to the values set here.
    object.insert(QStringLiteral("uuid"), uuid.toString(QUuid::WithoutBraces));
    // JSON numbers are doubles here, which hold whole milliseconds exactly up to 2^53.
    object.insert(QStringLiteral("creation_time"), static_cast<double>(creation_time));
    const QString path = QDir(m_folder).filePath(
        pending_folder + QLatin1Char('/') + uuid.toString(QUuid::WithoutBraces) + report_suffix);
    return write_json(path, object) ? uuid : QUuid();
}

} // namespace vorlen::desktop
