/*
 * Keeps two tables of handlers, one by exact name and one by name prefix, and passes a request to
 * at most one handler. Dispatch tries the exact name first, then falls back to the longest
 * matching prefix, and gives up when neither yields a usable handler. Nothing here locks, so
 * registration must be finished before another thread starts to dispatch.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

void AgentIpcFeatureRouter::register_handler(const QStringList &methods,
                                             const AgentIpcHandler &handler)
{
    for (const QString &method : methods) {
        const QString name = method.trimmed();
        if (!name.isEmpty())
            handlers_.insert(name, handler);
    }
}

void AgentIpcFeatureRouter::register_family_handler(const QString &prefix,
                                                    const AgentIpcHandler &handler)
{
    if (!prefix.trimmed().isEmpty())
        family_handlers_.insert(prefix.trimmed(), handler);
}

bool AgentIpcFeatureRouter::dispatch(const QJsonObject &request, AgentIpcReply &reply) const
{
    const QString method = ipc::request_method(request);
    const auto found = handlers_.constFind(method);
    if (found != handlers_.constEnd()) {
        // An empty handler under an exact name ends the search here; no family is tried for it.
        if (!found.value())
            return false;
        found.value()(request, std::move(reply));
        return true;
    }
    // The longest family wins, so a nested family can have its own handler.
    const AgentIpcHandler *family = nullptr;
    qsizetype family_length = 0;
    for (auto it = family_handlers_.constBegin(); it != family_handlers_.constEnd(); ++it) {
        // With "vault." and "vault.sync." registered, "vault.sync.foo" matches both, and length 11
        // beats 6 in whatever order the hash is walked.
        if (it.value() && method.startsWith(it.key()) && it.key().size() > family_length) {
            family = &it.value();
            family_length = it.key().size();
        }
    }
    if (!family)
        return false;
    (*family)(request, std::move(reply));
    return true;
}

} // namespace vorlen::desktop::agent_detail
