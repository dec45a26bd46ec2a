#include "desktop_client/config/desktop_config.h"

#include "core/desktop_url_rule.h"
#include "crypto_hash/digest.h"
#include "desktop_client/build_metadata_values.h"
#include "desktop_client/config/desktop_profile_id.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vorlen::desktop {

namespace {

constexpr const char *kConfigFileName = "vorlenfile-desktop.json";
constexpr std::int32_t kSecureStoreTimeoutMinMs = 500;
constexpr std::int32_t kSecureStoreTimeoutMaxMs = 120000;
constexpr std::int32_t kVaultSyncDebounceMinMs = 100;
constexpr std::int32_t kVaultSyncDebounceMaxMs = 60000;

// A JSON number that is integral and fits the range, else nothing.
std::optional<std::int64_t> integral_number(const QJsonValue &value, std::int64_t min,
                                            std::int64_t max)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(min)
        || d > static_cast<double>(max))
        return std::nullopt;
    // toInteger keeps integers beyond 2^53 exact where the double would not.
    const std::int64_t n = value.toInteger(static_cast<std::int64_t>(d));
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

void read_int32(const QJsonObject &object, const char *key, std::int32_t &target)
{
    if (const auto n = integral_number(object.value(QLatin1String(key)),
                                       std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()))
        target = static_cast<std::int32_t>(*n);
}

void read_int32_within(const QJsonObject &object, const char *key, std::int32_t min,
                       std::int32_t max, std::int32_t &target)
{
    if (const auto n = integral_number(object.value(QLatin1String(key)), min, max))
        target = static_cast<std::int32_t>(*n);
}

// A positive count, capped: the cap is applied rather than refusing a large value.
void read_positive_capped(const QJsonObject &object, const char *key, std::int32_t cap,
                          std::int32_t &target)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d <= 0)
        return;
    target = d >= cap ? cap : static_cast<std::int32_t>(d);
}

QUrl json_url(const QJsonObject &object, const char *key)
{
    const QString text = object.value(QLatin1String(key)).toString().trimmed();
    if (text.isEmpty())
        return QUrl();
    return QUrl(text, QUrl::TolerantMode);
}

std::int64_t bounded_i64(const QJsonValue &value, std::int64_t fallback, std::int64_t min,
                         std::int64_t max)
{
    std::int64_t n = 0;
    if (value.isUndefined()) {
        return fallback;
    } else if (value.isString()) {
        bool ok = false;
        n = value.toString().trimmed().toLongLong(&ok, 10);
        if (!ok)
            return fallback;
    } else if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            return fallback;
        n = value.toInteger(std::llround(d));
    } else if (value.isBool()) {
        n = value.toBool() ? 1 : 0;
    }
    return (n < min || n > max) ? fallback : n;
}

void parse_vertical_object(const QJsonObject &object, DesktopConfig &config)
{
    DesktopVerticalEndpoint endpoint;
    endpoint.code = object.value(QLatin1String("code")).toString().trimmed().toUpper();
    endpoint.display_name = object.value(QLatin1String("display_name")).toString();
    endpoint.app_base_url = json_url(object, "app_base_url");
    endpoint.api_base_url = json_url(object, "api_base_url");
    endpoint.relay_ws_url = json_url(object, "relay_ws_url");
    endpoint.relay_http_route = json_url(object, "relay_http_route");
    if (endpoint.code.isEmpty())
        return;
    if (endpoint.api_base_url.isEmpty())
        endpoint.api_base_url = endpoint.app_base_url;
    if (endpoint.app_base_url.isEmpty())
        endpoint.app_base_url = endpoint.api_base_url;
    config.verticals.insert(endpoint.code, endpoint);
}

void read_verticals(const QJsonValue &value, DesktopConfig &config)
{
    if (value.isArray()) {
        for (const QJsonValue element : value.toArray())
            parse_vertical_object(element.toObject(), config);
    } else if (value.isObject()) {
        const QJsonObject verticals = value.toObject();
        for (auto it = verticals.begin(); it != verticals.end(); ++it) {
            QJsonObject entry = it.value().toObject();
            if (!entry.contains(QLatin1String("code")))
                entry.insert(QLatin1String("code"), it.key());
            parse_vertical_object(entry, config);
        }
    }
}

bool vertical_is_allowed(const DesktopVerticalEndpoint &endpoint, bool allow_local_http)
{
    for (const QUrl *url : {&endpoint.app_base_url, &endpoint.api_base_url,
                            &endpoint.relay_ws_url, &endpoint.relay_http_route}) {
        if (!url->isEmpty() && !desktop_url_is_allowed(*url, allow_local_http))
            return false;
    }
    return true;
}

void apply_file_members(const QJsonObject &root, DesktopConfig &config)
{
    config.allow_local_http = root.value(QLatin1String("allow_local_http")).toBool(false);
    read_int32(root, "network_timeout_ms", config.network_timeout_ms);
    read_int32(root, "websocket_timeout_ms", config.websocket_timeout_ms);
    read_int32_within(root, "secure_store_timeout_ms", kSecureStoreTimeoutMinMs,
                      kSecureStoreTimeoutMaxMs, config.secure_store_timeout_ms);

    const QString log_dir = root.value(QLatin1String("log_dir")).toString().trimmed();
    if (!log_dir.isEmpty())
        config.log_dir = log_dir;
    if (root.contains(QLatin1String("log_debug")))
        config.log_debug = root.value(QLatin1String("log_debug")).toBool(false);

    const QUrl app_url = json_url(root, "bootstrap_app_base_url");
    if (!app_url.isEmpty())
        config.bootstrap_app_base_url = app_url;
    const QUrl api_url = json_url(root, "bootstrap_api_base_url");
    config.bootstrap_api_base_url = api_url.isEmpty() ? config.bootstrap_app_base_url : api_url;

    const QJsonValue queue_value = root.value(QLatin1String("transfer_queue"));
    if (queue_value.isObject()) {
        const QJsonObject queue = queue_value.toObject();
        read_positive_capped(queue, "max_active_vault", 16, config.max_active_vault);
        read_positive_capped(queue, "max_active_relay", 128, config.max_active_relay);
        read_positive_capped(queue, "vault_retry_attempts", 128, config.vault_retry_attempts);
        read_positive_capped(queue, "relay_resume_retry_attempts", 128,
                             config.relay_resume_retry_attempts);
        read_int32_within(queue, "vault_upload_api_min_interval_ms", 0, 60000,
                          config.vault_upload_api_min_interval_ms);
        read_positive_capped(queue, "vault_max_block_workers", 128,
                             config.vault_max_block_workers);
        read_positive_capped(queue, "vault_max_blocks_per_transfer", 128,
                             config.vault_max_blocks_per_transfer);
        config.vault_parallel_min_file_size_bytes =
            bounded_i64(queue.value(QLatin1String("vault_parallel_min_file_size_bytes")),
                        config.vault_parallel_min_file_size_bytes, 0, 1099511627776LL);
        config.vault_parallel_buffer_budget_bytes =
            bounded_i64(queue.value(QLatin1String("vault_parallel_buffer_budget_bytes")),
                        config.vault_parallel_buffer_budget_bytes, 16777216LL,
                        17179869184LL);
    }

    const QJsonValue sync_value = root.value(QLatin1String("vault_sync"));
    if (sync_value.isObject()) {
        read_int32_within(sync_value.toObject(), "debounce_ms", kVaultSyncDebounceMinMs,
                          kVaultSyncDebounceMaxMs, config.vault_sync_debounce_ms);
    }

    read_verticals(root.value(QLatin1String("verticals")), config);
}

void apply_environment_overrides(DesktopConfig &config)
{
    const QString log_dir = qEnvironmentVariable("VORLENFILE_DESKTOP_LOG_DIR").trimmed();
    if (!log_dir.isEmpty())
        config.log_dir = log_dir;

    const QString debug = qEnvironmentVariable("VORLENFILE_DESKTOP_LOG_DEBUG").trimmed().toLower();
    if (debug == QLatin1String("1") || debug == QLatin1String("true")
        || debug == QLatin1String("yes") || debug == QLatin1String("on"))
        config.log_debug = true;
    else if (debug == QLatin1String("0") || debug == QLatin1String("false")
             || debug == QLatin1String("no") || debug == QLatin1String("off"))
        config.log_debug = false;

    bool ok = false;
    const qlonglong timeout =
        qEnvironmentVariable("VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS").trimmed().toLongLong(&ok, 0);
    if (ok && timeout >= kSecureStoreTimeoutMinMs && timeout <= kSecureStoreTimeoutMaxMs)
        config.secure_store_timeout_ms = static_cast<std::int32_t>(timeout);
}

DesktopConfigLoadResult load_desktop_config_from_file_for_profile(const QString &path,
                                                                  const QString &profile_id,
                                                                  DesktopConfigLoadSource source,
                                                                  bool required)
{
    DesktopConfigLoadResult result;
    result.config_path = path;
    result.profile_id = profile_id;
    result.source = source;
    result.override_requested = source != DesktopConfigLoadSource::Default;
    if (!profile_id.isEmpty())
        result.config.log_dir = desktop_log_default_dir(profile_id);

    const auto finish = [&result]() -> DesktopConfigLoadResult {
        apply_environment_overrides(result.config);
        return result;
    };

    if (!QFileInfo::exists(path)) {
        if (required)
            result.error = QStringLiteral("Desktop config file was not found");
        return finish();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return finish();
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        // A folder or a failing disk opens fine and fails on read.
        result.error = file.errorString();
        return finish();
    }
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        result.error = parse_error.errorString();
        return finish();
    }
    if (!document.isObject()) {
        result.error = QStringLiteral("Desktop config file is not a JSON object");
        return finish();
    }

    DesktopConfig config = result.config;
    apply_file_members(document.object(), config);

    if (desktop_url_is_allowed(config.bootstrap_app_base_url, config.allow_local_http)
        && desktop_url_is_allowed(config.bootstrap_api_base_url, config.allow_local_http)) {
        for (auto it = config.verticals.begin(); it != config.verticals.end();) {
            if (vertical_is_allowed(it.value(), config.allow_local_http))
                ++it;
            else
                it = config.verticals.erase(it);
        }
        result.config = config;
        result.loaded = true;
    } else {
        // Nothing from a file that names a refused server is trusted, not even its limits.
        result.config = DesktopConfig::production_defaults();
        if (!profile_id.isEmpty())
            result.config.log_dir = desktop_log_default_dir(profile_id);
        result.error = QStringLiteral("Desktop config contains a disallowed bootstrap URL");
    }
    return finish();
}

} // namespace

DesktopConfig DesktopConfig::production_defaults()
{
    DesktopConfig config;
    config.bootstrap_app_base_url = QUrl(QStringLiteral(VF_SERVICE_ORIGIN));
    config.bootstrap_api_base_url = config.bootstrap_app_base_url;
    config.log_dir = desktop_log_default_dir(QString());
    config.vault_max_block_workers = std::clamp(QThread::idealThreadCount(), 1, 32);
    return config;
}

QString desktop_config_default_path()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (folder.isEmpty())
        return QString::fromLatin1(kConfigFileName);
    return folder + QLatin1Char('/') + QLatin1String(kConfigFileName);
}

QString desktop_log_default_dir(const QString &profile)
{
    const std::optional<QString> id = canonical_desktop_profile_id(profile);
    if (!id)
        return QString();
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString relative = id->isEmpty() ? QStringLiteral("logs")
                                           : QStringLiteral("profiles/") + *id
                                                 + QStringLiteral("/logs");
    return base.isEmpty() ? relative : base + QLatin1Char('/') + relative;
}

QString desktop_profile_id_for_config_path(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return QString();
    const QFileInfo info(trimmed);
    QString resolved;
    if (info.exists())
        resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        resolved = info.absoluteFilePath();
    const QByteArray digest = vorlen::crypto::sha256(resolved.toUtf8()).toHex();
    if (digest.size() != 64)
        return QString();
    return QStringLiteral("config-") + QString::fromLatin1(digest.left(16));
}

QString desktop_config_load_source_to_string(DesktopConfigLoadSource source)
{
    switch (source) {
    case DesktopConfigLoadSource::Default:
        return QStringLiteral("default");
    case DesktopConfigLoadSource::Environment:
        return QStringLiteral("environment");
    case DesktopConfigLoadSource::Explicit:
        return QStringLiteral("explicit");
    }
    return QStringLiteral("unknown");
}

DesktopConfigLoadResult load_desktop_config(const QString &explicit_path)
{
    const QString environment_path = qEnvironmentVariable("VORLENFILE_DESKTOP_CONFIG").trimmed();
    const QString explicit_trimmed = explicit_path.trimmed();
    const bool has_explicit = !explicit_trimmed.isEmpty();
    const QString chosen = has_explicit ? explicit_trimmed : environment_path;

    if (chosen.isEmpty()) {
        return load_desktop_config_from_file_for_profile(desktop_config_default_path(), QString(),
                                                         DesktopConfigLoadSource::Default, false);
    }
    const DesktopConfigLoadSource source =
        has_explicit ? DesktopConfigLoadSource::Explicit : DesktopConfigLoadSource::Environment;
    const QString profile_id = desktop_profile_id_for_config_path(chosen);
    if (profile_id.isEmpty() || !desktop_profile_id_is_valid(profile_id)) {
        DesktopConfigLoadResult result;
        result.config_path = chosen;
        result.source = source;
        result.override_requested = true;
        result.error = QStringLiteral("Could not hash the desktop config profile.");
        result.ok = false;
        return result;
    }
    return load_desktop_config_from_file_for_profile(chosen, profile_id, source, true);
}

} // namespace vorlen::desktop
