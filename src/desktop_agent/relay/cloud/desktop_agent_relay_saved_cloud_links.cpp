/*
 * Answers requests to list or forget the share links of cloud sends that the transfer queue still
 * holds. A listing walks the stored queue rows, opens each matching row's protected state and
 * builds one JSON entry per link. Forgetting starts from that same listing, accepts only ids it
 * marked as forgettable, and then removes the parent rows together with the rows naming them as
 * parent. The account and queue generation noted at the start are compared again after each
 * listing and inside the removal, so an answer never mixes two sessions.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

// "cloudLinks.list" and "cloudLinks.forget": the links of admitted cloud sends kept in the queue,
// and their removal with the files that point at them in one guarded transaction.
namespace vorlen::desktop::agent_detail {

namespace {

using Record = DesktopTransferQueueRecord;
using Records = std::vector<DesktopTransferQueueRecord>;

// The invalid_selection message spells out the same limit, so the two have to change together.
constexpr qsizetype kMaxForget = 100;

// Used when a row yields no local state and the secure store gave no error text of its own, for
// example when the secret was read but did not parse.
const QString kPartialRead = QStringLiteral("Some saved Cloud links could not be read from protected storage.");

// Only a JSON true counts: a missing key, the number 1 and the text "true" all read as false.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Folds the spellings of the private workspace into one key, so a row stored with an empty
// workspace id matches a request for "private" or "private_workspace". Compare workspace ids only
// after passing both sides through here.
QString workspace_key(const QString &workspace_id)
{
    return workspace_id.isEmpty() || workspace_id == QLatin1String("private") ? QStringLiteral("private_workspace")
                                                                              : workspace_id;
}

bool in_scope(const Record &record, const QString &key)
{
    return record.product == DesktopTransferQueueProduct::relay && record.direction == DesktopTransferQueueDirection::send
        && workspace_key(record.workspace_id) == key;
}

} // namespace

// Fails in two ways. If the queue cannot be read, the result is empty and error is set; if single
// rows cannot be opened, they are left out, error holds the latest reason and the other links are
// still returned. Callers must therefore read error even when links came back.
QJsonArray AgentRelayRuntimeService::Impl::saved_cloud_links(const QString &workspace_id, QString *error)
{
    QString read_error;
    // With no state store there are no rows and no error, so the result is an empty list.
    const Records records = state_store != nullptr ? state_store->transfer_queue_records(&read_error) : Records();
    if (!read_error.isEmpty()) {
        if (error != nullptr)
            *error = read_error;
        return {};
    }
    const QString owner = active_account_id ? active_account_id().trimmed() : QString();
    const QString key = workspace_key(workspace_id);
    const bool allow_http = relay_config_for_send().allow_local_http;
    QJsonArray links;
    for (const Record &record : records) {
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        // The plain payload is tested first, so the secure store is read only for admitted parent
        // sends of this workspace.
        if (record.direction != DesktopTransferQueueDirection::send || !payload_flag(payload, "cloud_parent_draft")
            || !payload_flag(payload, "cloud_admitted") || workspace_key(record.workspace_id) != key)
            continue;
        QString secret_error;
        const std::optional<QString> secret
            = secure_store != nullptr ? secure_store->read_text(record.secret_ref, &secret_error) : std::nullopt;
        // A secret that came with an error text is treated as unread, even if a value was
        // returned.
        const std::optional<QJsonObject> local
            = secret && secret_error.isEmpty() ? bundle_local_state_from_record(record, *secret) : std::nullopt;
        if (!local) {
            if (error != nullptr)
                *error = fallback_error(secret_error, kPartialRead);
            continue;
        }
        // Rows of another account are passed over without touching error, since their presence is
        // no read failure.
        if (local->value(QStringLiteral("owner_identity")).toString() != owner)
            continue;
        const QUrl link = cloud_link_from_local_state(record, *local, allow_http);
        if (link.isEmpty())
            continue;
        const QJsonObject body = local->value(QStringLiteral("cloud_create_body")).toObject();
        // A blank name falls back to the queue's display name; a name with other characters is
        // sent untrimmed.
        const QString friendly = body.value(QStringLiteral("friendly_name")).toString();
        const auto safe_state
            = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
        // Byte counts and times travel as decimal text, because a JSON number is commonly read as
        // a double and loses exact integers above 2^53. can_forget is worked out against the full
        // record list, not just the rows listed here.
        links.append(QJsonObject{
            {QStringLiteral("id"), record.transfer_id},
            {QStringLiteral("workspace_id"), workspace_key(record.workspace_id)},
            {QStringLiteral("share_url"), link.toString(QUrl::FullyEncoded)},
            {QStringLiteral("friendly_name"), friendly.trimmed().isEmpty() ? record.display_name : friendly},
            {QStringLiteral("funding"), body.value(QStringLiteral("funding"))},
            {QStringLiteral("logical_bytes"),
             safe_state ? QString::number(safe_state->total_size) : QStringLiteral("0")},
            {QStringLiteral("created_at"), QString::number(record.created_at)},
            {QStringLiteral("local_state"), desktop_transfer_queue_state_to_string(record.state)},
            {QStringLiteral("history_only"), payload_flag(payload, "history_only")},
            {QStringLiteral("can_forget"), can_forget_cloud_parent(record, records)},
        });
    }
    return links;
}

// Every method other than "cloudLinks.forget" is handled as a listing. Each early exit goes
// through fail, so a caller that supplied a reply function gets one answer on every path.
void AgentRelayRuntimeService::Impl::handle_saved_cloud_links(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString id = ipc::request_id(request);
    const bool forget = ipc::request_method(request) == QLatin1String("cloudLinks.forget");
    const QJsonObject params = ipc::request_params(request);
    const QJsonValue workspace_value = params.value(QStringLiteral("workspace_id"));
    const QString workspace_id
        = workspace_value.isString() ? workspace_value.toString() : QStringLiteral("private_workspace");
    const auto fail = [&](const char *code, const QString &message, bool retryable) {
        if (reply)
            reply(ipc::make_error_response(id, QString::fromLatin1(code), message, retryable));
    };

    // Reads the account afresh on each call, which is what lets scope_current notice a switch made
    // after scope_owner was taken.
    const auto owner_now = [this] { return active_account_id ? active_account_id().trimmed() : QString(); };
    const bool signed_in = session_state != nullptr && session_state->signed_in;
    if (!signed_in || owner_now().isEmpty())
        return fail("authentication_required", QStringLiteral("Sign in to view saved Cloud links."), false);
    if (!state_store_open() || secure_store == nullptr)
        return fail("protected_storage_unavailable", QStringLiteral("Protected Cloud link storage is unavailable."),
                    true);

    // The account and the runtime state the request began under; a change means the links it
    // read may belong to someone else.
    const QString scope_owner = owner_now();
    const qint64 scope_generation = queue_generation;
    const auto scope_current = [this, scope_owner, scope_generation, owner_now] {
        return session_state != nullptr && session_state->signed_in && owner_now() == scope_owner
            && queue_generation == scope_generation;
    };
    const auto stale = [&] {
        fail("stale_scope", QStringLiteral("The saved Cloud link account changed. Refresh and try again."), true);
    };

    QString error;
    // For a forget request this listing is also the list of permitted ids, so a row whose secret
    // cannot be read cannot be selected.
    QJsonArray links = saved_cloud_links(workspace_id, &error);
    if (!scope_current())
        return stale();

    if (forget) {
        QSet<QString> selected;
        // One id that is not listed, or is listed with can_forget false, rejects the whole request
        // before anything is removed. Repeated ids collapse in the set, so the same id sent twice
        // counts once towards the limit.
        for (const QJsonValue &element : params.value(QStringLiteral("transfer_ids")).toArray()) {
            const QString wanted = element.isString() ? element.toString() : QString();
            const bool listed = std::any_of(links.begin(), links.end(), [&](const QJsonValue &link) {
                const QJsonObject entry = link.toObject();
                return entry.value(QStringLiteral("id")).toString() == wanted
                    && entry.value(QStringLiteral("can_forget")).toBool();
            });
            if (!listed)
                return fail("link_in_use",
                            QStringLiteral("A selected link is unavailable or still needed by a transfer or cleanup."),
                            false);
            selected.insert(wanted);
        }
        if (selected.isEmpty() || selected.size() > kMaxForget)
            return fail("invalid_selection", QStringLiteral("Select between 1 and 100 saved links."), false);

        QString read_error;
        const Records stored = state_store->transfer_queue_records(&read_error);
        const QString key = workspace_key(workspace_id);
        // Gathers what goes together: the chosen parent rows and the rows whose payload names one
        // of them as parent. These copies are also what the transaction compares the current rows
        // with.
        Records candidates;
        for (const Record &record : stored) {
            if (!in_scope(record, key))
                continue;
            const QJsonObject payload = json_object_from_compact(record.payload_json);
            if ((payload_flag(payload, "cloud_parent_draft") && selected.contains(record.transfer_id))
                || selected.contains(payload.value(QStringLiteral("cloud_parent_transfer_id")).toString()))
                candidates.push_back(record);
        }
        Records removed;
        QString remove_error;
        bool removed_ok = false;
        if (read_error.isEmpty()) {
            // Decided once, inside the transaction, against the rows as they are then.
            std::optional<bool> verdict;
            // Holds only if the scope is unchanged, each candidate still exists with equal
            // content, and the parents found now are exactly the selected ones. With A and B
            // selected and B no longer a parent row, parents is {A} and nothing is removed.
            const auto still_valid = [&](const Records &current) {
                if (!scope_current())
                    return false;
                for (const Record &candidate : candidates) {
                    const auto found = std::find_if(current.begin(), current.end(),
                                                    [&](const Record &row) { return row.queue_id == candidate.queue_id; });
                    if (found == current.end() || !desktop_transfer_queue_record_semantically_equal(*found, candidate))
                        return false;
                }
                QSet<QString> parents;
                for (const Record &row : current) {
                    if (!in_scope(row, key) || !selected.contains(row.transfer_id)
                        || !payload_flag(json_object_from_compact(row.payload_json), "cloud_parent_draft"))
                        continue;
                    // Asked again with the current rows, because a transfer may have begun to need
                    // the link since the listing.
                    if (!can_forget_cloud_parent(row, current))
                        return false;
                    parents.insert(row.transfer_id);
                }
                return parents == selected;
            };
            removed_ok = state_store->remove_transfer_queue_records_if(
                candidates,
                [&](const Record &row, const Records &current) {
                    // The first row asked about settles the answer for all, so the rows are
                    // accepted or refused as a group.
                    if (!verdict)
                        verdict = still_valid(current);
                    return *verdict && in_scope(row, key);
                },
                &removed, &remove_error);
        }
        // A removal count that differs from the candidates is reported as a failure too, even when
        // the store call succeeded.
        if (!read_error.isEmpty() || !removed_ok || removed.size() != candidates.size())
            return fail("link_forget_failed",
                        fallback_error(read_error.isEmpty() ? remove_error : read_error,
                                       QStringLiteral("Saved Cloud links changed. Refresh and try again.")),
                        true);
        // Runs after the store has confirmed the removal, so a failed removal never reaches the
        // service's own queue handling.
        for (const Record &record : removed)
            apply_persisted_queue_removal(record);
        refresh_relay_state();
        // saved_cloud_links writes error only on failure, so a message from the first listing
        // would otherwise be sent with the new links.
        error.clear();
        links = saved_cloud_links(workspace_id, &error);
    }

    if (!scope_current())
        return stale();
    // ok may be true beside a non-empty error: that is the partial listing, where some rows could
    // not be opened.
    QJsonObject result{{QStringLiteral("ok"), true},
                       {QStringLiteral("links"), links},
                       {QStringLiteral("error"), error},
                       {QStringLiteral("workspace_id"), workspace_id}};
    if (forget)
        result.insert(QStringLiteral("snapshot"), publish_snapshot ? publish_snapshot() : QJsonObject());
    if (reply)
        reply(ipc::make_success_response(id, result));
}

} // namespace vorlen::desktop::agent_detail
