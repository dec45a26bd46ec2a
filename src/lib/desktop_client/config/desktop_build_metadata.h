#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// Which build this is, normalised once: tokens trimmed and lower-cased, with fallbacks.
struct DesktopBuildMetadata
{
    QString version;
    std::int64_t version_code = 0;
    QString platform;
    QString arch;
    QString package_kind;
    QString distribution_channel;
    QString update_mode;
    QString store_id;
    bool self_hosted_updates = false;
    bool package_manager_updates = false;
    bool store_managed = false;
};

DesktopBuildMetadata make_desktop_build_metadata(const QString &version,
                                                 std::int64_t version_code,
                                                 const QString &platform, const QString &arch,
                                                 const QString &package_kind,
                                                 const QString &distribution_channel,
                                                 const QString &update_mode,
                                                 const QString &store_id);

// The record of this build, made from the build settings on first use.
const DesktopBuildMetadata &desktop_build_metadata();

// Eleven members named as the fields; every member is always present.
QJsonObject desktop_build_metadata_to_json(const DesktopBuildMetadata &metadata);

} // namespace vorlen::desktop
