/*
 * Turns the JSON of a Vault Sync request into one call on the engine and answers when the engine
 * reports back. handle_ipc decodes the method and its members into a plain call value, call_engine
 * picks the matching interactive operation, and the completion built here carries the answer.
 * Decoding refuses nothing but an unknown method name: odd member values fall back to defaults and
 * go on to the engine. Two errors are answered directly, for an unknown method and for a missing
 * engine. In the other cases the reply travels inside the completion, so the answer depends on the
 * engine calling it.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_ipc_service.h"

#include "desktop_agent/vault/desktop_agent_vault_unavailable.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace vorlen::desktop::agent_detail {

namespace {

using Call = AgentVaultSyncIpcCall;

// Equals the initial value of `days` in AgentVaultSyncIpcCall; keep the two in step, or a request
// without a usable number would decode to something other than the plain default.
constexpr int kDefaultRetentionDays = 14;

// No conversion takes place: the number 5, null and a missing member all become the empty text, so
// a caller cannot tell a wrong type from an empty value.
QString text_of(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// JSON booleans alone count. The number 1 and the text "true" both give the fallback, which may be
// false.
bool boolean_of(const QJsonValue &value, bool fallback)
{
    return value.isBool() ? value.toBool() : fallback;
}

// A whole JSON number, saturated to the int range (the engine clamps it further); anything
// else, a numeric text included, is the default.
int whole_days_of(const QJsonValue &value)
{
    if (!value.isDouble())
        return kDefaultRetentionDays;
    const double number = value.toDouble();
    // A fraction is not rounded: 7.5 truncates to 7, differs from itself and becomes the default
    // 14, while 7.0 passes as 7.
    if (!std::isfinite(number) || std::trunc(number) != number)
        return kDefaultRetentionDays;
    // Both bounds are tested while the value is still a double, because casting a double outside
    // the int range is undefined. 1e12 therefore ends as the largest int instead of reaching the
    // cast.
    if (number <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (number >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(number);
}

// An array keeps its order and duplicates, minus blank and non-text elements; one text is a
// one-path list.
QList<QString> relative_paths_of(const QJsonValue &value)
{
    QList<QString> paths;
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray()) {
            // Trimming touches the ends alone. [" a.md ", 3, "", "a.md"] gives ["a.md", "a.md"].
            const QString path = text_of(element).trimmed();
            if (!path.isEmpty())
                paths.append(path);
        }
        return paths;
    }
    // An object, a number or a missing member also arrives here, reads as empty text and yields an
    // empty list.
    const QString path = text_of(value).trimmed();
    if (!path.isEmpty())
        paths.append(path);
    return paths;
}

// Fills just the members a control uses. The rest keep their defaults, which matters because two
// calls compare equal member by member.
Call control_call(Call::Control control, const QString &sync_root_id)
{
    Call call;
    call.operation = Call::Operation::control;
    call.control = control;
    call.sync_root_id = sync_root_id;
    return call;
}

Call plain_call(Call::Operation operation)
{
    Call call;
    call.operation = operation;
    return call;
}

Call setting_call(Call::Operation operation, bool enabled)
{
    Call call;
    call.operation = operation;
    call.enabled = enabled;
    return call;
}

} // namespace

// Method names are compared exactly, case included. The result depends on the two arguments alone,
// with no engine needed, so decoding can be checked by comparing call values.
std::optional<AgentVaultSyncIpcCall> agent_vault_sync_ipc_call(const QString &method,
                                                               const QJsonObject &params)
{
    // A missing key reads as an undefined value, which the helpers above treat like a wrong type.
    // No branch has to test for presence.
    const auto member = [&params](const char *name) { return params.value(QLatin1String(name)); };
    if (method == QLatin1String("vault.sync.enable")) {
        Call call = plain_call(Call::Operation::enable);
        // Passed on untrimmed, unlike the relative paths of a restore.
        call.local_path = text_of(member("local_path"));
        return call;
    }
    // Disable and the two review answers act on the current root whatever the request names.
    if (method == QLatin1String("vault.sync.disable"))
        return control_call(Call::Control::disable, QString());
    if (method == QLatin1String("vault.sync.pause"))
        return control_call(Call::Control::pause, text_of(member("sync_root_id")));
    if (method == QLatin1String("vault.sync.resume"))
        return control_call(Call::Control::resume, text_of(member("sync_root_id")));
    if (method == QLatin1String("vault.sync.cancel"))
        return control_call(Call::Control::cancel, text_of(member("sync_root_id")));
    if (method == QLatin1String("vault.sync.now"))
        return plain_call(Call::Operation::sync_now);
    if (method == QLatin1String("vault.sync.safetyApply"))
        return control_call(Call::Control::apply_review, QString());
    if (method == QLatin1String("vault.sync.safetyRevert"))
        return control_call(Call::Control::revert_review, QString());
    if (method == QLatin1String("vault.sync.trash.refresh"))
        return plain_call(Call::Operation::refresh_trash);
    // Emptying and restoring share one operation and are told apart by `restore`, which stays
    // false here with an empty batch and no paths.
    if (method == QLatin1String("vault.sync.trash.empty"))
        return plain_call(Call::Operation::mutate_trash);
    if (method == QLatin1String("vault.sync.trash.restore")) {
        Call call = plain_call(Call::Operation::mutate_trash);
        call.restore = true;
        call.batch_id = text_of(member("batch_id"));
        call.relative_paths = relative_paths_of(member("relative_paths"));
        return call;
    }
    // The fallback belongs to the setting: without a usable `enabled`, this one and auto-prune
    // turn on, while restoring local deletes turns off.
    if (method == QLatin1String("vault.sync.settings.setPauseOnEmptyScan"))
        return setting_call(Call::Operation::set_pause_on_empty_scan, boolean_of(member("enabled"), true));
    if (method == QLatin1String("vault.sync.settings.setRestoreLocalDeletes"))
        return setting_call(Call::Operation::set_restore_local_deletes, boolean_of(member("enabled"), false));
    if (method == QLatin1String("vault.sync.trash.setRetentionDays")) {
        Call call = plain_call(Call::Operation::set_trash_retention_days);
        call.days = whole_days_of(member("days"));
        return call;
    }
    if (method == QLatin1String("vault.sync.trash.setAutoPrune"))
        return setting_call(Call::Operation::set_trash_auto_prune, boolean_of(member("enabled"), true));
    if (method == QLatin1String("vault.sync.refreshContext"))
        return plain_call(Call::Operation::refresh_context);
    return std::nullopt;
}

// The returned function can be copied freely, as std::function requires, because the reply sits
// behind a shared pointer. Whichever copy runs first takes it.
std::function<void(bool)> agent_vault_sync_ipc_completion(
    std::function<QJsonObject()> broadcast_snapshot, AgentVaultSyncSnapshotResponse make_response,
    const QString &request_id, AgentIpcReply reply)
{
    // Every copy the engine makes shares the one reply, so the window hears once.
    auto holder = std::make_shared<AgentIpcReply>(std::move(reply));
    return [broadcast_snapshot = std::move(broadcast_snapshot),
            make_response = std::move(make_response), request_id, holder](bool ok) {
        // An empty reply, already used or not given at all, ends the call before the broadcast, so
        // a repeated completion does not broadcast twice.
        if (!*holder)
            return;
        // The reply is taken out before any outside code runs. If the broadcast or the send led
        // back into this completion, the holder would already be empty.
        const AgentIpcReply send = std::exchange(*holder, AgentIpcReply());
        // The snapshot is broadcast before the answer is sent, and for a failed operation too;
        // `ok` only reaches the response. Without a broadcast function the answer carries an empty
        // object.
        const QJsonObject snapshot = broadcast_snapshot ? broadcast_snapshot() : QJsonObject();
        send(make_response(request_id, ok, snapshot));
    };
}

struct AgentVaultSyncIpcService::Impl
{
    Dependencies deps;

    // Requires a non-null engine, which handle_ipc checks first. Each branch passes `done` on
    // exactly once; a new operation needs its own case here, since there is no default branch to
    // answer for it.
    void call_engine(const Call &call, std::function<void(bool)> done) const
    {
        AgentVaultSyncEngineService &engine = *deps.engine;
        switch (call.operation) {
        case Call::Operation::enable:
            return engine.enable_interactive(call.local_path, std::move(done));
        case Call::Operation::control:
            // The kind crosses by its number, so the values of both enumerations must stay equal:
            // pause is 1 here and has to be 1 in the engine. Reordering either one would silently
            // run a different control.
            return engine.control_interactive(
                static_cast<AgentVaultSyncEngineService::InteractiveControl>(static_cast<int>(call.control)),
                call.sync_root_id, std::move(done));
        case Call::Operation::sync_now:
            return engine.sync_now_interactive(std::move(done));
        case Call::Operation::refresh_trash:
            return engine.refresh_trash_interactive(std::move(done));
        case Call::Operation::mutate_trash: {
            AgentVaultSyncEngineService::InteractiveTrashMutation mutation;
            mutation.restore = call.restore;
            mutation.batch_id = call.batch_id;
            mutation.relative_paths = call.relative_paths;
            return engine.mutate_trash_interactive(std::move(mutation), std::move(done));
        }
        case Call::Operation::set_pause_on_empty_scan:
            return engine.set_pause_on_empty_scan_interactive(call.enabled, std::move(done));
        case Call::Operation::set_restore_local_deletes:
            return engine.set_restore_local_deletes_interactive(call.enabled, std::move(done));
        case Call::Operation::set_trash_retention_days:
            return engine.set_trash_retention_days_interactive(call.days, std::move(done));
        case Call::Operation::set_trash_auto_prune:
            return engine.set_trash_auto_prune_interactive(call.enabled, std::move(done));
        case Call::Operation::refresh_context:
            return engine.refresh_context_interactive(std::move(done));
        }
    }
};

AgentVaultSyncIpcService::AgentVaultSyncIpcService(Dependencies dependencies)
    : d(std::make_shared<Impl>(Impl{std::move(dependencies)}))
{
}

AgentVaultSyncIpcService::~AgentVaultSyncIpcService() = default;

const QList<QString> &AgentVaultSyncIpcService::ipc_methods()
{
    // The registry holds every service's list, so it is complete before the services exist.
    return agent_vault_sync_ipc_methods();
}

// Every early return answers first if there is a reply, since the caller has no other sign that
// the request ended. The request id is read before decoding so that errors carry it too.
void AgentVaultSyncIpcService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString request_id = ipc::request_id(request);
    const std::optional<Call> call =
        agent_vault_sync_ipc_call(ipc::request_method(request), ipc::request_params(request));
    if (!call) {
        if (reply) {
            reply(ipc::make_error_response(request_id, QStringLiteral("method_not_found"),
                                           QStringLiteral("Unknown Vault Sync method"), false));
        }
        return;
    }
    // Without an engine nothing could ever answer; say so rather than leave the window waiting.
    if (!d->deps.engine) {
        if (reply) {
            reply(ipc::make_error_response(request_id, QStringLiteral("internal_error"),
                                           QStringLiteral("Vault Sync is not running."), false));
        }
        return;
    }
    // The two functions are copied from the dependencies and the reply is moved in, so the
    // completion needs nothing from this service when it runs later.
    d->call_engine(*call, agent_vault_sync_ipc_completion(d->deps.broadcast_snapshot,
                                                          d->deps.make_snapshot_response,
                                                          request_id, std::move(reply)));
}

} // namespace vorlen::desktop::agent_detail
