#pragma once

#include "desktop_client/config/desktop_build_metadata.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class QNetworkReply;

namespace vorlen::desktop {

class DesktopEndpointResolver;

enum class DesktopUpdateError : std::int32_t {
    none = 0,
    unsupported = 1,
    invalid_request = 2,
    network_error = 3,
    server_error = 4,
    rate_limited = 5,
    not_found = 6,
    invalid_response = 7,
    no_installable_asset = 8,
    file_error = 9,
    checksum_mismatch = 10,
    size_mismatch = 11,
    handoff_failed = 12,
};
[[nodiscard]] QString desktop_update_error_to_string(DesktopUpdateError error);

struct DesktopUpdateClientConfig
{
    QUrl base_url;
    std::int32_t request_timeout_ms = 30000;
    std::int32_t download_timeout_ms = 1800000;
    QString staging_dir; // blank: default_staging_dir()
    // The configuration's local-http switch: whether a plain-http address off loopback passes
    // the URL rule (download, release-notes and redirect addresses).
    bool allow_local_http = false;
};

[[nodiscard]] DesktopUpdateClientConfig desktop_update_config_for_resolver(
    const DesktopEndpointResolver *resolver);

struct DesktopUpdateAsset
{
    QString asset_id;
    QString asset_role;
    QString filename;
    QString display_label;
    QString content_type;
    std::int64_t byte_size = 0;
    QString sha256;
    QJsonObject metadata;
};

struct DesktopUpdateLatestResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    DesktopUpdateError error = DesktopUpdateError::none;
    QString message;
    bool update_available = false;
    bool mandatory = false;
    std::int64_t current_version_code = 0;
    QString latest_version;
    std::int64_t latest_version_code = 0;
    std::int64_t minimum_supported_version_code = 0;
    QString release_notes_url;
    QString component_code;
    QString distribution_channel;
    QList<DesktopUpdateAsset> assets;
    QJsonObject response;
};

struct DesktopUpdateTicketResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    DesktopUpdateError error = DesktopUpdateError::none;
    QString message;
    QString asset_id;
    QUrl download_url;
    QDateTime expires_at;
    std::int64_t expires_in_seconds = 0;
    QString sha256;
    std::int64_t byte_size = 0;
    QString filename;
    QJsonObject response;
};

struct DesktopUpdateDownloadResult
{
    bool ok = false;
    DesktopUpdateError error = DesktopUpdateError::none;
    QString message;
    QString file_path;
    QString filename;
    QString sha256;
    std::int64_t byte_size = 0;
};

struct DesktopPackageManagerUpdateInfo
{
    QString install_method; // "package_manager", "self_hosted" or "none"
    QString package_manager;
    QString upgrade_command;
    QString setup_command;
    bool can_launch_package_manager = false;
};

struct DesktopUpdateInstallResult
{
    bool ok = false;
    DesktopUpdateError error = DesktopUpdateError::none;
    QString message;
    bool launched = false;
};

// The desktop application's installer hand-off.
class DesktopUpdateLauncher
{
public:
    virtual ~DesktopUpdateLauncher() = default;
    virtual bool open_url(const QUrl &url, QString *error) = 0;
    virtual bool start_detached(
        const QString &program, const QList<QString> &arguments, QString *error)
        = 0;
};

using DesktopUpdateKeepGoing = std::function<bool()>;
using DesktopUpdateProgress = std::function<void(std::int64_t, std::int64_t)>;

// Client of the component release service: release check, download ticket and the staged,
// verified download. Synchronous; use it on the thread that built it.
class DesktopUpdateClient : public QObject
{
    Q_OBJECT

public:
    DesktopUpdateClient(DesktopUpdateClientConfig config, QNetworkAccessManager *manager = nullptr,
        QObject *parent = nullptr);

    [[nodiscard]] static QString component_code_for_metadata(const DesktopBuildMetadata &metadata);
    [[nodiscard]] static bool package_manager_update_supported(
        const DesktopBuildMetadata &metadata);
    [[nodiscard]] static bool update_check_supported(const DesktopBuildMetadata &metadata);
    [[nodiscard]] static std::optional<DesktopUpdateAsset> select_installable_asset(
        const QList<DesktopUpdateAsset> &assets);
    [[nodiscard]] static QString default_staging_dir();
    [[nodiscard]] static DesktopPackageManagerUpdateInfo package_manager_update_info(
        const DesktopBuildMetadata &metadata);

    [[nodiscard]] DesktopUpdateLatestResult latest_release(
        const DesktopBuildMetadata &metadata, const DesktopUpdateKeepGoing &keep_going = {});
    [[nodiscard]] DesktopUpdateTicketResult request_download_ticket(
        const DesktopBuildMetadata &metadata, const DesktopUpdateAsset &asset,
        const DesktopUpdateKeepGoing &keep_going = {});
    [[nodiscard]] DesktopUpdateDownloadResult download_update(
        const DesktopUpdateTicketResult &ticket, const DesktopUpdateProgress &progress = {},
        const DesktopUpdateKeepGoing &keep_going = {});
    [[nodiscard]] DesktopUpdateInstallResult launch_package_manager_update(
        const DesktopBuildMetadata &metadata, DesktopUpdateLauncher *launcher) const;
    // Hands a staged package to the system: archives stay for manual installation, MSI
    // packages go to msiexec, other packages to the desktop's handler for the file. The
    // launcher opens and starts things; without one, only what needs none can succeed.
    [[nodiscard]] DesktopUpdateInstallResult launch_installer(const QString &staged_file_path,
        const QString &staged_filename, const QString &package_kind,
        DesktopUpdateLauncher *launcher) const;

private:
    DesktopUpdateClientConfig config_;
    QNetworkAccessManager *manager_;
    QNetworkAccessManager own_manager_;
};

// The last path component of the trimmed name; ".", "..", an empty name or one with control
// characters becomes "VorlenFile-update".
[[nodiscard]] QString desktop_update_safe_filename(const QString &name);

// Reads a staged package again right before it is handed on, since the file may have changed
// since its download: it must be a regular file whose size (when `expected_byte_size` > 0) and
// SHA-256 are still the ticket's. On success `ok` is set and `file_path`, `filename`, `sha256`
// and `byte_size` describe the file; otherwise `error` is file_error, size_mismatch or
// checksum_mismatch with a sentence in `message`.
[[nodiscard]] DesktopUpdateDownloadResult verify_staged_desktop_update(
    const QString &file_path, const QString &expected_sha256, std::int64_t expected_byte_size);

} // namespace vorlen::desktop
