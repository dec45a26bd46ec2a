// Event broadcast. In dedicated mode the publisher only drops the event into a small mailbox;
// a preflight thread checks it can be framed and the I/O server fans it out a slice at a time.

#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_server_testing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "core/desktop_diagnostics.h"

namespace vorlen::desktop::ipc {

namespace {

// Sends events to admitted sockets, either directly or, when a dedicated target is set, through a
// bounded mailbox. There, enqueue_dedicated_broadcast_event stores the event, a worker job
// measures it, and the server thread writes it out in slices; finish_event then frees its slot and
// starts the next, so one event is under way at a time. If the mailbox overflows or an event is
// too large, recovery empties the mailbox and closes the authenticated peers. A generation number,
// raised on recovery and shutdown, marks work begun earlier as stale. Where both mutexes are held,
// the target's is taken before the mailbox's.
std::mutex &hook_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read and replaced with hook_mutex held.
std::function<void()> &preflight_hook()
{
    static std::function<void()> hook;
    return hook;
}

// A snapshot carries the whole state, so it makes the waiting deltas and snapshots before it
// pointless.
bool superseded_by_snapshot(const QString &event)
{
    // Events with other names stay in the mailbox when a snapshot arrives.
    return event == QLatin1String(kSnapshotChangedEvent)
           || event == QLatin1String("agent.transferQueueChanged")
           || event == QLatin1String("agent.relayTransfersChanged")
           || event == QLatin1String("agent.vaultTransfersChanged");
}

void start_dedicated_event_preflight(const IoTargetPtr &target, const MailboxPtr &mailbox);
void schedule_dedicated_event_recovery(const IoTargetPtr &target, const MailboxPtr &mailbox,
                                       const char *reason,
                                       std::optional<std::uint64_t> expected_generation);

// Every event taken out of the mailbox for preflight has to end here, on success and on each stale
// or failed path; otherwise preflight_running would stay set and the events behind it would wait
// for ever.
void finish_event(const IoTargetPtr &target, const MailboxPtr &mailbox)
{
    bool next = false;
    {
        std::lock_guard lock(mailbox->mutex);
        mailbox->retained_items = std::max(0, mailbox->retained_items - 1);
        mailbox->preflight_running = false;
        next = !mailbox->closed && !mailbox->recovery_pending && !mailbox->events.empty();
    }
    // Called after the lock is released, because it takes the same non-recursive mutex.
    if (next)
        start_dedicated_event_preflight(target, mailbox);
}

void post_prevalidated_dedicated_event(const IoTargetPtr &target, const MailboxPtr &mailbox,
                                       const QJsonObject &event, std::uint64_t generation)
{
    LocalRpcServer *server = nullptr;
    {
        // The post is made with the mutex held, so invalidate_dedicated_io_dispatch_target cannot
        // clear the server between the check and the post.
        std::lock_guard lock(target->mutex);
        if (target->active && target->server) {
            server = target->server;
            post_to(server, [=] {
                // Time passes between posting and running, so target and mailbox are both checked
                // again on arrival.
                bool stale = false;
                {
                    std::lock_guard relock(target->mutex);
                    stale = !target->active || target->server != server;
                }
                {
                    std::lock_guard lock(mailbox->mutex);
                    stale = stale || mailbox->closed || mailbox->recovery_pending
                            || mailbox->generation != generation;
                }
                if (stale) {
                    finish_event(target, mailbox);
                    return;
                }
                server_private(server)->broadcast_prevalidated_event(event, target, mailbox,
                                                                     generation);
            });
        }
    }
    // Nothing was posted, so nobody else will release this event's slot.
    if (!server)
        finish_event(target, mailbox);
}

void start_dedicated_event_preflight(const IoTargetPtr &target, const MailboxPtr &mailbox)
{
    if (!target || !mailbox)
        return;
    PendingEvent pending;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed || mailbox->recovery_pending || mailbox->preflight_running
            || mailbox->events.empty())
            return;
        // Set in the same locked step that takes the event, so two callers cannot both start a
        // job. The slot in retained_items stays occupied until finish_event.
        mailbox->preflight_running = true;
        pending = std::move(mailbox->events.front());
        mailbox->events.pop_front();
        generation = mailbox->generation;
    }
    const bool started = start_ipc_worker_job(IpcWorkerPool::EventPreflight,
                                              [target, mailbox, event = pending.event, generation] {
        std::function<void()> hook;
        {
            std::lock_guard lock(hook_mutex());
            // Copied out so that a hook that blocks does not hold up
            // set_event_preflight_hook_for_tests.
            hook = preflight_hook();
        }
        if (hook)
            hook();
        std::int64_t budget = kPreencodeBudget;
        if (!outbound_json_value_fits_preencode_budget(event, budget, 0)) {
            // Recovery goes first: it clears the waiting events, so finish_event has none to
            // start. The other way round, the next event could set off just before being
            // discarded.
            schedule_dedicated_event_recovery(target, mailbox, "event_too_large", generation);
            finish_event(target, mailbox);
            return;
        }
        bool current = false;
        {
            // Measuring a large event takes time, and a recovery or shutdown in between makes it
            // stale.
            std::lock_guard lock(mailbox->mutex);
            current = !mailbox->closed && !mailbox->recovery_pending
                      && mailbox->generation == generation;
        }
        if (current)
            post_prevalidated_dedicated_event(target, mailbox, event, generation);
        else
            finish_event(target, mailbox);
    });
    if (!started) {
        // The application is ending: no event goes out any more.
        std::lock_guard lock(mailbox->mutex);
        mailbox->preflight_running = false;
    }
}

// Drops what is waiting and asks the server, at most once at a time, to close its authenticated
// peers. expected_generation lets a worker's report be ignored when a newer generation has already
// begun; nullopt applies to whatever is current.
void schedule_dedicated_event_recovery(const IoTargetPtr &target, const MailboxPtr &mailbox,
                                       const char *reason,
                                       std::optional<std::uint64_t> expected_generation)
{
    if (!target || !mailbox)
        return;
    bool due = false;
    bool already_posted = false;
    std::uint64_t count = 0;
    int retained = 0;
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed
            || (expected_generation && *expected_generation != mailbox->generation))
            return;
        // A call made while recovery is already pending leaves the generation, the count and the
        // events alone.
        if (!mailbox->recovery_pending) {
            retained = mailbox->retained_items;
            mailbox->recovery_pending = true;
            ++mailbox->generation;
            count = ++mailbox->recovery_count;
            // Only the waiting events give up their slots. With 5 retained and 4 of them waiting,
            // 1 remains for the event under way, and its own finish_event releases it.
            mailbox->retained_items = std::max(
                0, retained - static_cast<std::int32_t>(mailbox->events.size()));
            mailbox->events.clear();
            // Logs at recovery 1, 2, 4, 8 and so on, so a peer that keeps falling behind does not
            // flood the log.
            due = (count & (count - 1)) == 0;
        }
        already_posted = mailbox->recovery_posted;
        mailbox->recovery_posted = true;
    }
    if (due)
        VF_LOG_WARNING("desktop_ipc event_preflight_recovery reason={} count={} "
                       "retained_items={} limit={}",
                       reason ? reason : "unknown", count, retained, kMailboxLimit);
    if (already_posted)
        return;
    std::lock_guard lock(target->mutex);
    if (target->active && target->server) {
        LocalRpcServer *server = target->server;
        post_to(server, [target, mailbox, server] {
            {
                std::lock_guard relock(target->mutex);
                if (!target->active || target->server != server)
                    return;
            }
            server_private(server)->recover_from_event_preflight_overflow(mailbox);
        });
    } else {
        std::lock_guard mailbox_lock(mailbox->mutex);
        // Nothing was posted, so the flag is taken back and a later call can try again.
        mailbox->recovery_posted = false;
    }
}

} // namespace

void set_event_preflight_hook_for_tests(std::function<void()> hook)
{
    std::lock_guard lock(hook_mutex());
    preflight_hook() = std::move(hook);
}

// Called by the publisher, it does no measuring or writing itself. An event that arrives during
// recovery is dropped, as is the one that finds the mailbox full.
void enqueue_dedicated_broadcast_event(const IoTargetPtr &target, const QJsonObject &envelope)
{
    MailboxPtr mailbox;
    {
        std::lock_guard lock(target->mutex);
        if (!target->active || !target->server)
            return;
        mailbox = target->mailbox;
    }
    const QString name = envelope.value(QLatin1String("event")).toString();
    const bool snapshot = name == QLatin1String(kSnapshotChangedEvent);
    bool start = false;
    bool overflow = false;
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed || mailbox->recovery_pending)
            return;
        if (snapshot) {
            // Only waiting events can be replaced; the one in preflight has already left the
            // queue. With 6 retained, 5 of them waiting and 3 of those supersedable, 3 stay and
            // the snapshot makes 4.
            const auto before = static_cast<std::int32_t>(mailbox->events.size());
            std::erase_if(mailbox->events,
                          [](const PendingEvent &waiting) { return waiting.supersedable; });
            mailbox->retained_items -= before - static_cast<std::int32_t>(mailbox->events.size());
        }
        // Counts the event under way as well as the waiting ones, so a slow fan-out also uses up
        // room.
        if (mailbox->retained_items < kMailboxLimit) {
            mailbox->events.push_back(
                PendingEvent{envelope, snapshot, superseded_by_snapshot(name)});
            ++mailbox->retained_items;
            // If a job is running, its finish_event will pick this event up.
            start = !mailbox->preflight_running;
        } else {
            overflow = true;
        }
    }
    if (start)
        start_dedicated_event_preflight(target, mailbox);
    else if (overflow)
        schedule_dedicated_event_recovery(target, mailbox, "mailbox_overflow", std::nullopt);
}

void LocalRpcServer::broadcast_event(const QString &event_name, std::int64_t sequence,
                                     const QJsonObject &payload)
{
    broadcast_event(make_event(event_name, sequence, payload));
}

void LocalRpcServer::broadcast_event(const QJsonObject &envelope)
{
    // Loaded atomically, because activation and invalidation may swap the pointer while a
    // publisher is here.
    if (const IoTargetPtr target = std::atomic_load(&d->dedicated_io_target)) {
        enqueue_dedicated_broadcast_event(target, envelope);
        return;
    }
    // In dedicated mode without a target the event is dropped; it does not fall through to the
    // direct loop.
    if (d->dedicated_io_enabled)
        return;
    const bool secret_set = ipc_auth_secret_is_valid(d->auth_secret);
    for (QLocalSocket *socket : d->admitted_sockets()) {
        // With a secret set, events go only to sockets that mark_event_socket has recorded.
        // Without one, every admitted socket gets them.
        if (secret_set && !d->event_sockets.contains(socket))
            continue;
        d->write_object(socket, envelope, {});
    }
}

// Free slots at this moment, which another publisher may take before the caller does. Without a
// mailbox the full limit is reported, and during recovery 0, as events would be dropped then.
int LocalRpcServer::event_room() const
{
    const IoTargetPtr target = std::atomic_load(&d->dedicated_io_target);
    if (!target)
        return kMailboxLimit;
    MailboxPtr mailbox;
    {
        std::lock_guard lock(target->mutex);
        mailbox = target->mailbox;
    }
    if (!mailbox)
        return kMailboxLimit;
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->recovery_pending)
        return 0;
    return std::max(0, kMailboxLimit - mailbox->retained_items);
}

// Each activation makes a new target and mailbox, so late jobs from an earlier one keep their own,
// closed objects and cannot disturb the new ones.
void LocalRpcServerPrivate::activate_dedicated_io_dispatch_target(LocalRpcServer *server)
{
    auto target = std::make_shared<DedicatedIoDispatchTarget>();
    target->server = server;
    target->active = server != nullptr;
    target->mailbox = std::make_shared<EventPreflightMailbox>();
    std::atomic_store(&dedicated_io_target, target);
}

void LocalRpcServerPrivate::invalidate_dedicated_io_dispatch_target()
{
    const IoTargetPtr target = std::atomic_load(&dedicated_io_target);
    if (target) {
        MailboxPtr mailbox;
        {
            // The target is switched off before the mailbox is closed, and the two locks are not
            // held together.
            std::lock_guard lock(target->mutex);
            target->active = false;
            target->server = nullptr;
            mailbox = target->mailbox;
        }
        if (mailbox) {
            std::lock_guard lock(mailbox->mutex);
            mailbox->closed = true;
            ++mailbox->generation;
            mailbox->events.clear();
            // An event under way keeps its slot, because its finish_event is still to come and
            // will take the count from 1 to 0.
            mailbox->retained_items = mailbox->preflight_running ? 1 : 0;
            mailbox->recovery_pending = false;
            mailbox->recovery_posted = false;
        }
    }
    std::atomic_store(&dedicated_io_target, IoTargetPtr());
}

void LocalRpcServerPrivate::broadcast_prevalidated_event(const QJsonObject &event,
                                                         const IoTargetPtr &target,
                                                         const MailboxPtr &mailbox,
                                                         std::uint64_t generation)
{
    auto fanout = std::make_shared<PrevalidatedEventFanout>();
    fanout->event = event;
    // The receivers are fixed here: a socket admitted later does not get this event, and one
    // destroyed before its turn reads as null.
    for (QLocalSocket *socket : admitted_sockets())
        fanout->sockets.append(QPointer<QLocalSocket>(socket));
    fanout->target = target;
    fanout->mailbox = mailbox;
    fanout->generation = generation;
    continue_prevalidated_event_fanout(fanout);
}

void LocalRpcServerPrivate::continue_prevalidated_event_fanout(
    const std::shared_ptr<PrevalidatedEventFanout> &fanout)
{
    const IoTargetPtr &target = fanout->target;
    // Judged anew for each slice. If the event goes stale halfway, the remaining sockets do not
    // receive it.
    bool stale = !target;
    if (target) {
        std::lock_guard lock(target->mutex);
        stale = !target->active || target->server != q;
    }
    if (!fanout->mailbox)
        return;
    {
        std::lock_guard lock(fanout->mailbox->mutex);
        stale = stale || fanout->mailbox->closed || fanout->mailbox->recovery_pending
                || fanout->mailbox->generation != fanout->generation;
    }
    if (stale) {
        finish_event(target, fanout->mailbox);
        return;
    }
    const bool secret_set = ipc_auth_secret_is_valid(auth_secret);
    // Skipped sockets count towards the slice too, which bounds the work per turn. With a slice of
    // 16, 40 sockets would take turns of 16, 16 and 8.
    for (int sent = 0; sent < kFanoutSlice && fanout->next_index < fanout->sockets.size();
         ++sent) {
        QLocalSocket *socket = fanout->sockets.at(fanout->next_index++).data();
        if (!socket || (secret_set && !event_sockets.contains(socket)))
            continue;
        if (outbound_queue_enabled)
            enqueue_outbound_object(socket, fanout->event, {}, true, {});
        else
            write_object(socket, fanout->event, {});
    }
    if (fanout->next_index < fanout->sockets.size()) {
        // Posting the rest instead of looping lets the server handle other work between slices.
        // The event still holds its mailbox slot, so the next one cannot overtake it.
        post_to(q, [this, fanout] { continue_prevalidated_event_fanout(fanout); });
        return;
    }
    finish_event(target, fanout->mailbox);
}

// Events have been discarded, so connected authenticated peers are closed and do not carry on with
// an unnoticed gap.
void LocalRpcServerPrivate::recover_from_event_preflight_overflow(const MailboxPtr &mailbox)
{
    // A copy, since close_peer may change authenticated_sockets.
    const QList<QLocalSocket *> sockets = authenticated_sockets.values();
    for (QLocalSocket *socket : sockets)
        if (socket->state() == QLocalSocket::ConnectedState)
            close_peer(socket, QStringLiteral("event_preflight_overflow"), true,
                       outbound_states.value(socket));
    // Reopened last, so new events are refused until the peers have been dealt with. A closed
    // mailbox is left alone, as its flags were already reset on invalidation.
    std::lock_guard lock(mailbox->mutex);
    if (!mailbox->closed) {
        mailbox->recovery_pending = false;
        mailbox->recovery_posted = false;
    }
}

} // namespace vorlen::desktop::ipc
