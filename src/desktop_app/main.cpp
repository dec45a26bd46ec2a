/*
 * Brings the desktop process up in dependency order, runs the event loop and takes it all down
 * again. The configuration comes first, because the log directory, the state path, the secure
 * store name and the agent launch are all derived from it. Then the agent is looked for, the state
 * store is opened, and the resolver, the secure store and the agent result are handed to the
 * controller that QML sees as desktopController. The long-lived objects sit behind pointers so
 * that the end of main can release them in a chosen order.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/desktop_app_startup.h"
#include "desktop_app/launch/desktop_agent_launch_manager.h"
#include "desktop_app/qml/desktop_color_scheme.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/init_logger.h"
#include "core/termination_signals.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/crash/desktop_crash_dump.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <memory>
#include <optional>

using namespace vorlen::desktop;

namespace {

// 20 MiB, that is 20 * 1024 * 1024, handed to initLogger.
constexpr std::uint64_t kDesktopLogFileBytes = 20971520;
// Only the wait for a freshly started agent; the probe, replacement and check have their own.
constexpr int kAgentStartBudgetMs = 3500;

// Goes straight to stderr in the local encoding, because a configuration failure is reported
// before initLogger has run.
void write_error_line(const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

// Writes one line per start: connected is tested first, then start_pending, and what remains is a
// warning. The endpoint and the three paths go through diagnostic_fingerprint() instead of being
// logged as text. The connected line carries no error field.
void log_agent_startup(const DesktopAgentStartupResult &agent)
{
    const QString endpoint_fp = diagnostic_fingerprint(agent.endpoint);
    const QString path_fp = diagnostic_fingerprint(agent.path);
    const QString reported_path_fp = diagnostic_fingerprint(agent.reported_path);
    const QString replaced_path_fp = diagnostic_fingerprint(agent.replaced_path);
    if (agent.connected) {
        VF_LOG_INFO("desktop_agent connected endpoint_fp={} started={} replaced_existing={} "
                    "replacement_reason={} path_fp={} expected_fp={} reported_path_fp={} "
                    "reported_fp={} replaced_path_fp={} replaced_fp={}",
            endpoint_fp, agent.started, agent.replaced_existing, agent.replacement_reason, path_fp,
            agent.expected_fp, reported_path_fp, agent.reported_fp, replaced_path_fp,
            agent.replaced_fp);
    } else if (agent.start_pending) {
        VF_LOG_INFO("desktop_agent start_pending endpoint_fp={} started={} replaced_existing={} "
                    "replacement_reason={} path_fp={} expected_fp={} reported_path_fp={} "
                    "reported_fp={} replaced_path_fp={} replaced_fp={} error={}",
            endpoint_fp, agent.started, agent.replaced_existing, agent.replacement_reason, path_fp,
            agent.expected_fp, reported_path_fp, agent.reported_fp, replaced_path_fp,
            agent.replaced_fp, agent.error);
    } else {
        VF_LOG_WARNING("desktop_agent unavailable endpoint_fp={} replaced_existing={} "
                       "replacement_reason={} path_fp={} expected_fp={} reported_path_fp={} "
                       "reported_fp={} replaced_path_fp={} replaced_fp={} error={}",
            endpoint_fp, agent.replaced_existing, agent.replacement_reason, path_fp,
            agent.expected_fp, reported_path_fp, agent.reported_fp, replaced_path_fp,
            agent.replaced_fp, agent.error);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const DesktopBuildMetadata &metadata = desktop_build_metadata();
    // Help and version before any application object, so they work without a display.
    if (const std::optional<int> answered = answer_help_or_version(argc, argv, metadata.version))
        return *answered;

    // Qt Quick Controls fixes its style when the first QML importing it is loaded, so this has to
    // come before the engine loads anything.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    auto app = std::make_unique<QApplication>(argc, argv);
    // Held by pointer so that it can be destroyed before the application object, which Qt's image
    // classes depend on.
    auto icon = std::make_unique<QIcon>(QStringLiteral(":/qml/assets/vorlenfile-logo.png"));
    QApplication::setWindowIcon(*icon);
    // Qt builds its standard paths and settings locations from these names, so they are set before
    // the configuration and state paths are worked out.
    QCoreApplication::setOrganizationName(QStringLiteral("VorlenFile"));
    QCoreApplication::setApplicationName(QStringLiteral("VorlenFile"));
    QCoreApplication::setApplicationVersion(metadata.version);
    install_translator(*app);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VorlenFile"));
    parser.addOption(desktop_help_option());
    parser.addVersionOption();
    const QCommandLineOption config_option = desktop_config_option();
    parser.addOption(config_option);
    // Ends the process with 1 and the parser's message on an unknown option or missing value.
    parser.process(*app);

    auto loaded = std::make_unique<DesktopConfigLoadResult>(
        load_desktop_config(parser.value(config_option).trimmed()));
    if (!loaded->ok) {
        write_error_line(loaded->error);
        // The same relative order as in the normal teardown: configuration, icon, application
        // last.
        loaded.reset();
        icon.reset();
        app.reset();
        return 1;
    }
    // A reference into *loaded, so nothing may use config after loaded.reset() in the teardown.
    const DesktopConfig &config = loaded->config;

    // A state path that can't be determined does not stop the start. The error is kept for the
    // desktop_state log line and the window runs without a store.
    QString state_path_error;
    const QString state_path = desktop_state_default_path(loaded->profile_id, &state_path_error);
    const QString secure_store_service = desktop_secure_store_service_name(loaded->profile_id);

    initLogger(
        "VorlenFileDesktop", config.log_dir.toStdString(), config.log_debug, kDesktopLogFileBytes);
    install_qt_message_logger();
    // SIGTERM and SIGINT end the event loop, so the teardown below runs.
    const TerminationSignals termination_signals(QStringLiteral("desktop_app"));

    // Enabled after the logger is set up, so that the resulting status can be logged on the next
    // line.
    const DesktopCrashDumpStatus crash = enable_desktop_crash_dumps(
        config.log_dir, QStringLiteral("desktop"), metadata.version, {});
    log_desktop_crash_dump_status(QStringLiteral("desktop_app"), crash);

    VF_LOG_INFO("desktop_app start config_path_fp={} config_source={} override_requested={} "
                "profile_id_fp={} loaded={} log_dir_fp={} log_debug={} state_path_fp={} "
                "secure_store_service_fp={} secure_store_timeout_ms={}",
        diagnostic_fingerprint(loaded->config_path),
        desktop_config_load_source_to_string(loaded->source), loaded->override_requested,
        diagnostic_fingerprint(loaded->profile_id), loaded->loaded,
        diagnostic_fingerprint(config.log_dir), config.log_debug,
        diagnostic_fingerprint(state_path), diagnostic_fingerprint(secure_store_service),
        config.secure_store_timeout_ms);
    VF_LOG_INFO("desktop_build version={} version_code={} platform={} arch={} package_kind={} "
                "channel={} update_mode={} store_id={} store_managed={} self_hosted_updates={}",
        metadata.version, metadata.version_code, metadata.platform, metadata.arch,
        metadata.package_kind, metadata.distribution_channel, metadata.update_mode,
        metadata.store_id, metadata.store_managed, metadata.self_hosted_updates);
    // A load can succeed and still carry an error text; that is only worth a warning, since a load
    // that failed has already ended the process.
    if (!loaded->error.isEmpty())
        VF_LOG_WARNING("desktop_config error={}", loaded->error);

    // Blocks before any window exists; every outcome goes on to the window.
    auto agent = std::make_unique<DesktopAgentStartupResult>(
        ensure_desktop_agent_running(*loaded, kAgentStartBudgetMs));
    log_agent_startup(*agent);

    auto store = std::make_unique<SqliteDesktopStateStore>(state_path);
    QString store_error = state_path_error;
    // With an empty path open() is skipped, and store_error still holds the reason from the path
    // lookup.
    const bool store_open = !state_path.isEmpty() && store->open(&store_error);
    VF_LOG_INFO("desktop_state path_fp={} open={} error={}", diagnostic_fingerprint(state_path),
        store_open, store_error);
    // Null stands for "no stored state". The resolver and the controller get this pointer rather
    // than store.get(), so neither is handed a store that failed to open.
    SqliteDesktopStateStore *open_store = store_open ? store.get() : nullptr;

    auto resolver = std::make_unique<DesktopEndpointResolver>(config, open_store);
    // The session's address is the default; the environment override below replaces it only if it
    // passes the address rule, and a rejected one leaves it as it is.
    auto web_base_url = std::make_unique<QUrl>(resolver->active_session_endpoint().app_base_url);
    bool web_base_from_environment = false;
    const QString web_base_override = qEnvironmentVariable("VORLENFILE_WEB_BASE_URL").trimmed();
    if (!web_base_override.isEmpty()) {
        // Configuration like the bootstrap addresses, so it passes the same address rule.
        const QUrl override_url(web_base_override, QUrl::TolerantMode);
        if (desktop_url_is_allowed(override_url, config.allow_local_http)) {
            *web_base_url = override_url;
            // Passed on to the controller, which can't tell from the address alone where it came
            // from.
            web_base_from_environment = true;
            VF_LOG_WARNING("legacy_web_base_override endpoint={}", diagnostic_url(override_url));
        } else {
            VF_LOG_WARNING(
                "legacy_web_base_override rejected endpoint={}", diagnostic_url(override_url));
        }
    }
    VF_LOG_INFO("desktop_bootstrap endpoint={}",
        diagnostic_endpoint(resolver->active_session_endpoint().api_base_url));

    std::unique_ptr<SecureStore> secure_store
        = make_platform_secure_store(secure_store_service, config.secure_store_timeout_ms);

    // The resolver, the secure store and the state store go in as raw pointers that main still
    // owns, so the controller has to be destroyed before them.
    auto controller = std::make_unique<DesktopAppController>(resolver.get(), secure_store.get(),
        *web_base_url, web_base_from_environment, open_store, nullptr, *agent);
    // The stored theme, and every change of it, sets the platform colour scheme.
    const auto apply_theme = [controller = controller.get()] {
        apply_desktop_theme_setting(controller->appSettingTheme());
    };
    // Applied once by hand, because the signal connected below covers only later changes.
    apply_theme();
    // The lambda holds a raw controller pointer. That is sound because the controller is also the
    // sender: its destruction drops the connection.
    QObject::connect(
        controller.get(), &DesktopAppController::appSettingsChanged, app.get(), apply_theme);

    auto engine = std::make_unique<QQmlApplicationEngine>();
    // The module's qmldir sits at ":/VorlenFile/Desktop/qmldir".
    engine->addImportPath(QStringLiteral("qrc:/"));
    // The account module's qmldir sits at ":/qt/qml/VorlenFile/Account/qmldir".
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Set before load(), because the bindings in Main.qml look up desktopController while the
    // objects are being created.
    engine->rootContext()->setContextProperty(
        QStringLiteral("desktopController"), controller.get());
    // Queued, because load() can fail before exec() has started, and an exit() without a running
    // loop has no effect. The queued call is delivered once the loop runs and makes exec() return
    // -1.
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreationFailed, app.get(),
        [] { QCoreApplication::exit(-1); }, Qt::QueuedConnection);
    engine->load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    // The list is empty after a failed load. Control still goes on to exec(), where the queued
    // exit above ends the process.
    if (!engine->rootObjects().isEmpty()) {
        // The cast gives null when the root object is not a window; the icon and the attention
        // window are then left unset.
        if (auto *window = qobject_cast<QQuickWindow *>(engine->rootObjects().constFirst())) {
            window->setIcon(*icon);
            controller->setMainWindowForAttention(window);
        }
    }

    const int exit_code = QCoreApplication::exec();
    VF_LOG_INFO("desktop_app exit code={}", exit_code);

    // Users go before what they use. The engine's bindings refer to the controller, the controller
    // borrows the secure store, resolver and state store, and the resolver was given the state
    // store too. The application object goes last, after the remaining Qt objects held here.
    engine.reset();
    controller.reset();
    secure_store.reset();
    web_base_url.reset();
    resolver.reset();
    store.reset();
    agent.reset();
    loaded.reset();
    icon.reset();
    app.reset();
    return exit_code;
}
