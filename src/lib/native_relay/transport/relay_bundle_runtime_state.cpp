/*
 * Derives new bundle safe states from local events and server replies, doing no I/O of its own.
 * The helpers for a single child copy the state, find the child by id and return the changed copy,
 * or nothing when the event does not fit. The two reconcile functions first check the whole reply
 * against the state and then walk the children, so one bad entry rejects the reply and no
 * half-updated state comes back as ok. Zero-byte children have no stream: they need no session and
 * the server's child lists must not count them.
 */
#include "native_relay/transport/relay_bundle_runtime_state.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>

namespace vorlen::native {

using desktop::relay::RelayBundleChildSafeState;
using desktop::relay::RelayBundleSafeState;
using desktop::relay::RelayTransferState;

namespace {

// The context here must equal the one in each QT_TRANSLATE_NOOP below, otherwise the marked texts
// are extracted but never found at run time.
QString tr(const char *text)
{
    return QCoreApplication::translate("Zazuv", text);
}

QString refresh_mismatch_text()
{
    return tr(QT_TRANSLATE_NOOP("Zazuv", "Zazuv bundle refresh did not match this transfer."));
}

QString refresh_invalid_text()
{
    return tr(QT_TRANSLATE_NOOP("Zazuv", "Zazuv bundle refresh metadata is invalid."));
}

QString delivery_mismatch_text()
{
    return tr(QT_TRANSLATE_NOOP("Zazuv", "Delivery confirmation did not match this bundle. Saved files are preserved."));
}

// A JSON number, or a string holding a decimal number; anything else is 0.
qint64 expiry_of(const QJsonValue &value)
{
    // A number with a fraction or outside the 64-bit range also becomes 0, which callers treat as
    // long expired.
    if (value.isDouble())
        return value.toInteger(0);
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok, 10);
        return ok ? number : 0;
    }
    return 0;
}

// b must not be negative, or max - b itself overflows. With a = max - 10 and b = 60, a exceeds max
// - 60 and the result stays at max instead of wrapping to a negative time.
qint64 saturating_add(qint64 a, qint64 b)
{
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

// The pointer leads into state.children, so it holds only until that list changes or state goes
// away. Callers pass their own copy, which keeps their input untouched.
RelayBundleChildSafeState *find_child(RelayBundleSafeState &state, const QString &child_id)
{
    const auto it = std::find_if(state.children.begin(), state.children.end(),
        [&](const RelayBundleChildSafeState &child) { return child.child_id == child_id; });
    return it == state.children.end() ? nullptr : &*it;
}

// Relies on Result starting with ok = false; the state inside stays default and must not be used.
template <typename Result>
Result failed(QString error)
{
    Result result;
    result.error = std::move(error);
    return result;
}

} // namespace

// The safe state decides the id; the payload's own parent field can only confirm it. With
// bundle_id "b1", a missing parent or "b1" gives "b1", while "b2" is a contradiction and gives
// empty.
QString RelayBundleRuntimeState::canonical_parent_id(const QJsonObject &payload)
{
    const QString parent = payload.value(QStringLiteral("bundle_parent_transfer_id")).toString().trimmed();
    const auto state = desktop::relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    if (!state)
        return {};
    if (parent.isEmpty() || parent == state->bundle_id)
        return state->bundle_id;
    return {};
}

bool RelayBundleRuntimeState::refresh_parent_matches(
    const QJsonObject &payload, const QString &first_id, const QString &second_id)
{
    const QString parent = canonical_parent_id(payload);
    // Without the emptiness test, an undecidable parent would match two empty ids.
    return !parent.isEmpty() && parent == first_id && parent == second_id;
}

// One unfinished child with a missing or nearly expired session is enough for true. Sessions are
// looked up by child id, so their order is free and surplus entries do no harm.
bool RelayBundleRuntimeState::sessions_need_refresh(
    const RelayBundleSafeState &state, const QJsonArray &sessions, qint64 now)
{
    for (const RelayBundleChildSafeState &child : state.children) {
        if (child.size <= 0 || desktop::relay::relay_is_terminal_state(child.state))
            continue;
        const auto session = std::find_if(sessions.begin(), sessions.end(), [&](const QJsonValue &entry) {
            return entry.toObject().value(QStringLiteral("child_transfer_id")).toString() == child.child_id;
        });
        if (session == sessions.end())
            return true;
        const qint64 expires = expiry_of((*session).toObject().value(QStringLiteral("relay_token_expires_at")));
        // With now = 1000, an expiry of 1060 asks for renewal and 1061 does not. An unreadable
        // expiry arrives as 0 and so asks for it too.
        if (saturating_add(now, 60) >= expires)
            return true;
    }
    return false;
}

// Copies progress and resume fields but leaves the child's transfer state alone;
// with_child_snapshot handles that one. An unknown child id gives nullopt.
std::optional<RelayBundleSafeState> RelayBundleRuntimeState::with_child_resume(
    const RelayBundleSafeState &state, const QString &child_id,
    const desktop::relay::RelayResumeMetadata &resume)
{
    RelayBundleSafeState updated = state;
    RelayBundleChildSafeState *child = find_child(updated, child_id);
    if (!child)
        return std::nullopt;
    // Keeps progress within 0 and the file size: for a size of 100, an offset of 150 becomes 100
    // and -1 becomes 0.
    child->bytes_transferred = resume.staked_offset >= 0 ? std::min(child->size, resume.staked_offset) : 0;
    child->attempt_id = resume.encryption_attempt_id;
    child->transfer_url = resume.transfer_url.toString(QUrl::FullyEncoded);
    child->encrypted_staked_chunk_index = std::max<qint64>(0, resume.encrypted_staked_chunk_index);
    child->encrypted_next_frame_index = std::max<qint64>(0, resume.encrypted_next_frame_index);
    child->checkpoint_tag = resume.checkpoint_tag;
    child->profile_tag = resume.profile_tag;
    child->upload_init_accepted = resume.upload_init_accepted;
    return updated;
}

// Takes over only the state of the snapshot, not its byte counts. A move from one terminal state
// to another is accepted.
std::optional<RelayBundleSafeState> RelayBundleRuntimeState::with_child_snapshot(
    const RelayBundleSafeState &state, const QString &child_id,
    const desktop::relay::RelayTransferSnapshot &snapshot)
{
    if (snapshot.direction != state.direction)
        return std::nullopt;
    RelayBundleSafeState updated = state;
    RelayBundleChildSafeState *child = find_child(updated, child_id);
    // A finished child never returns to an active state.
    if (!child
        || (desktop::relay::relay_is_terminal_state(child->state)
            && !desktop::relay::relay_is_terminal_state(snapshot.state)))
        return std::nullopt;
    child->state = snapshot.state;
    return updated;
}

RelayBundleSafeState RelayBundleRuntimeState::queue_paused_children(RelayBundleSafeState state)
{
    for (RelayBundleChildSafeState &child : state.children) {
        if (child.state == RelayTransferState::paused)
            child.state = RelayTransferState::queued;
    }
    return state;
}

// Merges a refresh reply into a copy of the state and collects a session for each child still to
// be transferred. The ids are compared first, so a reply for another bundle reports a mismatch
// even when it failed as well.
RelayBundleRefreshState RelayBundleRuntimeState::reconcile_refresh(const RelayBundleSafeState &state,
    const desktop::relay::CreateRelayBundleResult &refresh_result, qint64 now)
{
    if (refresh_result.bundle_id != state.bundle_id
        || refresh_result.parent_transfer_id != state.bundle_id)
        return failed<RelayBundleRefreshState>(refresh_mismatch_text());
    if (!refresh_result.ok || refresh_result.status != QLatin1String("pending")
        || !refresh_result.transfer_url.isValid() || refresh_result.transfer_url.isEmpty()
        || refresh_result.children.size() != desktop::relay::relay_bundle_stream_child_count(state))
        return failed<RelayBundleRefreshState>(refresh_invalid_text());
    // Holds pointers into refresh_result.children, which stays unchanged for the whole call.
    // Duplicate ordinals are refused because a later one would silently replace the earlier.
    QHash<int, const desktop::relay::CreateRelayBundleChildResult *> by_ordinal;
    for (const auto &child : refresh_result.children) {
        if (child.ordinal < 0 || by_ordinal.contains(child.ordinal))
            return failed<RelayBundleRefreshState>(refresh_invalid_text());
        by_ordinal.insert(child.ordinal, &child);
    }

    RelayBundleRefreshState result;
    result.state = state;
    QJsonArray sessions;
    for (RelayBundleChildSafeState &child : result.state.children) {
        // Nothing will ever be streamed for an empty file, so a queued one is completed here; one
        // in any other state is left as it is.
        if (child.size == 0) {
            if (child.state == RelayTransferState::queued) {
                child.state = RelayTransferState::completed;
                child.bytes_transferred = 0;
            }
            continue;
        }
        // A missing ordinal yields null. Id and size must match as well, so a reordered reply
        // cannot attach a token to the wrong file.
        const auto *reply = by_ordinal.value(child.ordinal);
        if (!reply || reply->child_transfer_id != child.child_id || reply->file_size != child.size)
            return failed<RelayBundleRefreshState>(refresh_invalid_text());
        // The server's word wins over local progress: a child it calls delivered counts as
        // complete with all its bytes.
        if (reply->status == QLatin1String("delivered")) {
            child.state = RelayTransferState::completed;
            child.bytes_transferred = child.size;
        } else if (reply->status == QLatin1String("pending") && !reply->relay_session_token.isEmpty()
            && now < reply->relay_token_expires_at) {
            // A pending child keeps its state and progress. The expiry is written as decimal text,
            // a form expiry_of reads back for sessions_need_refresh.
            sessions.append(QJsonObject{
                {QStringLiteral("child_transfer_id"), reply->child_transfer_id},
                {QStringLiteral("relay_session_token"), reply->relay_session_token},
                {QStringLiteral("relay_token_expires_at"),
                    QString::number(reply->relay_token_expires_at)},
            });
        } else {
            return failed<RelayBundleRefreshState>(tr(QT_TRANSLATE_NOOP("Zazuv", "Zazuv bundle child is no longer available.")));
        }
    }
    result.ok = true;
    result.refresh = QJsonObject{
        {QStringLiteral("sessions"), sessions},
        {QStringLiteral("transfer_url"), refresh_result.transfer_url.toString(QUrl::FullyEncoded)},
        {QStringLiteral("relay_vertical"), refresh_result.relay_vertical},
    };
    return result;
}

// Handles one outcome only: a receiver's finalize refused with 409 because children are
// unconfirmed, with their statuses attached. Anything else, a successful finalize included, gives
// an error.
RelayBundleDeliveryState RelayBundleRuntimeState::reconcile_delivery(
    const RelayBundleSafeState &state, const desktop::relay::RelayBundleOperationResult &finalize_result)
{
    if (state.direction != desktop::relay::RelayTransferDirection::receive || finalize_result.ok
        || finalize_result.http_status != 409
        || finalize_result.error != QLatin1String("relay_bundle_incomplete")
        || !finalize_result.children_reported)
        return failed<RelayBundleDeliveryState>(
            tr(QT_TRANSLATE_NOOP("Zazuv", "Saved files are preserved, but the server did not provide delivery status. Retry "
               "after the Zazuv service is updated.")));

    QSet<QString> stream_ids;
    QSet<QString> seen_ids;
    // The local list must be in ordinal order without gaps, because the statuses below use their
    // ordinal as an index into it.
    for (qsizetype i = 0; i < state.children.size(); ++i) {
        const RelayBundleChildSafeState &child = state.children.at(i);
        if (child.ordinal != i || child.child_id.isEmpty() || child.size < 0
            || seen_ids.contains(child.child_id))
            return failed<RelayBundleDeliveryState>(delivery_mismatch_text());
        seen_ids.insert(child.child_id);
        if (child.size > 0)
            stream_ids.insert(child.child_id);
    }
    // Equal counts, together with the refusal of unknown and repeated ids below, prove that each
    // stream child is named exactly once. Three children of which one is empty need two statuses.
    if (finalize_result.children.size() != stream_ids.size())
        return failed<RelayBundleDeliveryState>(delivery_mismatch_text());

    RelayBundleDeliveryState result;
    result.state = state;
    QSet<QString> named;
    for (const auto &status : finalize_result.children) {
        if (status.ordinal < 0 || status.ordinal >= result.state.children.size()
            || !stream_ids.contains(status.child_transfer_id) || named.contains(status.child_transfer_id))
            return failed<RelayBundleDeliveryState>(delivery_mismatch_text());
        RelayBundleChildSafeState &child = result.state.children[status.ordinal];
        // Ordinal and id are each valid by now, but they must also point to the same child.
        if (child.child_id != status.child_transfer_id || child.size < 1)
            return failed<RelayBundleDeliveryState>(delivery_mismatch_text());
        named.insert(status.child_transfer_id);
        if (status.status == QLatin1String("delivered"))
            continue;
        if (status.status != QLatin1String("pending"))
            return failed<RelayBundleDeliveryState>(
                tr(QT_TRANSLATE_NOOP("Zazuv", "A bundle child is no longer available for confirmation. Saved files are "
                   "preserved. Ask the sender to resend it.")));
        // If A and B are completed locally and the server reports A delivered and B pending, B
        // goes back to queued and is listed. A pending child in another state, such as paused,
        // keeps it and is not listed.
        if (child.state == RelayTransferState::completed || child.state == RelayTransferState::queued) {
            child.state = RelayTransferState::queued;
            result.requeued_child_ids.append(child.child_id);
        }
    }
    result.ok = true;
    return result;
}

} // namespace vorlen::native
