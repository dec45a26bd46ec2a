#pragma once

#include "../ipc/blocking_worker_pool_settle.h"
#include "desktop_agent/auth/desktop_agent_auth_service.h"
#include "desktop_agent/auth/desktop_agent_session_cookie_rotation_testing.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QJsonObject>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlen::desktop::agent_detail::testing {

// The service in the test process: the real worker pool, a real state database, the Secret
// Service of the test keyring and the devservice in two regions (EU first, the bootstrap).
class AuthServiceFixture : public ::testing::Test
{
protected:
    static constexpr int kWaitMs = 15000;

    AuthServiceFixture()
        : host({QStringLiteral("EU"), QStringLiteral("US")})
        , state(dir.filePath(QStringLiteral("state.sqlite")))
        , secure_store_service(
              QStringLiteral("vf-auth-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128)))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        QString error;
        ASSERT_TRUE(state.open(&error)) << error.toStdString();
        config = DesktopConfig::production_defaults();
        config.allow_local_http = false; // loopback is allowed all the same
        config.bootstrap_app_base_url = host.base_url(QStringLiteral("EU"));
        config.bootstrap_api_base_url = host.base_url(QStringLiteral("EU"));
        for (const QString &region : {QStringLiteral("EU"), QStringLiteral("US")}) {
            DesktopVerticalEndpoint endpoint;
            endpoint.code = region;
            endpoint.app_base_url = host.base_url(region);
            endpoint.api_base_url = host.base_url(region);
            config.verticals.insert(region, endpoint);
        }
        resolver = std::make_unique<DesktopEndpointResolver>(config, &state);
        secrets = make_platform_secure_store(secure_store_service, 3500);
        ASSERT_TRUE(secrets);
        client = std::make_unique<DesktopSessionClient>(resolver.get(), secrets.get(), nullptr);
    }

    void TearDown() override
    {
        pool.stop(5000);
        set_cookie_rotation_hooks_for_tests({});
    }

    // Builds the service with the limits a test needs; production values otherwise.
    void build(int poll_ms = 1000, int fallback_after = 4, int max_attempts = 310)
    {
        service = std::make_unique<AgentAuthRuntimeService>(poll_ms, 1800000);
        AgentSessionState &session = service->session_state();
        session.state_store_path = dir.filePath(QStringLiteral("state.sqlite"));
        session.state_store_open = true;
        session.secure_store_service = secure_store_service;
        session.secure_store_available = true;
        service->refresh_session_state_from_store(*resolver);
        AgentAuthRuntimeService::Dependencies deps;
        deps.config = &config;
        deps.endpoint_resolver = resolver.get();
        deps.session_client = client.get();
        deps.command_context = &context;
        deps.worker_pool = &pool;
        deps.publish_snapshot = [this] {
            published.push_back(service->auth_state());
            return QJsonObject{{QStringLiteral("sequence"), qint64(published.size())}};
        };
        deps.login_error_message = &runtime_support::login_error_message;
        deps.challenge_error_message = &runtime_support::challenge_error_message;
        deps.fallback_error = &runtime_support::fallback_error;
        deps.verification_fallback_after_polls = fallback_after;
        deps.challenge_poll_max_attempts = max_attempts;
        deps.refresh_session_state = [this] { service->refresh_session_state_from_store(*resolver); };
        deps.remember_active_session = [this](const QJsonObject &routing, const QUrl &app,
                                              const QUrl &api, const QString &key,
                                              std::optional<bool> remembered, qint64 expires_at,
                                              qint64 validated_at) {
            if (routing.isEmpty())
                return false;
            const bool saved = resolver->remember_active_session_from_routing_json(
                routing, app, api, key, remembered, expires_at, validated_at);
            service->refresh_session_state_from_store(*resolver);
            return saved;
        };
        deps.queue_secure_removes = [this](const QStringList &keys, const QString &reason) {
            removals.push_back(reason + QLatin1Char(':') + keys.join(QLatin1Char(',')));
        };
        deps.clear_vault_state = [this] { ++vault_clears; };
        deps.refresh_relay_product_context = [this] { ++relay_refreshes; };
        deps.background_work_allowed = [this] { return background_allowed; };
        deps.keepalive_interval_ms = keepalive_ms;
        deps.retry_delay_ms = retry_ms;
        deps.keepalive_busy_retry_ms = busy_retry_ms;
        service->configure(std::move(deps));
    }

    // Sends one request; the answer lands in `replies` at the returned index's slot.
    std::size_t call(const QString &method, const QJsonObject &params = {})
    {
        const std::size_t slot = replies.size();
        replies.emplace_back();
        const QJsonObject request{{QStringLiteral("id"), QStringLiteral("r%1").arg(slot)},
                                  {QStringLiteral("method"), method},
                                  {QStringLiteral("params"), params}};
        service->handle_ipc(request, [this, slot](QJsonObject response) {
            replies[slot] = response;
        });
        return slot;
    }

    [[nodiscard]] bool answered(std::size_t slot, int timeout_ms = kWaitMs)
    {
        return vf::test_support::wait_until([&] { return !replies[slot].isEmpty(); }, timeout_ms);
    }

    [[nodiscard]] bool reply_ok(std::size_t slot) const
    {
        return replies[slot].value(QStringLiteral("result")).toObject().value(u"ok").toBool();
    }

    [[nodiscard]] bool wait_for_state(const QString &state_name, int timeout_ms = kWaitMs)
    {
        return vf::test_support::wait_until(
            [&] { return service->auth_state().state == state_name; }, timeout_ms);
    }

    // Stands in for the user's browser opening the verification page.
    static int open_in_browser(const QUrl &url)
    {
        native::SerializedHttpClient browser;
        return browser.get(QNetworkRequest(url), 5000, -1).http_status;
    }

    static QString challenge_id_of(const QUrl &url)
    {
        return QUrlQuery(url).queryItemValue(QStringLiteral("challenge_id"), QUrl::FullyDecoded);
    }

    // Every pool job queued before this call has finished once it returns true.
    [[nodiscard]] bool settle_pool()
    {
        return test_support::settle_blocking_worker_pool(pool, kWaitMs);
    }

    // Everything posted to the runtime context before this call has run when it returns.
    [[nodiscard]] bool drain_context()
    {
        bool reached = false;
        QMetaObject::invokeMethod(&context, [&reached] { reached = true; }, Qt::QueuedConnection);
        return vf::test_support::wait_until([&] { return reached; }, kWaitMs);
    }

    std::optional<QString> stored(const QString &key)
    {
        QString error;
        return secrets->read_text(key, &error);
    }

    QString add_account(const QString &username, const QString &home = QString(),
                        const QByteArray &totp_secret = {})
    {
        devservice::DevAccount account;
        account.username = username;
        account.email = username + QStringLiteral("@example.test");
        account.password = QStringLiteral("correct horse");
        account.home_vertical = home;
        account.totp_secret = totp_secret;
        if (!totp_secret.isEmpty())
            account.recovery_codes = {QStringLiteral("rc-one"), QStringLiteral("rc-two")};
        return host.service().add_account(account);
    }

    QJsonObject sign_in_params(const QString &identifier, bool remember = true) const
    {
        return {{QStringLiteral("identifier"), identifier},
                {QStringLiteral("password"), QStringLiteral("correct horse")},
                {QStringLiteral("remember_me"), remember}};
    }

    // What the queued writes of rotated cookies did, in order, seen through the test hooks; a
    // write whose cookie has a gate waits at its start until the gate opens.
    struct RotatedWrites
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<QString> started;
        std::vector<QString> stored;
        std::map<QString, bool> gates; // cookie -> open

        void open(const QString &cookie)
        {
            const std::lock_guard lock(mutex);
            gates[cookie] = true;
            changed.notify_all();
        }
        std::vector<QString> started_now()
        {
            const std::lock_guard lock(mutex);
            return started;
        }
        std::vector<QString> stored_now()
        {
            const std::lock_guard lock(mutex);
            return stored;
        }
    };

    // Records every queued write, holding those of `held` cookies until open() is called.
    std::shared_ptr<RotatedWrites> watch_rotated_writes(const QStringList &held = {},
                                                        std::function<void(const QString &)>
                                                            report_numbered = {})
    {
        auto writes = std::make_shared<RotatedWrites>();
        for (const QString &cookie : held)
            writes->gates[cookie] = false;
        AgentCookieRotationHooksForTests hooks;
        hooks.report_numbered = std::move(report_numbered);
        hooks.write_started = [writes](const QString &cookie) {
            std::unique_lock lock(writes->mutex);
            writes->started.push_back(cookie);
            writes->changed.notify_all();
            writes->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
                const auto gate = writes->gates.find(cookie);
                return gate == writes->gates.end() || gate->second;
            });
        };
        hooks.store_write = [writes](const QString &cookie) {
            const std::lock_guard lock(writes->mutex);
            writes->stored.push_back(cookie);
        };
        set_cookie_rotation_hooks_for_tests(std::move(hooks));
        return writes;
    }

    devservice::DevServiceHost host;
    QTemporaryDir dir;
    SqliteDesktopStateStore state;
    QString secure_store_service;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    std::unique_ptr<SecureStore> secrets;
    std::unique_ptr<DesktopSessionClient> client;
    std::unique_ptr<AgentAuthRuntimeService> service;
    QObject context;
    AgentIpcBlockingWorkerPool pool;
    std::vector<AgentAuthState> published;
    std::vector<QJsonObject> replies;
    // Set before build(): the session lifecycle's delays and background-work switch.
    int keepalive_ms = 1800000;
    int retry_ms = 60000;
    int busy_retry_ms = 25;
    bool background_allowed = true;
    std::vector<QString> removals;
    int vault_clears = 0;
    int relay_refreshes = 0;
};

} // namespace vorlen::desktop::agent_detail::testing
