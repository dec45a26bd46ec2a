/*
 * Merges change marks by key between flushes and turns them into at most three delta events. A
 * mark replaces what an earlier one left under its key and asks for a flush; the flush takes
 * bounded slices, builds payloads, stores a snapshot for the newest sequence and only then
 * broadcasts. Within one list a key waits either as an upsert or as a removal, never both, so
 * slices can go out in separate events without undoing each other. Marks that are left over, or
 * held back by a full event path, make the flush schedule its own successor.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_delta_publisher.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/transfers/desktop_transfer_queue_tile.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace {

// The queue id wins, so a queue record and its transfer share a key and the record can withdraw
// the transfer. Without one, the direction keeps equal transfer ids apart: id "7" becomes
// "receive:7" or "send:7".
QString relay_transfer_key(const relay::RelayTransferSnapshot &snapshot)
{
    if (!snapshot.queue_id.isEmpty())
        return snapshot.queue_id;
    const bool receiving = snapshot.direction == relay::RelayTransferDirection::receive;
    return (receiving ? QStringLiteral("receive:") : QStringLiteral("send:"))
           + snapshot.transfer_id;
}

// Text that does not parse gives a null document and counts as false, as does a missing or
// non-boolean value.
bool history_only(const DesktopTransferQueueRecord &record)
{
    const QJsonDocument payload = QJsonDocument::fromJson(record.payload_json.toUtf8());
    return payload.isObject() && payload.object().value(QStringLiteral("history_only")).toBool();
}

// Per-tile totals of a list long enough that a snapshot left rows out: the window lowers its
// count of unseen rows by them, so a left-out row a delta brings is not counted twice.
void insert_list_tiles(QJsonObject &payload, const char *key,
                       const std::vector<DesktopTransferQueueRecord> &records)
{
    // For a list at or below the limit the key is left out of the payload altogether, not sent as
    // zero.
    if (records.size() <= kSnapshotRowsPerList)
        return;
    payload.insert(QLatin1String(key), desktop_transfer_queue_tile_counts_to_json(
                                           desktop_transfer_queue_list_tile_counts(records)));
}

// Rows come out in key order, since the map is walked from its start, and not in the order in
// which they were marked.
QJsonArray queue_records_to_json(const std::map<QString, DesktopTransferQueueRecord> &records)
{
    std::vector<DesktopTransferQueueRecord> list;
    list.reserve(records.size());
    for (const auto &[key, record] : records)
        list.push_back(record);
    return desktop_transfer_queue_records_to_safe_json(list);
}

void append_keys(QJsonArray &array, const std::set<QString> &keys)
{
    for (const QString &key : keys)
        array.append(key);
}

// Moves at most `limit` entries, first keys first, out of `from`; the rest stay for later.
template <typename Container>
Container take_first(Container &from, std::size_t limit)
{
    Container taken;
    auto it = from.begin();
    // The iterator steps on before its node is taken out, because extraction invalidates it. Nodes
    // move between the containers whole, so no record is copied.
    for (std::size_t i = 0; i < limit && it != from.end(); ++i)
        taken.insert(from.extract(it++));
    return taken;
}

// A removal is an id, not a row, so a slice holds many more of them.
constexpr std::size_t kRemovalsPerRow = 16;
// The most events one flush sends.
constexpr int kEventsPerFlush = 3;

} // namespace

// Owned through a shared pointer so that a pending timer callback can hold a weak one and find out
// whether the publisher still exists.
struct AgentRuntimeDeltaPublisher::Impl : std::enable_shared_from_this<Impl>
{
    Dependencies deps;
    // Parented to the context so it follows it to the runtime thread; dies with us, and a
    // pending single-shot with it.
    QObject timer_context;

    std::map<QString, vault::VaultTransferSnapshot> vault_transfer_upserts;
    std::set<QString> vault_transfer_removals;
    std::map<QString, relay::RelayTransferSnapshot> relay_transfer_upserts;
    std::set<QString> relay_transfer_removals;
    // Compact JSON of the latest snapshot accepted for each key, kept after the flush so that a
    // repeat with the same content is not sent again. It is written when the mark is made, not
    // when the event goes out.
    std::map<QString, QByteArray> relay_published_json;
    std::map<QString, DesktopTransferQueueRecord> relay_queue_upserts;
    std::map<QString, DesktopTransferQueueRecord> vault_queue_upserts;
    std::set<QString> relay_queue_removals;
    std::set<QString> vault_queue_removals;
    // True from the moment a flush is requested until its callback starts; it keeps a burst of
    // marks down to one timer.
    bool flush_scheduled = false;

    // Forgetting the published JSON matters: a transfer that returns with the same content must
    // count as changed again. Does not schedule anything, so the caller has to.
    void withdraw_relay_transfer(const QString &key)
    {
        relay_transfer_upserts.erase(key);
        relay_transfer_removals.insert(key);
        relay_published_json.erase(key);
    }

    void schedule_broadcast() { schedule_flush(deps.debounce_ms); }

    // A removal replaces whatever change of the same key waits to go out.
    template <typename Upserts>
    void mark_removed(Upserts &upserts, std::set<QString> &removals, const QString &id)
    {
        const QString key = id.trimmed();
        if (key.isEmpty())
            return;
        upserts.erase(key);
        removals.insert(key);
        schedule_broadcast();
    }

    // The first request fixes the time and later ones do not move it: with a 250 ms debounce,
    // marks at 0, 100 and 200 ms all leave in the flush due at 250 ms.
    void schedule_flush(int delay_ms)
    {
        if (flush_scheduled)
            return;
        flush_scheduled = true;
        // A timer supplied by the caller may outlive the publisher; the weak pointer turns its
        // late callback into a no-op, and the lock keeps the state alive while a flush runs.
        std::weak_ptr<Impl> weak = weak_from_this();
        auto fire = [weak] {
            if (const auto self = weak.lock()) {
                // Cleared before the flush, which may need to schedule the next one; a flag still
                // set would swallow that request and strand the remaining marks.
                self->flush_scheduled = false;
                self->flush();
            }
        };
        if (deps.flush_timer)
            deps.flush_timer(delay_ms, std::move(fire));
        else
            agent_single_shot(delay_ms, &timer_context, std::move(fire));
    }

    struct Event
    {
        QString name;
        std::int64_t sequence;
        QJsonObject payload;
    };

    bool anything_marked() const
    {
        return !relay_queue_upserts.empty() || !vault_queue_upserts.empty()
               || !relay_queue_removals.empty() || !vault_queue_removals.empty()
               || !relay_transfer_upserts.empty() || !relay_transfer_removals.empty()
               || !vault_transfer_upserts.empty() || !vault_transfer_removals.empty();
    }

    // Checks for room, takes slices, reschedules for the rest, stores the snapshot, then sends.
    // Taking a slice removes its marks, so everything that can postpone the flush has to come
    // before that.
    void flush()
    {
        // A full event path drops every client; the marks keep merging while they wait.
        if (deps.event_room && deps.event_room() < kEventsPerFlush) {
            schedule_flush(deps.retry_ms);
            return;
        }
        // At least one row, so a limit of zero or below still makes progress; with empty slices
        // the marks would never drain and the flush would reschedule itself forever.
        const auto rows = static_cast<std::size_t>(std::max(1, deps.max_rows_per_event));
        const std::size_t removals = rows * kRemovalsPerRow;
        std::vector<Event> events;
        if (!relay_queue_upserts.empty() || !vault_queue_upserts.empty()
            || !relay_queue_removals.empty() || !vault_queue_removals.empty()) {
            // Sequences are drawn in the order the events are appended, which leaves the newest
            // one in events.back().
            const std::int64_t sequence = deps.snapshot_publisher->next_sequence();
            const auto relay_removed = take_first(relay_queue_removals, removals);
            const auto vault_removed =
                take_first(vault_queue_removals, removals - relay_removed.size());
            // Both lists share one row budget and relay goes first: 200 relay and 100 vault
            // changes send 200 + 56 rows and leave 44 vault rows. Removals split their own budget
            // in the same way.
            const auto relay_upserts = take_first(relay_queue_upserts, rows);
            const auto vault_upserts = take_first(vault_queue_upserts, rows - relay_upserts.size());
            QJsonArray removed;
            append_keys(removed, relay_removed);
            append_keys(removed, vault_removed);
            // Counts and tiles describe the whole current lists, not the slice, so they may
            // already include rows whose changes are still waiting.
            const auto &relay_records = deps.relay_state().relay_queue_records;
            const auto &vault_records = deps.vault_state->vault_records;
            const std::size_t relay_count = relay_records.size();
            const std::size_t vault_count = vault_records.size();
            QJsonObject payload{
                {QStringLiteral("sequence"), static_cast<qint64>(sequence)},
                {QStringLiteral("reset"), false},
                {QStringLiteral("relay_records"),
                 queue_records_to_json(relay_upserts)},
                {QStringLiteral("vault_records"),
                 queue_records_to_json(vault_upserts)},
                {QStringLiteral("removed_queue_ids"), removed},
                {QStringLiteral("relay_count"), static_cast<qint64>(relay_count)},
                {QStringLiteral("vault_count"), static_cast<qint64>(vault_count)},
            };
            insert_list_tiles(payload, "relay_tiles", relay_records);
            insert_list_tiles(payload, "vault_tiles", vault_records);
            events.push_back({QStringLiteral("agent.transferQueueChanged"), sequence,
                              std::move(payload)});
        }

        // The totals come from the live relay list at flush time; only the rows and removals are
        // taken from the marks. The removed ids are keys from relay_transfer_key, so a queued
        // transfer appears there under its queue id.
        if (!relay_transfer_upserts.empty() || !relay_transfer_removals.empty()) {
            const AgentRelayState &relay = deps.relay_state();
            qint64 active = 0;
            qint64 completed = 0;
            qint64 failed = 0;
            for (const relay::RelayTransferSnapshot &snapshot : relay.transfers) {
                // The counts need not add up to transfer_count: a paused transfer is in the total
                // but in none of the three.
                if (snapshot.state == relay::RelayTransferState::failed)
                    ++failed;
                else if (snapshot.state == relay::RelayTransferState::completed)
                    ++completed;
                // Paused transfers are not active here, unlike the full snapshot's count.
                if (!relay::relay_is_terminal_state(snapshot.state)
                    && snapshot.state != relay::RelayTransferState::paused)
                    ++active;
            }
            const std::int64_t sequence = deps.snapshot_publisher->next_sequence();
            QList<relay::RelayTransferSnapshot> upserts;
            for (const auto &[key, snapshot] : take_first(relay_transfer_upserts, rows))
                upserts.append(snapshot);
            QJsonArray removed;
            append_keys(removed, take_first(relay_transfer_removals, removals));
            events.push_back({QStringLiteral("agent.relayTransfersChanged"), sequence,
                              QJsonObject{
                                  {QStringLiteral("sequence"), static_cast<qint64>(sequence)},
                                  {QStringLiteral("reset"), false},
                                  {QStringLiteral("upserts"),
                                   relay::relay_transfer_snapshots_to_json(upserts)},
                                  {QStringLiteral("removed_transfer_ids"), removed},
                                  {QStringLiteral("transfer_count"),
                                   static_cast<qint64>(relay.transfers.size())},
                                  {QStringLiteral("active_count"), active},
                                  {QStringLiteral("completed_count"), completed},
                                  {QStringLiteral("failed_count"), failed},
                              }});
        }

        // Takes its own full row and removal budget, independent of the two events above, and
        // carries no totals.
        if (!vault_transfer_upserts.empty() || !vault_transfer_removals.empty()) {
            const std::int64_t sequence = deps.snapshot_publisher->next_sequence();
            std::vector<vault::VaultTransferSnapshot> upserts;
            for (const auto &[key, snapshot] : take_first(vault_transfer_upserts, rows))
                upserts.push_back(snapshot);
            QJsonArray removed;
            append_keys(removed, take_first(vault_transfer_removals, removals));
            events.push_back({QStringLiteral("agent.vaultTransfersChanged"), sequence,
                              QJsonObject{
                                  {QStringLiteral("sequence"), static_cast<qint64>(sequence)},
                                  {QStringLiteral("reset"), false},
                                  {QStringLiteral("upserts"),
                                   vault::vault_transfer_snapshots_to_json(upserts)},
                                  {QStringLiteral("removed_transfer_ids"), removed},
                              }});
        }

        // Whatever exceeded the slices follows after the short retry delay instead of a whole
        // debounce window: 600 relay rows at the default limit leave as 256, 256 and 88.
        if (anything_marked())
            schedule_flush(deps.retry_ms);
        // events.back() below needs at least one element.
        if (events.empty())
            return;
        // Stored before anything is sent, so a client that asks after these deltas gets a
        // snapshot that already holds them.
        deps.snapshot_publisher->snapshot_for_sequence(events.back().sequence);
        // Without a broadcaster the marks taken are still used up and the snapshot is still
        // stored; only the sending is skipped.
        if (!deps.broadcaster)
            return;
        for (const Event &event : events)
            deps.broadcaster(event.name, event.sequence, event.payload);
    }
};

// The snapshot publisher, the relay state getter and the vault state are used in flush without a
// null check, so they must be set and outlive the publisher. Construct it on the context's thread,
// because Qt refuses a parent that lives on another one.
AgentRuntimeDeltaPublisher::AgentRuntimeDeltaPublisher(Dependencies dependencies)
    : d(std::make_shared<Impl>())
{
    d->deps = std::move(dependencies);
    if (d->deps.context)
        d->timer_context.setParent(d->deps.context);
}

// Pending timers hold only weak references, so marks not yet flushed are dropped here, not sent.
AgentRuntimeDeltaPublisher::~AgentRuntimeDeltaPublisher() = default;

void AgentRuntimeDeltaPublisher::mark_vault_transfer_changed(
    const vault::VaultTransferSnapshot &snapshot)
{
    const QString key = snapshot.transfer_id.trimmed();
    if (key.isEmpty())
        return;
    // Cancels a waiting removal, so a transfer removed and then seen again within one window goes
    // out as a change only.
    d->vault_transfer_removals.erase(key);
    d->vault_transfer_upserts[key] = snapshot;
    d->schedule_broadcast();
}

void AgentRuntimeDeltaPublisher::mark_vault_transfer_removed(const QString &transfer_id)
{
    d->mark_removed(d->vault_transfer_upserts, d->vault_transfer_removals, transfer_id);
}

// Drops repeats by comparing serialized content, so a difference the JSON does not carry sends
// nothing. The comparison is with the last accepted mark: going from A to B and back to A within
// one window passes both times, and the flush sends A.
void AgentRuntimeDeltaPublisher::mark_relay_transfer_changed(
    const relay::RelayTransferSnapshot &snapshot)
{
    if (snapshot.transfer_id.isEmpty())
        return;
    const QString key = relay_transfer_key(snapshot);
    QByteArray bytes =
        QJsonDocument(relay::relay_transfer_snapshot_to_json(snapshot)).toJson(QJsonDocument::Compact);
    const auto published = d->relay_published_json.find(key);
    const bool changed = published == d->relay_published_json.end() || published->second != bytes
                         || d->relay_transfer_removals.count(key) != 0;
    if (!changed)
        return;
    d->relay_published_json[key] = std::move(bytes);
    d->relay_transfer_removals.erase(key);
    d->relay_transfer_upserts[key] = snapshot;
    d->schedule_broadcast();
}

void AgentRuntimeDeltaPublisher::mark_relay_queue_changed(const DesktopTransferQueueRecord &record)
{
    const QString key = record.queue_id.trimmed();
    if (key.isEmpty())
        return;
    d->relay_queue_removals.erase(key);
    d->relay_queue_upserts[key] = record;
    // The record itself still goes out as a queue row; only the live transfer under the same key
    // is taken away from the clients.
    if (record.activity_cleared || history_only(record))
        d->withdraw_relay_transfer(key);
    d->schedule_broadcast();
}

// Does not go through mark_removed, since the transfer that shares this key has to be withdrawn
// along with the row.
void AgentRuntimeDeltaPublisher::mark_relay_queue_removed(const QString &queue_id)
{
    const QString key = queue_id.trimmed();
    if (key.isEmpty())
        return;
    d->relay_queue_upserts.erase(key);
    d->relay_queue_removals.insert(key);
    d->withdraw_relay_transfer(key);
    d->schedule_broadcast();
}

// Touches the queue list alone. Vault transfers are marked through their own calls, unlike relay,
// where a queue record can withdraw its transfer.
void AgentRuntimeDeltaPublisher::mark_vault_queue_changed(const DesktopTransferQueueRecord &record)
{
    const QString key = record.queue_id.trimmed();
    if (key.isEmpty())
        return;
    d->vault_queue_removals.erase(key);
    d->vault_queue_upserts[key] = record;
    d->schedule_broadcast();
}

void AgentRuntimeDeltaPublisher::mark_vault_queue_removed(const QString &queue_id)
{
    d->mark_removed(d->vault_queue_upserts, d->vault_queue_removals, queue_id);
}

} // namespace vorlen::desktop::agent_detail
