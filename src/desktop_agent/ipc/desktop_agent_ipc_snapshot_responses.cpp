/*
 * Builds the JSON responses that answer a request with a snapshot. Each builder names the sections
 * its feature needs, snapshot_result() copies them out to stand beside the whole snapshot, and
 * ipc::make_success_response() wraps the result with the request id. Some builders add a key of
 * their own before wrapping, and with_answer_text() reopens a finished response to add a text. No
 * state is kept between calls.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <initializer_list>

namespace vorlen::desktop::agent_detail {

namespace {

// A section missing from the snapshot is inserted as an empty object, and a missing sequence reads
// as 0, so apart from a large vault section the keys are there either way.
QJsonObject snapshot_result(bool ok, const QJsonObject &snapshot,
                            std::initializer_list<const char *> sections)
{
    QJsonObject result{
        {QStringLiteral("ok"), ok},
        {QStringLiteral("sequence"), snapshot.value(QStringLiteral("sequence")).toInteger()},
        {QStringLiteral("snapshot"), snapshot},
    };
    for (const char *section : sections) {
        const QString key = QString::fromLatin1(section);
        // With the limit at 1000, a vault section whose entry_count is 1000 is still copied and
        // one with 1001 is skipped. A missing entry_count reads as 0, so that section is copied.
        const QJsonObject copy = snapshot.value(key).toObject();
        // A large folder listing travels once, inside "snapshot" (which the window reads):
        // two copies of it would not fit one IPC message.
        if (key == QLatin1String("vault")
            && copy.value(QStringLiteral("entry_count")).toInt() > vault_response_single_copy_entries)
            continue;
        result.insert(key, copy);
    }
    return result;
}

} // namespace

QJsonObject make_agent_relay_snapshot_response(const QString &id, bool ok,
                                               const QJsonObject &snapshot)
{
    return ipc::make_success_response(id, snapshot_result(ok, snapshot, {"relay", "transfer_queue"}));
}

QJsonObject make_agent_vault_snapshot_response(const QString &id, bool ok,
                                               const QJsonObject &snapshot)
{
    return ipc::make_success_response(id, snapshot_result(ok, snapshot, {"vault", "transfer_queue"}));
}

QJsonObject make_agent_vault_move_destination_response(const QString &id, bool ok,
                                                       const QJsonObject &snapshot,
                                                       const QJsonObject &browser,
                                                       const QString &error)
{
    QJsonObject result = snapshot_result(ok, snapshot, {"vault", "transfer_queue"});
    // Just one of the two keys is present: `error` is ignored on success and `browser` on failure.
    if (ok)
        result.insert(QStringLiteral("move_destination_browser"), browser);
    else
        result.insert(QStringLiteral("move_destination_error"), error);
    return ipc::make_success_response(id, result);
}

QJsonObject make_agent_teams_snapshot_response(const QString &id, bool ok,
                                               const QJsonObject &snapshot)
{
    return ipc::make_success_response(id, snapshot_result(ok, snapshot, {"teams", "session"}));
}

QJsonObject make_agent_updates_snapshot_response(const QString &id, bool ok,
                                                 const QJsonObject &snapshot)
{
    return ipc::make_success_response(id, snapshot_result(ok, snapshot, {"updates"}));
}

QJsonObject make_agent_auth_snapshot_response(const QString &id, bool ok,
                                              const QJsonObject &snapshot)
{
    return ipc::make_success_response(id, snapshot_result(ok, snapshot, {"auth", "session"}));
}

QJsonObject make_agent_auth_confirmation_snapshot_response(const QString &id, bool confirmed,
                                                           const QJsonObject &snapshot)
{
    // "ok" is fixed at true here; a negative outcome shows in "confirmed" alone.
    QJsonObject result = snapshot_result(true, snapshot, {"auth", "session"});
    result.insert(QStringLiteral("confirmed"), confirmed);
    return ipc::make_success_response(id, result);
}

QString vault_action_busy_text()
{
    return QStringLiteral("Wait for the current Vault action to finish.");
}

QJsonObject with_answer_text(QJsonObject response, const QString &text)
{
    // value() returns a copy, so the changed result has to be put back into the response or the
    // text would be lost. "ok" and the snapshot stay as they were, an earlier "error" is replaced,
    // and a response without a "result" object gets one that holds just the text.
    QJsonObject result = response.value(QStringLiteral("result")).toObject();
    result.insert(QStringLiteral("error"), text);
    response.insert(QStringLiteral("result"), result);
    return response;
}

} // namespace vorlen::desktop::agent_detail
