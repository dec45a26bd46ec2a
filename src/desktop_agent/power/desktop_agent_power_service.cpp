#include "desktop_agent/power/desktop_agent_power_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>
#include <QSet>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

bool relay_transfer_prevents_sleep(const relay::RelayTransferSnapshot &snapshot)
{
    using State = relay::RelayTransferState;
    switch (snapshot.state) {
    case State::preparing:
    case State::waiting_for_receiver:
    case State::connecting:
    case State::transferring:
    case State::reconnecting:
        return true;
    default:
        return false;
    }
}

struct SettingOutcome
{
    bool ok = false;
    QString error;
};

// Runs on a pool thread over a connection of its own; touches no service state.
SettingOutcome save_prevent_sleep_setting(bool store_open, const QString &path, bool wanted)
{
    SettingOutcome outcome;
    if (!store_open || path.trimmed().isEmpty()) {
        outcome.error = QStringLiteral("Local state storage is required for app settings.");
        return outcome;
    }
    try {
        SqliteDesktopStateStore store(path);
        if (!store.open(&outcome.error))
            return outcome;
        outcome.ok = store.set_setting(agent_prevent_sleep_setting_key(),
                                       wanted ? QStringLiteral("true") : QStringLiteral("false"),
                                       &outcome.error);
    } catch (const std::exception &error) {
        outcome = {false, QString::fromUtf8(error.what())};
    } catch (...) {
        outcome = {false, QStringLiteral("Unexpected app settings persistence failure.")};
    }
    return outcome;
}

} // namespace

QString agent_prevent_sleep_setting_key()
{
    return QStringLiteral("app.power.prevent_sleep.v1");
}

bool agent_prevent_sleep_setting_value(const std::optional<QString> &value)
{
    if (!value)
        return true;
    const QString text = value->trimmed().toLower();
    return text != QLatin1String("0") && text != QLatin1String("no")
           && text != QLatin1String("off") && text != QLatin1String("false");
}

bool vault_transfer_prevents_sleep(const vault::VaultTransferSnapshot &snapshot)
{
    // The state first: this runs over every kept transfer at each transfer change, and most of
    // them are waiting in the queue or have ended.
    using State = vault::VaultTransferState;
    switch (snapshot.state) {
    case State::preparing:
    case State::encrypting:
    case State::uploading:
    case State::downloading:
    case State::decrypting:
    case State::finalizing:
        break;
    default:
        return false;
    }
    return !QStringView(snapshot.batch_id).trimmed().startsWith(QLatin1String("vault-sync:"));
}

struct AgentPowerService::Impl : std::enable_shared_from_this<Impl>
{
    explicit Impl(Dependencies dependencies) : deps(std::move(dependencies)), context(deps.context)
    {
    }

    Dependencies deps;
    QPointer<QObject> context;
    bool request_in_flight = false;
    // Whether the last reconcile wanted the inhibition. A refusal leaves it set: the backend is
    // asked again only when it changes or the backend comes back, not at every transfer change.
    bool last_decision = false;
    std::int64_t generation = 0;
    // The Vault transfers that keep the machine awake, by id: kept as each one changes, counted
    // afresh by a full reconcile (a reset or a bulk change reports no transfer one by one).
    QSet<QString> vault_awake;

    void recount_vault()
    {
        vault_awake.clear();
        for (const vault::VaultTransferSnapshot &snapshot : deps.vault_state.transfers) {
            if (vault_transfer_prevents_sleep(snapshot))
                vault_awake.insert(snapshot.transfer_id.trimmed());
        }
    }

    bool wanted() const
    {
        const AgentPowerState &power = deps.power_state;
        if (!power.prevent_sleep_enabled || power.system_suspended)
            return false;
        for (const relay::RelayTransferSnapshot &snapshot : deps.relay_state().transfers) {
            if (relay_transfer_prevents_sleep(snapshot))
                return true;
        }
        return !vault_awake.isEmpty();
    }

    void broadcast()
    {
        if (deps.broadcast_snapshot)
            deps.broadcast_snapshot();
    }

    void reconcile(bool force)
    {
        deps.vault_state.sync.suspended = deps.power_state.system_suspended;
        const bool want = wanted();
        if (!force && want == last_decision)
            return;
        last_decision = want;
        const std::int64_t current = ++generation;
        if (!deps.apply_inhibition)
            return;
        std::weak_ptr<Impl> weak = weak_from_this();
        deps.apply_inhibition(want, [weak, current, want](bool result) {
            const auto self = weak.lock();
            // A newer reconcile superseded this one.
            if (!self || self->generation != current)
                return;
            const bool inhibited = result && want;
            if (inhibited != self->deps.power_state.inhibited) {
                self->deps.power_state.inhibited = inhibited;
                self->broadcast();
            }
        });
    }

    void finish_setting_request(const QString &id, bool ok,
                                const std::function<void(QJsonObject)> &respond)
    {
        const QJsonObject snapshot = deps.broadcast_snapshot ? deps.broadcast_snapshot()
                                                             : QJsonObject();
        respond(ipc::make_success_response(
            id, QJsonObject{
                    {QStringLiteral("ok"), ok},
                    {QStringLiteral("sequence"), snapshot.value(QStringLiteral("sequence"))},
                    {QStringLiteral("snapshot"), snapshot},
                    {QStringLiteral("power"), snapshot.value(QStringLiteral("power"))},
                }));
    }
};

AgentPowerService::AgentPowerService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentPowerService::~AgentPowerService() = default;

QStringList AgentPowerService::ipc_methods()
{
    return {QStringLiteral("power.setPreventSleep")};
}

void AgentPowerService::reconcile()
{
    d->recount_vault();
    d->reconcile(false);
}

void AgentPowerService::vault_transfer_changed(const vault::VaultTransferSnapshot &snapshot)
{
    const QString id = snapshot.transfer_id.trimmed();
    if (vault_transfer_prevents_sleep(snapshot))
        d->vault_awake.insert(id);
    else
        d->vault_awake.remove(id);
    d->reconcile(false);
}

void AgentPowerService::vault_transfer_removed(const QString &transfer_id)
{
    if (d->vault_awake.remove(transfer_id.trimmed()))
        d->reconcile(false);
}

void AgentPowerService::handle_backend_available()
{
    // A refused inhibition may be granted now; a held one went with the old service.
    if (d->last_decision || d->deps.power_state.inhibited) {
        d->recount_vault();
        d->reconcile(true);
    }
}

void AgentPowerService::handle_system_sleep_state(bool suspended)
{
    if (suspended == d->deps.power_state.system_suspended)
        return;
    d->deps.power_state.system_suspended = suspended;
    d->deps.vault_state.sync.suspended = suspended;
    // Forced: sleep drops the inhibition, wake evaluates afresh.
    d->recount_vault();
    d->reconcile(true);
    d->broadcast();
    if (!suspended && d->deps.on_wake)
        d->deps.on_wake();
}

void AgentPowerService::handle_ipc(const QJsonObject &request,
                                   std::function<void(QJsonObject)> respond)
{
    const QString id = ipc::request_id(request);
    const QJsonValue enabled = ipc::request_params(request).value(QStringLiteral("enabled"));
    if (!enabled.isBool()) {
        respond(ipc::make_error_response(id, QStringLiteral("invalid_params"),
                                         QStringLiteral("enabled must be a boolean"), false));
        return;
    }
    if (d->request_in_flight) {
        d->finish_setting_request(id, false, respond);
        return;
    }
    d->request_in_flight = true;
    const bool wanted = enabled.toBool();
    // Only the completion answers; a job that never completes drops the reply with it.
    auto holder = std::make_shared<std::function<void(QJsonObject)>>(std::move(respond));
    std::weak_ptr<Impl> weak = d;
    QPointer<QObject> context = d->context;
    const bool store_open = d->deps.session_state.state_store_open;
    const QString path = d->deps.session_state.state_store_path;
    const bool queued = d->deps.worker_pool.enqueue([weak, context, id, wanted, store_open, path,
                                                     holder] {
        const SettingOutcome outcome = save_prevent_sleep_setting(store_open, path, wanted);
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context.data(),
            [weak, id, wanted, outcome, holder] {
                const auto self = weak.lock();
                if (!self || !*holder)
                    return;
                const auto reply = std::exchange(*holder, {});
                self->request_in_flight = false;
                if (outcome.ok) {
                    self->deps.power_state.prevent_sleep_enabled = wanted;
                    self->recount_vault();
                    self->reconcile(false);
                } else {
                    VF_LOG_WARNING("desktop_agent power_setting_save_failed error={}",
                                   outcome.error);
                }
                self->finish_setting_request(id, outcome.ok, reply);
            },
            Qt::QueuedConnection);
    });
    if (!queued) {
        d->request_in_flight = false;
        d->finish_setting_request(id, false, *holder);
    }
}

} // namespace vorlen::desktop::agent_detail
