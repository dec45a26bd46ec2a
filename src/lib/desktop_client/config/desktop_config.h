#pragma once

#include "desktop_client/config/desktop_vertical_endpoint.h"

#include <QHash>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace vorlen::desktop {

struct DesktopConfig
{
    QUrl bootstrap_app_base_url;
    QUrl bootstrap_api_base_url;
    bool allow_local_http = false;
    QString log_dir;
    bool log_debug = false;
    std::int32_t network_timeout_ms = 30000;
    std::int32_t websocket_timeout_ms = 30000;
    std::int32_t secure_store_timeout_ms = 3500;
    std::int32_t max_active_vault = 2;
    std::int32_t max_active_relay = 2;
    std::int32_t vault_retry_attempts = 5;
    std::int32_t relay_resume_retry_attempts = 5;
    std::int32_t vault_upload_api_min_interval_ms = 10;
    std::int32_t vault_max_block_workers = 8;
    std::int32_t vault_max_blocks_per_transfer = 4;
    std::int64_t vault_parallel_min_file_size_bytes = 67108864;
    std::int64_t vault_parallel_buffer_budget_bytes = 268435456;
    // How long a synchronised folder stays quiet after a change before a pass starts.
    std::int32_t vault_sync_debounce_ms = 1500;
    // Upper-case vertical code to its endpoints.
    QHash<QString, DesktopVerticalEndpoint> verticals;

    static DesktopConfig production_defaults();
};

enum class DesktopConfigLoadSource : std::int32_t {
    Default = 0,
    Environment = 1,
    Explicit = 2,
};

struct DesktopConfigLoadResult
{
    DesktopConfig config = DesktopConfig::production_defaults();
    QString config_path;
    // Empty for the default path, else "config-" and 16 lower-case hex digits.
    QString profile_id;
    DesktopConfigLoadSource source = DesktopConfigLoadSource::Default;
    bool override_requested = false;
    // The file was read, parsed and accepted.
    bool loaded = false;
    // Why the file was not used; empty when it was, or when the default file is absent.
    QString error;
    // False only when no profile id could be made for the path: callers must stop.
    bool ok = true;
};

// The application-configuration folder + "/vorlenfile-desktop.json", or the bare file name
// when the platform has no such folder.
QString desktop_config_default_path();
// The default log folder of a profile; the empty (or "default") profile has its own. Empty
// for an id the profile rule refuses, so a hostile id never becomes part of a path.
QString desktop_log_default_dir(const QString &profile);
// "config-" + the first 16 hex digits of SHA-256 of the canonical (or absolute) path; empty
// for an empty path.
QString desktop_profile_id_for_config_path(const QString &path);
QString desktop_config_load_source_to_string(DesktopConfigLoadSource source);

// Reads the configuration: explicit path, else $VORLENFILE_DESKTOP_CONFIG, else the default
// file; then the environment overrides. A missing or broken file is reported, never fatal.
[[nodiscard]] DesktopConfigLoadResult load_desktop_config(const QString &explicit_path);

} // namespace vorlen::desktop
