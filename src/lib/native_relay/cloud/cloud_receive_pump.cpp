// The receive pump of the cloud transport: its one entry, the inventory pages, the download
// window and its slots, and how a receive stops and fails.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "desktop_client/relay/relay_path_utilities.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"
#include "native_relay/governor/transfer_resources.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

namespace vorlen::native {

using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

// The window when neither a payload budget nor tight memory narrows it; no inventory is requested
// while this many downloads are held.
constexpr std::size_t k_window = 64;
constexpr std::uint64_t k_cpu_pending = 64;
constexpr std::uint64_t k_storage_pending = 256;
// The wait before asking again when a short page did not list the next segment.
constexpr int k_inventory_wait_ms = 500;
constexpr std::uint64_t k_minimum_reservation = 32ULL * 1048576;

// For 8 MiB of plaintext and 8 MiB of ciphertext this is 8 + 24 + 2 = 34 MiB. At 4 MiB each the
// sum is 18 MiB, so the 32 MiB minimum applies.
std::uint64_t segment_reservation(const cloud_transfer::SegmentLayout &layout)
{
    return std::max<std::uint64_t>(k_minimum_reservation, layout.plaintext_size
                                                              + 3 * layout.ciphertext_size
                                                              + 2 * 1048576);
}

} // namespace

// A missing owner or session counts as quiet, so a receive that failed before opening its file
// does not hold up the next one.
bool CloudReceiveLifetime::closed() const
{
    const auto idle = [](const std::shared_ptr<TransferResourceOwner> &owner) {
        return !owner || owner->idle();
    };
    return idle(cpu_owner) && idle(storage_owner)
        && (!file_session || (file_session->idle() && file_session->settled()));
}

// Gives back everything a download holds, beginning with its response so that no more data
// arrives. The resident size is set to zero before the reference is dropped, because the
// reservation is shared and another holder may keep it alive.
void CloudReceiveDownload::stop()
{
    response.stop();
    preparation.reset();
    prepared.reset();
    lease.reset();
    funding.reset();
    if (reservation)
        (void)reservation->set_resident_bytes(0);
    reservation.reset();
}

// The test for every delayed callback. stop_receiving raises the epoch, so a callback from before
// a pause stays stale even after the same job has resumed.
bool CloudRelayTransport::receive_current(const std::shared_ptr<Job> &job,
                                          unsigned long long epoch) const
{
    return job && job == job_ && job->rx && job->epoch == epoch && !job->paused
        && !job->cancelled && !job->stopped && job->control_current();
}

// Paths named by a checkpoint win over the caller's, so a restored receive continues with the
// files it began. Without either, the partial path is derived from the output path and the
// transfer and file ids.
void CloudRelayTransport::begin_receive(const std::shared_ptr<Job> &job, const QString &destination,
                                        const QString &partial,
                                        std::function<bool(QString *)> guard)
{
    auto rx = std::make_shared<CloudReceiveState>();
    job->rx = rx;
    job->receive_session_token = job->context.receive_session_token;
    rx->output_path = cloud_checkpoint_canonical_path(
        job->checkpoint && !job->checkpoint->output_path.isEmpty() ? job->checkpoint->output_path
                                                                   : destination);
    QString partial_path = job->checkpoint && !job->checkpoint->partial_path.isEmpty()
                               ? job->checkpoint->partial_path
                               : partial;
    if (partial_path.isEmpty() && !rx->output_path.isEmpty())
        partial_path = desktop::relay::relay_partial_download_path(
            rx->output_path, job->context.transfer_id + QLatin1Char(':') + job->context.file_id, QString());
    rx->partial_path = cloud_checkpoint_canonical_path(partial_path);
    rx->destination_guard = std::move(guard);
    if (rx->output_path.isEmpty() || rx->partial_path.isEmpty()
        || rx->output_path == rx->partial_path) {
        job->fail(400, QStringLiteral("Cloud download destination is invalid."));
        return;
    }
    // Either a recorded destination or a committed segment means the partial belongs to an earlier
    // attempt; a failed first save then leaves it on disk.
    rx->restoring = job->checkpoint
        && (!job->checkpoint->recipient_destination_identity.isEmpty()
            || job->checkpoint->next_committed_segment > 0);
    rx->inventory_after = job->committed_cursor;
    job->next_segment = job->committed_segments;
    // Nothing beyond the checkpoint is assumed to be written, so the durable position starts level
    // with the committed one.
    rx->durable = {job->committed_segments, job->committed_bytes, job->committed_cursor,
                   job->checkpoint};

    auto lifetime = std::make_shared<CloudReceiveLifetime>();
    lifetime->cpu_owner = job->cpu_owner;
    lifetime->storage_owner = job->storage_owner;
    try {
        // The last reference may be dropped in the middle of other work, so the session is deleted
        // from its event loop and not on the spot.
        lifetime->file_session = std::shared_ptr<TransferFileSession>(
            new TransferFileSession(job->context.resources),
            [](TransferFileSession *session) { session->deleteLater(); });
    } catch (...) {
        job->fail(500, QStringLiteral("Cloud download storage is unavailable."));
        return;
    }
    rx->lifetime = lifetime;
    if (!job->publish_prepared())
        return;
    resume_receive(job);
}

// Serves both the first start, called from begin_receive, and a resume after a pause; was_paused
// tells them apart. Rolling back unsaved progress and announcing the connection again happen just
// for the resume.
void CloudRelayTransport::resume_receive(const std::shared_ptr<Job> &job)
{
    CloudReceiveState &rx = *job->rx;
    // A stop cancelled the pool registrations; a resumed receive needs live ones.
    const auto &resources = job->context.resources;
    if (!job->cpu_owner || job->cpu_owner->stopped())
        job->cpu_owner = resources->register_owner(this, k_cpu_pending);
    if (!job->storage_owner || job->storage_owner->stopped())
        job->storage_owner = resources->register_owner(this, k_storage_pending);
    if (!job->cpu_owner || !job->storage_owner) {
        job->paused = false;
        job->control_generation = job->transfer->control_generation();
        job->fail(500, QStringLiteral("Cloud download processing is unavailable."));
        return;
    }
    rx.lifetime->cpu_owner = job->cpu_owner;
    rx.lifetime->storage_owner = job->storage_owner;
    const bool was_paused = job->paused;
    // Taken before the first control_current() check below, as is the cleared pause flag.
    job->control_generation = job->transfer->control_generation();
    job->paused = false;
    if (rx.failure) {
        // Recorded while paused: reported now, and only the first.
        const cloud_replies::Failure failure = *rx.failure;
        job->fail(failure.status, failure.message);
        return;
    }
    if (was_paused) {
        // Whatever was not saved is redone from the last checkpoint, its file cut back first.
        rx.durable_write.reset();
        // Dropping a submitted save also silences it: its completion finds that rx.save is no
        // longer its own and returns.
        if (rx.save && !rx.save->initial)
            rx.save.reset();
        // With 7 segments durable but 5 committed, segments 5 and 6 are fetched and written again.
        rx.durable = {job->committed_segments, job->committed_bytes, job->committed_cursor,
                      job->checkpoint};
        // The stage decides where work picks up. An interrupted prefix check starts over from
        // segment 0 with a fresh hash, since its running state was not kept in step with a
        // checkpoint.
        switch (rx.stage) {
        case CloudReceiveStage::hash_prefix:
        case CloudReceiveStage::hashing_prefix:
        case CloudReceiveStage::reading_prefix:
            rx.stage = CloudReceiveStage::verify_prefix;
            rx.prefix_segment = 0;
            rx.prefix_offset = 0;
            rx.prefix_digest = QString(128, QLatin1Char('0'));
            rx.prefix_hash.reset();
            break;
        case CloudReceiveStage::initial_checkpoint:
            // A first save interrupted by the pause is dropped and made again from this stage.
            rx.save.reset();
            rx.initial_save_pending = false;
            break;
        case CloudReceiveStage::receiving:
            // The partial may hold bytes past the committed position, so its size is dealt with
            // before receiving goes on.
            rx.stage = CloudReceiveStage::size_partial;
            break;
        default:
            break;
        }
        RelayTransportEvent connecting;
        connecting.type = RelayTransportEventType::connecting;
        job->event(connecting);
        RelayTransportEvent started;
        started.type = RelayTransportEventType::transfer_started;
        job->event(started);
    }
    // A checkpoint whose publishing was refused or cut short is offered again before any new work.
    if (!publish_receive_checkpoint(job))
        return;
    // stop_receiving removed the registration, so a resume makes a new one under the new epoch.
    // The scheduler calls back with a changed prefetch limit, and the pump looks again at what it
    // may start.
    if (!rx.receiver) {
        const std::weak_ptr<Job> weak = job;
        const quint64 epoch = job->epoch;
        rx.receiver = CloudDownloadScheduler::instance().add(this, [this, weak, epoch](unsigned limit) {
            const auto held = weak.lock();
            if (!receive_current(held, epoch) || !held->rx->receiver)
                return;
            held->rx->prefetch_limit = limit;
            queue_receive(held);
        });
    }
    queue_receive(job);
}

// The way to ask for a pump pass from anywhere. Requests collapse: one already queued is enough,
// and one made during a pass is remembered in pump_again. The pass runs on a later event-loop
// turn, after the caller has unwound.
void CloudRelayTransport::queue_receive(const std::shared_ptr<Job> &job)
{
    if (!job || job != job_ || !job->rx || job->paused || job->cancelled || job->stopped
        || !job->control_current())
        return;
    CloudReceiveState &rx = *job->rx;
    if (rx.pump_queued)
        return;
    if (rx.pumping) {
        rx.pump_again = true;
        return;
    }
    rx.pump_queued = true;
    const quint64 epoch = job->epoch;
    QTimer::singleShot(0, this, [this, job, epoch]() {
        // Returns without clearing pump_queued: the stop that raised the epoch has cleared it, and
        // by now the flag may belong to a pass queued since the resume.
        if (job != job_ || job->epoch != epoch || !job->rx)
            return;
        job->rx->pump_queued = false;
        pump_receive(job);
    });
}

// One pass over the receive: finish the setup stages first, then move held downloads on, start new
// ones, write, save and ask for more inventory. Each step may fail or stop the job, so currency is
// checked again between them.
void CloudRelayTransport::pump_receive(const std::shared_ptr<Job> &job)
{
    if (!receive_current(job, job->epoch) || !job->rx->receiver)
        return;
    CloudReceiveState &rx = *job->rx;
    if (rx.pumping) {
        rx.pump_again = true;
        return;
    }
    rx.pumping = true;
    const QPointer<CloudRelayTransport> alive = this;
    // Every return after pumping is set goes through here; otherwise the flag would stay set and
    // later requests would just be noted in pump_again. The transport may have been destroyed
    // during the pass, which `alive` detects.
    const auto done = [&]() {
        if (!alive || !job->rx)
            return;
        job->rx->pumping = false;
        if (job->rx->pump_again) {
            job->rx->pump_again = false;
            queue_receive(job);
        }
    };

    const CloudTransferContext &c = job->context;
    const auto geometry = cloud_transfer::segment_geometry(quint64(c.logical_size),
                                                           c.frames_per_segment);
    if (!geometry) {
        job->fail(400, QStringLiteral("Cloud segment layout is invalid."));
        return done();
    }
    // Until the setup stages are over, a pass does nothing but move them on.
    if (rx.stage != CloudReceiveStage::receiving && rx.stage != CloudReceiveStage::closing) {
        initialize_receive(job);
        return done();
    }
    if (!job->publish_prepared())
        return done();
    // Counts committed segments, not durable ones, so the file is placed after its last checkpoint
    // has been saved.
    if (job->committed_segments >= geometry->segment_count) {
        job->own_activity.set(QStringLiteral("saving"), -1, QString());
        finish_receive(job);
        return done();
    }
    rx.prefetch_limit = CloudDownloadScheduler::instance().prefetch_limit();

    const quint64 epoch = job->epoch;
    // A copy, because the calls below can change or empty rx.downloads; the shared records stay
    // valid meanwhile.
    const auto records = rx.downloads;
    for (const auto &[index, record] : records) {
        if (!receive_current(job, epoch))
            return done();
        // Picks up downloads that stalled, for instance when no memory could be reserved on an
        // earlier pass, and continues those prepared but not yet ready.
        if (!record->lease && !record->slot_requested && !record->renewal_pending
            && !record->prepared && !record->ready)
            request_download_slot(job, index, epoch);
        else if (record->prepared && !record->ready)
            prepare_download(job, index, epoch);
    }
    if (!receive_current(job, epoch))
        return done();

    const auto snapshot = c.resources->snapshot();
    // Tight memory allows one segment at a time; a budget sets its own maximum, but never less
    // than one, so the receive can always advance.
    const std::size_t window = snapshot.memory_constrained ? 1
        : c.payload_budget ? std::size_t(std::max(c.payload_budget->maximum_payloads(), 1))
                           : k_window;
    // Segments not yet durable hold payload: keep them within the prefetch limit of the write
    // position, or a write slower than the fetches fills the whole window and memory grows.
    const quint64 fetch_ahead = rx.durable.segments + std::max<quint64>(rx.prefetch_limit, 1);
    // With 10 segments durable and a prefetch limit of 4, segments 10 to 13 may be started; a
    // limit of 0 still allows segment 10. The loop stops at the first segment the inventory has
    // not listed, so segments are started in order.
    while (rx.downloads.size() < window && job->next_segment < geometry->segment_count
           && job->next_segment < fetch_ahead && rx.inventory.items.count(job->next_segment)) {
        const quint64 index = job->next_segment;
        const auto layout = cloud_transfer::segment_layout(quint64(c.logical_size),
                                                           c.frames_per_segment, index);
        if (!layout) {
            job->fail(400, QStringLiteral("Cloud segment layout is invalid."));
            return done();
        }
        // Under a budget the memory is reserved once the payload is funded.
        std::shared_ptr<TransferMemoryReservation> reservation;
        if (!c.payload_budget)
            reservation = c.resources->reserve_transfer_memory(
                job->cpu_owner, segment_reservation(*layout),
                layout->plaintext_size + layout->ciphertext_size, 0);
        if (!reservation && !c.payload_budget) {
            if (c.resources->snapshot().memory_constrained) {
                job->own_activity.set(QStringLiteral("waiting_for_transfer_memory"), -1, QString());
                job->publish_activity();
                return done();
            }
            // Without memory for another segment the pass still goes on to write and save what it
            // holds, which is what frees memory.
            break;
        }
        auto record = std::make_shared<CloudReceiveDownload>(this);
        record->reservation = std::move(reservation);
        record->item = rx.inventory.items.at(index);
        record->layout = *layout;
        record->activity.set(QStringLiteral("queued"), -1, QString());
        record->slot_clock.restart();
        // Entered before the slot is requested, because request_download_slot finds the record by
        // its index.
        rx.downloads.emplace(index, record);
        ++job->next_segment;
        request_download_slot(job, index, epoch);
        if (!receive_current(job, epoch))
            return done();
    }

    // False ends the pass here, before anything is saved or requested.
    if (!write_next_segment(job))
        return done();
    save_receive_checkpoint(job);
    if (!receive_current(job, epoch))
        return done();
    // The first uncommitted segment is not even being fetched, so the job is waiting for the
    // sender. The activity is published when the phase differs from the one last shown, not on
    // every pass.
    if (!rx.downloads.count(job->committed_segments)) {
        if (job->own_activity.phase != QLatin1String("waiting_for_data"))
            job->own_activity.set(QStringLiteral("waiting_for_data"), -1, QString());
        if (job->transfer->snapshot().activity.phase != job->own_activity.phase)
            job->publish_activity();
    }
    // One page at a time, as the job has a single buffered control reply, and none while a short
    // page is being waited out or the next segment is already listed.
    if (!rx.inventory_in_flight && !rx.inventory_waiting && rx.downloads.size() < k_window
        && job->next_segment < geometry->segment_count
        && !rx.inventory.items.count(job->next_segment))
        request_inventory(job);
    done();
}

// Asks for the page after the current cursor, using the receive token and not the session cookie.
void CloudRelayTransport::request_inventory(const std::shared_ptr<Job> &job)
{
    CloudReceiveState &rx = *job->rx;
    const QString path = QStringLiteral("/api/v1/cloud-transfers/%1/inventory?file_id=%2&limit=64&after=%3")
                             .arg(job->context.transfer_id, job->context.file_id)
                             .arg(rx.inventory_after);
    QNetworkRequest request(job->api(path));
    if (!job->headers(request, false)) {
        job->fail(400, QStringLiteral("Cloud inventory request failed."));
        return;
    }
    rx.inventory_in_flight = true;
    rx.inventory_clock.restart();
    QNetworkReply *reply = job->network->get(request);
    job->reply = reply;
    job->begin_response(reply, CloudJobHttp::k_reply_body_limit, k_cloud_grant_deadline_ms);
    const quint64 epoch = job->epoch;
    // The cursor and generation as they were when the request went out; the reply is judged
    // against these, since a save may rewind the inventory meanwhile.
    const qint64 after = rx.inventory_after;
    const quint64 generation = rx.inventory_generation;
    const std::weak_ptr<Job> weak = job;
    QObject::connect(reply, &QNetworkReply::finished, this, [this, weak, epoch, after, generation, reply]() {
        // Scheduled first, so the reply is freed even when the job is gone; it stays valid through
        // the call below because deletion waits for the event loop.
        reply->deleteLater();
        inventory_finished(weak.lock(), epoch, after, generation, reply);
    });
}

void CloudRelayTransport::inventory_finished(const std::shared_ptr<Job> &job,
                                             unsigned long long epoch, qint64 after,
                                             unsigned long long generation, QNetworkReply *reply)
{
    // A stale page leaves inventory_in_flight alone: the stop has cleared it, and a request made
    // since may have set it again.
    if (!receive_current(job, epoch))
        return;
    CloudReceiveState &rx = *job->rx;
    rx.inventory_in_flight = false;
    const bool ok = job->finish_response(reply);
    job->reply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Malformed JSON gives an empty object here, which is left for the merge to judge.
    const QJsonObject page = QJsonDocument::fromJson(job->response_body).object();
    job->response_body.clear();
    job->add_performance_stage("inventory_ms", double(rx.inventory_clock.elapsed()));
    // All four must hold: the whole body within its limit, a 2xx status and no network error. The
    // status passed on is 0 when no HTTP answer arrived.
    if (!ok || status < 200 || status > 299 || reply->error() != QNetworkReply::NoError) {
        job->fail(status, QStringLiteral("Cloud inventory request failed."));
        return;
    }
    const CloudTransferContext &c = job->context;
    cloud_replies::ReceiveIdentity identity{c.transfer_id, c.file_id, c.generation, c.attempt,
                                            quint64(c.logical_size), c.frames_per_segment};
    cloud_replies::InventoryPage merged;
    cloud_replies::Failure failure;
    if (!cloud_replies::merge_inventory_page(page, identity, after, job->committed_segments,
                                             &rx.inventory, &merged, &failure)) {
        job->fail(failure.status, failure.message);
        return;
    }
    // After a rewind the cursor may not jump ahead again: if it went back from 300 to 200 while
    // this page was in flight and the page ends at 360, the smaller value, 200, stays.
    rx.inventory_after = generation == rx.inventory_generation
                             ? merged.cursor
                             : std::min(merged.cursor, rx.inventory_after);
    // The sender is done, yet the first uncommitted segment is neither listed nor being fetched,
    // so it can no longer arrive.
    if (merged.item_count == 0 && merged.terminal
        && !rx.inventory.items.count(job->committed_segments)
        && !rx.downloads.count(job->committed_segments)) {
        job->fail(400, QStringLiteral("Cloud transfer ended before this file was complete."));
        return;
    }
    // A short page without the next segment means the sender has not got that far, so the next
    // request waits. After a full page more entries may be ready, and the pump asks again at once.
    if (!rx.inventory.items.count(job->next_segment)
        && merged.item_count < cloud_replies::k_inventory_page_limit) {
        rx.inventory_waiting = true;
        const std::weak_ptr<Job> weak = job;
        auto wait = std::make_shared<DiagnosticClock>(cloud_performance_enabled());
        wait->restart();
        QTimer::singleShot(k_inventory_wait_ms, this, [this, weak, epoch, wait]() {
            // The wait holds no reference to the job, and after a pause its epoch is stale, so it
            // cannot clear the flag of a later wait.
            const auto held = weak.lock();
            if (!receive_current(held, epoch))
                return;
            held->rx->inventory_waiting = false;
            held->add_performance_stage("inventory_wait_ms", double(wait->elapsed()));
            queue_receive(held);
        });
    }
    queue_receive(job);
}

// Collects what a download needs in a fixed order: its share of the payload budget, then memory,
// then a scheduler slot. It may be called repeatedly; what is already held or requested is not
// asked for twice.
void CloudRelayTransport::request_download_slot(const std::shared_ptr<Job> &job,
                                                unsigned long long index, unsigned long long epoch)
{
    if (!receive_current(job, epoch))
        return;
    CloudReceiveState &rx = *job->rx;
    const auto found = rx.downloads.find(index);
    if (found == rx.downloads.end())
        return;
    const std::shared_ptr<CloudReceiveDownload> record = found->second;
    if (record->lease || record->slot_requested || record->renewal_pending || record->prepared
        || record->ready || !rx.receiver)
        return;
    const CloudTransferContext &c = job->context;
    if (c.payload_budget && !record->funding && !record->reservation) {
        if (record->funding_requested)
            return;
        record->funding_requested = true;
        const std::weak_ptr<Job> weak = job;
        const std::weak_ptr<CloudReceiveDownload> weak_record = record;
        // For 8 MiB of plaintext and 8 MiB of ciphertext the budget is asked for 8 + 16 + 1 = 25
        // MiB.
        const std::int64_t bytes = std::int64_t(record->layout.plaintext_size
                                                + 2 * record->layout.ciphertext_size + 1048576);
        if (!c.payload_budget->acquire(this, bytes, [this, weak, weak_record, index, epoch](
                                                        CloudTransferResourceBudget::Token token) {
                const auto held = weak.lock();
                const auto funded = weak_record.lock();
                // Returning lets go of the token, so a share granted to a dropped download is not
                // kept.
                if (!funded || !receive_current(held, epoch))
                    return;
                funded->funding_requested = false;
                funded->funding = std::move(token);
                // Starts again from the top, now with the funding in hand, and goes on to the
                // memory and the slot.
                request_download_slot(held, index, epoch);
            })) {
            receive_failure(job, 400, QStringLiteral("Cloud payload exceeds the mobile memory budget."));
        }
        return;
    }
    if (!record->reservation) {
        record->reservation = c.resources->reserve_memory(job->cpu_owner,
                                                          segment_reservation(record->layout), 0);
        if (!record->reservation)
            return; // the next pass asks again
        // The budget's share goes with the memory it funds.
        if (record->funding)
            record->reservation->retain_lifetime(std::move(record->funding));
        // From here the reservation alone shows that the download was funded, which keeps the
        // budget from being asked a second time.
        record->funding.reset();
    }
    // Set before acquire, so that even a lease granted from inside that call leaves the flag
    // cleared.
    record->slot_requested = true;
    record->slot_clock.restart();
    const std::weak_ptr<Job> weak = job;
    const std::weak_ptr<CloudReceiveDownload> weak_record = record;
    // The last argument tells the scheduler whether this download has already renewed its grant.
    CloudDownloadScheduler::instance().acquire(
        rx.receiver,
        [this, weak, weak_record, index, epoch](std::shared_ptr<CloudDownloadScheduler::Lease> lease) {
            const auto held = weak.lock();
            const auto record = weak_record.lock();
            // As with the budget token, a lease that comes too late is released on return.
            if (!record || !receive_current(held, epoch))
                return;
            record->slot_requested = false;
            record->lease = std::move(lease);
            held->add_performance_stage("slot_wait_ms", double(record->slot_clock.elapsed()));
            download_segment(held, index, epoch);
        },
        record->renewals > 0);
}

// Keeps the first failure and ignores later ones. While the job is paused it is just recorded, and
// resume_receive reports it.
void CloudRelayTransport::receive_failure(const std::shared_ptr<Job> &job, int code,
                                          const QString &message)
{
    if (!job || job != job_ || !job->rx || job->cancelled || job->stopped)
        return;
    if (!job->rx->failure)
        job->rx->failure = cloud_replies::Failure{code, message};
    if (job->paused)
        return;
    if (job->control_current())
        job->fail(job->rx->failure->status, job->rx->failure->message);
}

// Serves a pause as well as the end of a receive, and tells them apart by `cancelled` and
// `stopped`, which the caller must set beforehand.
void CloudRelayTransport::stop_receiving(Job &job)
{
    if (!job.receive || !job.rx)
        return;
    CloudReceiveState &rx = *job.rx;
    if (job.context.resources && job.cpu_owner)
        job.context.resources->cancel(job.cpu_owner);
    // Raised before anything is aborted, because aborting a reply runs its finished handler at
    // once and that handler must already see a stale epoch.
    ++job.epoch;
    // Withdraws funding requests still waiting on behalf of this transport.
    if (job.context.payload_budget && job.transport)
        job.context.payload_budget->remove(job.transport.data());
    if (rx.receiver) {
        rx.prefetch_limit = CloudDownloadScheduler::instance().prefetch_limit();
        // Moved out first, so rx.receiver is already empty while the scheduler removes it.
        const auto receiver = std::move(rx.receiver);
        rx.receiver.reset();
        CloudDownloadScheduler::instance().remove(receiver);
    }
    rx.pump_again = false;
    rx.inventory_waiting = false;
    rx.pump_queued = false;
    rx.inventory_in_flight = false;
    job.response_timer.stop();
    if (job.reply)
        job.reply->abort();
    job.response_body.clear();
    // The records are stopped from a separate list, so anything that runs meanwhile finds no
    // downloads left.
    auto downloads = std::move(rx.downloads);
    rx.downloads.clear();
    for (auto &[index, record] : downloads)
        record->stop();
    if (job.cancelled || job.stopped) {
        rx.save.reset();
        rx.durable_write.reset();
    } else {
        // A submitted save, in state 3, survives a pause so that its completion can still count;
        // an earlier one can be rebuilt from the durable position. A write in state 1 is kept
        // likewise.
        if (rx.save && !rx.save->initial && rx.save->state != 3)
            rx.save.reset();
        if (rx.durable_write && rx.durable_write->state != 1)
            rx.durable_write.reset();
    }
    // With 5 segments committed and 5 to 8 in flight, all four were dropped above, so fetching
    // starts again at 5.
    job.next_segment = job.committed_segments;
    // A receive that ends lets go of its file; a paused one keeps it.
    if ((job.cancelled || job.stopped) && rx.lifetime && rx.lifetime->file_session)
        (void)rx.lifetime->file_session->request_close();
    // Kept until quiet, so a new receive of the same transfer waits for it.
    if (rx.lifetime && (job.cancelled || job.stopped))
        receive_lifetimes_.emplace_back(job.transfer_id(), rx.lifetime);
}

} // namespace vorlen::native
