// Pause, resume, cancel, the session cookie and quiescence of the cloud transport.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"

#include <algorithm>

namespace vorlen::native {

using desktop::relay::RelayTransferState;
using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

constexpr std::uint64_t k_control_cpu_pending = 64;
constexpr std::uint64_t k_control_storage_pending = 256;

} // namespace

// A start still waiting on the timer has its own path: it is withdrawn and job_ is left alone. The
// isEmpty test matters because an empty id would otherwise equal the cleared deferred id.
void CloudRelayTransport::cancel(const QString &id)
{
    if (!deferred_transfer_id_.isEmpty() && id == deferred_transfer_id_) {
        ++start_generation_;
        deferred_start_timer_.stop();
        // The timer is a member that outlives this start; a connection left behind would fire
        // again the next time it is started.
        QObject::disconnect(&deferred_start_timer_, nullptr, this, nullptr);
        deferred_transfer_id_.clear();
        return;
    }
    // The local copy keeps the job alive to the end of this function, even if a call below
    // replaces job_.
    const std::shared_ptr<Job> job = job_;
    if (!job || job->transfer_id() != id)
        return;
    job->cancelled = true;
    job->performance.stop_active();
    job->report_performance("cancelled", true);
    if (job->receive)
        stop_receiving(*job);
    stop_send(job);
    job->stopped = true;
    job->stop_worker();
    if (job->reply)
        job->reply->abort();
    job->close_source();
}

// Unlike cancel(), this does not itself set stopped or cancelled, because resume() refuses a job
// that has either.
void CloudRelayTransport::pause(const QString &id)
{
    const std::shared_ptr<Job> job = job_;
    if (!job || job->transfer_id() != id)
        return;
    job->paused = true;
    job->buffers->clear();
    job->performance.stop_active();
    job->report_performance("paused", true);
    if (job->receive)
        stop_receiving(*job);
    stop_send(job);
    // The guard's shared lock is what holds the user's file: a paused send lets go of it.
    job->close_source();
}

// Resumes a send in passes: while earlier work is still running, it schedules itself again in 10
// ms and returns. A pass that gets through replaces missing or stopped owners, takes the current
// control generation, reopens a closed source and pumps. A job that was not paused gets no new
// connecting and started events.
void CloudRelayTransport::resume(const QString &id)
{
    if (!deferred_transfer_id_.isEmpty() && id == deferred_transfer_id_) {
        deferred_start_timer_.start(0);
        return;
    }
    const std::shared_ptr<Job> job = job_;
    if (!job || job->transfer_id() != id || job->cancelled || job->stopped)
        return;
    if (job->receive) {
        resume_receive(job);
        return;
    }
    const auto &resources = job->context.resources;

    if (!job->receive && job->cpu_owner
        && (!job->cpu_owner->idle() || job->outstanding_bodies->load() != 0)) {
        job->resume_deferred = true;
        job->resume_deferred_generation = job->transfer->control_generation();
        const quint64 recorded = job->resume_deferred_generation;
        // The retry goes on only for the same job at the same control generation, and not while
        // the transfer is paused: recorded at 3, it is dropped if the generation is 4 when it
        // fires. Holding the shared_ptr keeps the job's address from being reused, so the pointer
        // comparison cannot match a different job.
        QTimer::singleShot(10, this, [this, job, id, recorded]() {
            if (job == job_ && job->transfer->control_generation() == recorded
                && job->transfer->snapshot().state != RelayTransferState::paused)
                resume(id);
        });
        return;
    }

    if (!job->cpu_owner || job->cpu_owner->stopped()) {
        job->cpu_owner = resources->register_owner(this, k_control_cpu_pending);
        if (!job->cpu_owner) {
            job->control_generation = job->transfer->control_generation();
            job->paused = false;
            job->fail(500, QStringLiteral("Cloud upload resources are unavailable."));
            return;
        }
    }
    if (!job->storage_owner || job->storage_owner->stopped()) {
        job->storage_owner = resources->register_owner(this, k_control_storage_pending);
        if (!job->storage_owner) {
            job->control_generation = job->transfer->control_generation();
            job->paused = false;
            job->fail(500, QStringLiteral("Cloud upload storage is unavailable."));
            return;
        }
    }
    job->resume_deferred = false;
    if (job->paused)
        job->publication.reset();

    // Storage work from before the pause has to finish first. The paused flag stays true while
    // waiting, so the next pass makes this test again and was_paused below is still right.
    if (job->paused && (!job->storage_owner->idle() || job->storage_commit_pending)) {
        const quint64 recorded = job->transfer->control_generation();
        QTimer::singleShot(10, this, [this, job, id, recorded]() {
            if (job == job_ && job->transfer->control_generation() == recorded
                && job->transfer->snapshot().state != RelayTransferState::paused)
                resume(id);
        });
        return;
    }

    job->control_generation = job->transfer->control_generation();
    const bool was_paused = job->paused;
    job->paused = false;
    if (was_paused)
        job->validated_control_generation = 0;

    // The file was let go of at pause: it must come back as the very same file.
    if (job->source && !job->source->is_open()) {
        if (!open_send_source(job, job->source_identity.source_identity_json))
            return;
    }

    if (was_paused) {
        RelayTransportEvent connecting;
        connecting.type = RelayTransportEventType::connecting;
        job->event(connecting);
        RelayTransportEvent started;
        started.type = RelayTransportEventType::transfer_started;
        job->event(started);
        job->own_activity.set(QStringLiteral("queued"), -1, QString());
        job->publish_activity();
    }
    if (!job->reply)
        pump_send(job);
}

// session_cookie_ is set even when no job exists; a current send is updated in both places where
// it holds the cookie. A receive is left alone, as its context has a bearer of its own.
void CloudRelayTransport::update_session_cookie(const QString &cookie)
{
    session_cookie_ = cookie;
    if (job_ && !job_->receive) {
        job_->context.session_cookie = cookie;
        job_->session_cookie = cookie;
    }
}

// True when nothing is left running for this id: no retired send, no open receive lifetime and no
// unfinished current job. An unknown id is therefore quiescent. Though const, each call also drops
// the retirements that have gone quiet.
bool CloudRelayTransport::is_quiescent(const QString &id) const
{
    auto &retirements = send_retirements_;
    retirements.erase(std::remove_if(retirements.begin(), retirements.end(),
                                     [](const SendRetirement &r) { return r.quiet(); }),
                      retirements.end());
    for (const SendRetirement &retirement : retirements)
        if (retirement.transfer_id == id)
            return false;
    for (const auto &[transfer_id, lifetime] : receive_lifetimes_)
        if (transfer_id == id && !lifetime->closed())
            return false;
    if (!job_ || job_->transfer_id() != id)
        return true;
    const Job &job = *job_;
    if (job.receive)
        return (job.stopped || job.cancelled) && job.rx
            && (!job.rx->lifetime || job.rx->lifetime->closed());
    // A stopped send with one body outstanding still answers false; it turns true once that count
    // is 0, both owners are idle and no storage work is left.
    return job.stopped && job.storage_work.empty() && (!job.storage_owner || job.storage_owner->idle())
        && (!job.cpu_owner || job.cpu_owner->idle()) && job.outstanding_bodies->load() == 0;
}

} // namespace vorlen::native
