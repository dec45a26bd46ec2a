/*
 * Prepares the agent process up to the point where services can be built. It reads the command
 * line and the configuration, settles the profile, tightens folder permissions, opens the log, and
 * then makes sure that the executable and the IPC endpoint can be identified. The order matters:
 * problems found before the log is open go to stderr only, later ones to both. With
 * --check-ipc-access it only tests the stored secret and ends without opening the log.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_bootstrap.h"

#include "core/desktop_diagnostics.h"
#include "core/init_logger.h"
#include "core/private_paths.h"
#include "desktop_client/crash/desktop_crash_dump.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/config/desktop_profile_id.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>

namespace vorlen::desktop::agent_detail {

namespace {

constexpr std::uint64_t kAgentLogFileBytes = 20971520;
constexpr char kAgentLogName[] = "VorlenFileAgent";

// Gives the absolute path, so that the start notice is useful whatever the working directory.
QString agent_log_file(const QString &log_dir)
{
    return QFileInfo(QDir(log_dir).filePath(QLatin1String(kAgentLogName) + QLatin1String(".log")))
        .absoluteFilePath();
}

// Folders whose place we chose, made open to others by an older version or a wide umask: the
// data folder, the profile's folder and its default log folder. Missing ones are created 0700
// by whoever needs them first; a configured log folder is the user's and stays as it is.
void narrow_agent_folders(const QString &profile)
{
    // An invalid profile ID must not be turned into folder paths, so nothing is touched then.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty() || !desktop_profile_id_is_valid(profile))
        return;
    QStringList folders{data, QFileInfo(desktop_state_default_path(profile)).absolutePath(),
                        desktop_log_default_dir(profile)};
    // A named profile's folder lies below a shared "profiles" folder, which is narrowed too. The
    // default profile has an empty canonical ID and does not need it.
    if (!canonical_desktop_profile_id(profile).value_or(QString()).isEmpty())
        folders.append(QDir(data).filePath(QStringLiteral("profiles")));
    for (const QString &folder : folders) {
        if (!folder.isEmpty())
            narrow_private_directory(QFile::encodeName(folder).toStdString());
    }
}

} // namespace

// Returns 0 when the secret can be read and is valid, otherwise 3 with the reason. It only reads
// and does not create a missing secret.
int check_ipc_access(const QString &profile_id, int secure_store_timeout_ms, QString *reason)
{
    const auto fail = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return 3;
    };
    if (!desktop_profile_id_is_valid(profile_id))
        return fail(QStringLiteral("the profile id is not valid"));
    const std::unique_ptr<SecureStore> store = make_platform_secure_store(
        desktop_secure_store_service_name(profile_id), secure_store_timeout_ms);
    if (!store)
        return fail(QStringLiteral("the Secret Service is not available"));
    QString error;
    const std::optional<QString> text = store->read_text(desktop_ipc_auth_secret_ref(), &error);
    // Tested before the missing value, so that a store that cannot be read is not reported as one
    // that holds no secret.
    if (!error.isEmpty())
        return fail(QStringLiteral("the IPC secret could not be read from the Secret Service (%1)")
                        .arg(error));
    if (!text)
        return fail(QStringLiteral("no IPC secret is stored in the Secret Service"));
    QByteArray secret = ipc::decode_ipc_auth_secret(*text);
    const bool valid = ipc::ipc_auth_secret_is_valid(secret);
    // The decoded bytes are overwritten as soon as the check no longer needs them, before either
    // way out.
    secret.fill('\0');
    if (!valid)
        return fail(QStringLiteral("the stored IPC secret is not valid"));
    if (reason)
        reason->clear();
    return 0;
}

// Tells whoever started the agent from a terminal or a service manager why it did not start. An
// empty log path leaves out the log hint, for cases where no log is written.
void print_agent_start_notice(const QString &reason, const QString &log_file)
{
    const QString line = log_file.isEmpty()
                             ? QStringLiteral("vorlenfile-agent: %1\n").arg(reason)
                             : QStringLiteral("vorlenfile-agent: %1 (log: %2)\n").arg(reason, log_file);
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

std::optional<AgentRuntimeBootstrapResult> AgentRuntimeBootstrap::initialize(QCoreApplication &app,
                                                                             int &exit_code)
{
    // Code for a start that fails. Only the IPC check below replaces it, with 0 or 3.
    exit_code = 2;
    const DesktopBuildMetadata &metadata = desktop_build_metadata();
    // Must come before the data folder is asked for below, because Qt builds that path from the
    // organization and application names.
    QCoreApplication::setOrganizationName(QStringLiteral("VorlenFile"));
    QCoreApplication::setApplicationName(QStringLiteral("VorlenFile"));
    QCoreApplication::setApplicationVersion(metadata.version);

    QCommandLineParser parser;
    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    parser.setApplicationDescription(
        QStringLiteral("VorlenFile background agent\n\n"
                       "Logs (VorlenFileAgent.log) go to the configuration's log_dir: by default "
                       "%1/logs, or %1/profiles/<id>/logs for a profile. "
                       "VORLENFILE_DESKTOP_LOG_DIR overrides it. The agent keeps its secrets in "
                       "the Secret Service of the session bus and does not start without it.")
            .arg(data_dir));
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
        QStringLiteral("Check that the stored IPC secret can be read from the Secret Service, "
                       "without starting services."));
    parser.addOption(config_option);
    parser.addOption(profile_option);
    parser.addOption(check_option);
    // Help, version and unknown options end the process inside this call, so nothing after it runs
    // for them.
    parser.process(app);

    const DesktopConfigLoadResult loaded =
        load_desktop_config(parser.value(config_option).trimmed());
    // The log folder comes from the configuration, so there is no log yet and the error can only
    // go to stderr.
    if (!loaded.ok) {
        std::fputs(loaded.error.toLocal8Bit().constData(), stderr);
        std::fputs("\n", stderr);
        return std::nullopt;
    }
    // A profile on the command line wins over the one in the configuration.
    QString profile = parser.value(profile_option).trimmed();
    if (profile.isEmpty())
        profile = loaded.profile_id.trimmed();
    DesktopConfig config = loaded.config;

    // Done before folders are changed or the log is opened. It returns nothing even on success, so
    // the caller ends the process with the code set here.
    if (parser.isSet(check_option)) {
        QString reason;
        exit_code = check_ipc_access(profile, config.secure_store_timeout_ms, &reason);
        if (exit_code != 0)
            print_agent_start_notice(
                QStringLiteral("IPC access check failed: %1 (this check writes no log)").arg(reason),
                QString());
        return std::nullopt;
    }

    // Still the configuration profile's default folder: follow the selected profile. An
    // invalid profile has no default folder and fails at the endpoint below.
    if (!profile.isEmpty() && config.log_dir == desktop_log_default_dir(loaded.profile_id)) {
        const QString selected_dir = desktop_log_default_dir(profile);
        if (!selected_dir.isEmpty())
            config.log_dir = selected_dir;
    }

    // Comes before the logger so that the folders are already closed to others when the log file
    // is opened.
    narrow_agent_folders(profile);
    initLogger(kAgentLogName, config.log_dir.toStdString(), config.log_debug, kAgentLogFileBytes);
    install_qt_message_logger();
    const QString log_file = agent_log_file(config.log_dir);
    // The configuration loaded, but not from the file that was asked for. Running on with defaults
    // could surprise the user, so this is said on stderr and not only in the log.
    if (loaded.override_requested && !loaded.error.isEmpty())
        print_agent_start_notice(
            QStringLiteral("the configuration file %1 was not used (%2); the defaults apply")
                .arg(loaded.config_path, loaded.error),
            log_file);

    const DesktopCrashDumpStatus crash =
        enable_desktop_crash_dumps(config.log_dir, QStringLiteral("agent"), metadata.version, {});
    log_desktop_crash_dump_status(QStringLiteral("desktop_agent"), crash);

    DesktopExecutableIdentity identity =
        desktop_executable_identity(QCoreApplication::applicationFilePath());
    // Without its own identity the agent does not start; the result handed on carries this
    // identity.
    if (!identity.valid()) {
        VF_LOG_ERROR("desktop_agent executable_identity_unavailable error={}", identity.error);
        print_agent_start_notice(
            QStringLiteral("cannot start: its own executable cannot be identified"), log_file);
        return std::nullopt;
    }

    // An empty name stands for an invalid profile or an endpoint that cannot be named. The notice
    // tells the two apart by checking the profile again.
    const QString endpoint = ipc::endpoint_name_for_profile(profile);
    if (endpoint.isEmpty()) {
        VF_LOG_ERROR("desktop_agent endpoint_identity_unavailable");
        print_agent_start_notice(
            desktop_profile_id_is_valid(profile)
                ? QStringLiteral("cannot start: no IPC endpoint can be named for the profile")
                : QStringLiteral("cannot start: the profile id given with --profile is not valid"),
            log_file);
        return std::nullopt;
    }

    // Paths, profile and endpoint are logged as fingerprints, which lets log lines be compared
    // without showing the values.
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
    // Config and identity are moved, so they must not be read after this point; the log lines
    // above had to come first.
    result.config = std::move(config);
    result.executable_identity = std::move(identity);
    result.profile_id = profile;
    result.endpoint = endpoint;
    result.log_file = log_file;
    // Set only when a file was asked for, and made absolute so that it does not depend on the
    // working directory. Otherwise it stays unset.
    if (loaded.override_requested)
        result.config_path = QFileInfo(loaded.config_path).absoluteFilePath();
    return result;
}

} // namespace vorlen::desktop::agent_detail
