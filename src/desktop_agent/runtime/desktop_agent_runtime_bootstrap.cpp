#include "desktop_agent/runtime/desktop_agent_runtime_bootstrap.h"

#include "core/desktop_diagnostics.h"
#include "core/init_logger.h"
#include "desktop_client/crash/desktop_crash_dump.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/config/desktop_profile_id.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <cstdio>

namespace vorlen::desktop::agent_detail {

namespace {

constexpr std::uint64_t kAgentLogFileBytes = 20971520;

} // namespace

int check_ipc_access(const QString &profile_id, int secure_store_timeout_ms)
{
    if (!desktop_profile_id_is_valid(profile_id))
        return 3;
    const std::unique_ptr<SecureStore> store = make_platform_secure_store(
        desktop_secure_store_service_name(profile_id), secure_store_timeout_ms);
    if (!store)
        return 3;
    QString error;
    const std::optional<QString> text = store->read_text(desktop_ipc_auth_secret_ref(), &error);
    if (!text || !error.isEmpty())
        return 3;
    QByteArray secret = ipc::decode_ipc_auth_secret(*text);
    const bool valid = ipc::ipc_auth_secret_is_valid(secret);
    secret.fill('\0');
    return valid ? 0 : 3;
}

std::optional<AgentRuntimeBootstrapResult> AgentRuntimeBootstrap::initialize(QCoreApplication &app,
                                                                             int &exit_code)
{
    exit_code = 2;
    const DesktopBuildMetadata &metadata = desktop_build_metadata();
    QCoreApplication::setOrganizationName(QStringLiteral("VorlenFile"));
    QCoreApplication::setApplicationName(QStringLiteral("VorlenFile"));
    QCoreApplication::setApplicationVersion(metadata.version);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VorlenFile background agent"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config_option(
        {QStringLiteral("config"), QStringLiteral("config-file")},
        QStringLiteral("Load desktop config from <path>."), QStringLiteral("path"));
    const QCommandLineOption profile_option(QStringLiteral("profile"),
                                            QStringLiteral("Use <id> as the desktop profile id."),
                                            QStringLiteral("id"));
    const QCommandLineOption check_option(
        QStringLiteral("check-ipc-access"),
        QStringLiteral("Check existing IPC Keychain access without starting services."));
    parser.addOption(config_option);
    parser.addOption(profile_option);
    parser.addOption(check_option);
    parser.process(app);

    const DesktopConfigLoadResult loaded =
        load_desktop_config(parser.value(config_option).trimmed());
    if (!loaded.ok) {
        std::fputs(loaded.error.toLocal8Bit().constData(), stderr);
        std::fputs("\n", stderr);
        return std::nullopt;
    }
    QString profile = parser.value(profile_option).trimmed();
    if (profile.isEmpty())
        profile = loaded.profile_id.trimmed();
    DesktopConfig config = loaded.config;

    if (parser.isSet(check_option)) {
        exit_code = check_ipc_access(profile, config.secure_store_timeout_ms);
        return std::nullopt;
    }

    // Still the configuration profile's default folder: follow the selected profile. An
    // invalid profile has no default folder and fails at the endpoint below.
    if (!profile.isEmpty() && config.log_dir == desktop_log_default_dir(loaded.profile_id)) {
        const QString selected_dir = desktop_log_default_dir(profile);
        if (!selected_dir.isEmpty())
            config.log_dir = selected_dir;
    }

    initLogger("VorlenFileAgent", config.log_dir.toStdString(), config.log_debug,
               kAgentLogFileBytes);
    install_qt_message_logger();

    const DesktopCrashDumpStatus crash =
        enable_desktop_crash_dumps(config.log_dir, QStringLiteral("agent"), metadata.version, {});
    log_desktop_crash_dump_status(QStringLiteral("desktop_agent"), crash);

    DesktopExecutableIdentity identity =
        desktop_executable_identity(QCoreApplication::applicationFilePath());
    if (!identity.valid()) {
        VF_LOG_ERROR("desktop_agent executable_identity_unavailable error={}", identity.error);
        return std::nullopt;
    }

    const QString endpoint = ipc::endpoint_name_for_profile(profile);
    if (endpoint.isEmpty()) {
        VF_LOG_ERROR("desktop_agent endpoint_identity_unavailable");
        return std::nullopt;
    }

    VF_LOG_INFO("desktop_agent start config_path_fp={} config_source={} override_requested={} "
                "profile_id_fp={} loaded={} log_dir_fp={} log_debug={} endpoint_fp={}",
                diagnostic_fingerprint(loaded.config_path),
                desktop_config_load_source_to_string(loaded.source), loaded.override_requested,
                diagnostic_fingerprint(profile), loaded.loaded,
                diagnostic_fingerprint(config.log_dir), config.log_debug,
                diagnostic_fingerprint(endpoint));
    VF_LOG_INFO("desktop_agent executable_identity path_fp={} fingerprint={}",
                diagnostic_fingerprint(identity.path), identity.fingerprint());
    if (!loaded.error.isEmpty())
        VF_LOG_WARNING("desktop_agent config_error={}", loaded.error);

    AgentRuntimeBootstrapResult result;
    result.metadata = metadata;
    result.config = std::move(config);
    result.executable_identity = std::move(identity);
    result.profile_id = profile;
    result.endpoint = endpoint;
    if (loaded.override_requested)
        result.config_path = QFileInfo(loaded.config_path).absoluteFilePath();
    return result;
}

} // namespace vorlen::desktop::agent_detail
