#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace vorlen::desktop::agent_detail {

using AgentIpcReply = std::function<void(QJsonObject)>;
using AgentIpcHandler = std::function<void(const QJsonObject &request, AgentIpcReply reply)>;

// Method name to the feature service that serves it. Filled on the main thread before the
// server listens, read only on the runtime thread afterwards.
class AgentIpcFeatureRouter
{
public:
    // Names are trimmed and blanks skipped; a later registration of a name wins.
    void register_handler(const QStringList &methods, const AgentIpcHandler &handler);
    // Serves every name beginning with `prefix` that no name registration covers, so a
    // feature can answer a misspelt method of its own family in its own words.
    void register_family_handler(const QString &prefix, const AgentIpcHandler &handler);
    // True when a handler took the request; `reply` has then been moved into it and must
    // not be used. False leaves `reply` untouched.
    bool dispatch(const QJsonObject &request, AgentIpcReply &reply) const;

private:
    QHash<QString, AgentIpcHandler> handlers_;
    QHash<QString, AgentIpcHandler> family_handlers_;
};

} // namespace vorlen::desktop::agent_detail
