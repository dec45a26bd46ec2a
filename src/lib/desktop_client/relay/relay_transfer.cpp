/*
 * Folds transport events and user controls into the state of one transfer and reports it as
 * snapshots. Except for clock_ms(), the public methods lock mutex_ and leave the work to private
 * helpers that expect it to be held; since std::mutex is not recursive, a helper must not call
 * back into a locking method. Events go through apply_transport_event_locked() and controls
 * through control_move(), and both change state by way of transition_to(), while set_failure() and
 * restore_from_resume() assign it directly. An accepted control raises control_generation_, which
 * lets apply_transport_event_if_current() drop events of earlier work. Byte positions are kept
 * apart from their high-water marks, so bytes replayed after a reconnect neither inflate the speed
 * nor reset the retry count.
 */
#include "desktop_client/relay/relay_transfer.h"

#include "desktop_client/relay/relay_path_utilities.h"

#include <algorithm>
#include <limits>

namespace vorlen::desktop::relay {

namespace {

using State = RelayTransferState;

// Shorter spans give no rate, because a few hundred milliseconds of bursts would make the speed
// and the ETA jump.
constexpr qint64 kMeterMinSpanMs = 1000;
constexpr qint64 kMeterIntervalMs = 250;
constexpr qint64 kMeterWindowMs = 3000;

QString invalid_state_message()
{
    return relay_safe_error_message(RelayErrorCategory::invalid_transition);
}

// Lists the moves between different states. Staying in the same state and completing a confirmed
// background upload are let through by transition_to() before this answer counts.
bool table_allows(State from, State to, RelayTransferDirection direction)
{
    if (to == State::cancelled)
        return !relay_is_terminal_state(from);
    switch (from) {
    case State::queued:
        return to == State::preparing || to == State::failed;
    // Only a send can be paused while it is still preparing; a receive has to reach a later state
    // first.
    case State::preparing:
        return to == State::waiting_for_receiver || to == State::connecting
            || to == State::reconnecting || to == State::failed
            || (to == State::paused && direction == RelayTransferDirection::send);
    case State::waiting_for_receiver:
        return to == State::connecting || to == State::transferring || to == State::paused
            || to == State::reconnecting || to == State::failed;
    case State::connecting:
        return to == State::waiting_for_receiver || to == State::transferring
            || to == State::paused || to == State::reconnecting || to == State::failed;
    case State::transferring:
        return to == State::paused || to == State::reconnecting || to == State::completed
            || to == State::failed;
    // A paused transfer never goes straight back to transferring: it has to pass through
    // connecting or reconnecting, so a fresh start of the data phase resets the speed meter.
    case State::paused:
        return to == State::connecting || to == State::reconnecting || to == State::failed;
    case State::reconnecting:
        return to == State::connecting || to == State::transferring || to == State::paused
            || to == State::failed;
    case State::completed:
    case State::failed:
    case State::cancelled:
        return false;
    }
    return false;
}

// Stays at the maximum instead of overflowing, which would be undefined behaviour for a signed
// counter that can grow without a limit.
qint32 saturating_increment(qint32 value)
{
    return value == std::numeric_limits<qint32>::max() ? value : value + 1;
}

QString first_file_display_name(const QList<RelayFileSnapshot> &files)
{
    if (files.isEmpty())
        return QStringLiteral("Selected file");
    const RelayFileSnapshot &first = files.first();
    return first.display_name.isEmpty() ? relay_display_name_for_path(first.local_path)
                                        : first.display_name;
}

// Expects a value of zero or more. 1600 becomes 2000 and 2000 stays 2000, so a countdown does not
// show zero while time is still left.
qint64 round_up_to_second(qint64 ms)
{
    return ms % 1000 == 0 ? ms : (ms / 1000 + 1) * 1000;
}

} // namespace

// Expects a cumulative count. The rate is the growth between the oldest kept sample and this one:
// 0 bytes at 0 ms and 500000 bytes at 1000 ms give 500000 bytes per second.
double RelayThroughputMeter::sample(qint64 bytes, qint64 now_ms)
{
    if (!samples.empty()) {
        const Sample &latest = samples.back();
        const qint64 since = now_ms - latest.time_ms;
        if (since >= 0 && since <= kMeterWindowMs && latest.bytes <= bytes) {
            // Calls in quick succession get the previous rate and leave no sample, so frequent
            // snapshots neither grow the queue nor make the rate flicker.
            if (since < kMeterIntervalMs)
                return last_rate;
            samples.push_back({ now_ms, bytes });
            // Looks at the second sample, not the first, so that the front remains the newest one
            // at least a full window old. With samples every 250 ms from 0, the call at 3250 drops
            // the sample at 0 and measures from 250, a span of exactly 3000 ms. Two samples are
            // always left to measure between.
            while (samples.size() > 2 && now_ms - samples[1].time_ms >= kMeterWindowMs)
                samples.pop_front();
            const Sample &first = samples.front();
            const qint64 span = now_ms - first.time_ms;
            last_rate = span < kMeterMinSpanMs
                ? -1
                : static_cast<double>(bytes - first.bytes) * 1000.0 / static_cast<double>(span);
            return last_rate;
        }
    }
    reset(bytes, now_ms);
    return -1;
}

void RelayThroughputMeter::reset(qint64 bytes, qint64 now_ms)
{
    samples.clear();
    samples.push_back({ now_ms, bytes });
    last_rate = -1;
}

// A null clock is replaced here by the system one, which is why now_ms() can use clock_ without a
// check.
RelayTransfer::RelayTransfer(QString id, RelayTransferDirection direction, RelayRetryPolicy policy,
    std::shared_ptr<RelayTransferClock> clock)
    : clock_(clock ? std::move(clock) : relay_system_transfer_clock())
    , id_(std::move(id))
    , retry_policy_(policy)
    , direction_(direction)
{
}

RelayTransfer::RelayTransfer(QString id, StartRelaySendRequest request, RelayRetryPolicy policy,
    std::shared_ptr<RelayTransferClock> clock)
    : RelayTransfer(std::move(id), RelayTransferDirection::send, policy, std::move(clock))
{
    send_request_ = std::move(request);
    bytes_total_ = relay_total_size(send_request_.files);
    // An ordinary send counts its receiver as started from the outset; only a bundle child told to
    // wait begins in the waiting mode that is_waiting_bundle_child() reports.
    receiver_started_ = !send_request_.bundle_child_awaits_receiver;
    // Even before a file is staged the snapshot tells whether the send will be encrypted.
    client_encrypted_ = send_request_.use_client_encryption;
    if (!send_request_.files.isEmpty())
        local_path_ = send_request_.files.first().local_path;
    local_file_display_name_ = first_file_display_name(send_request_.files);
}

// The size is not known yet, so bytes_total_ stays 0 until restored metadata or a details_updated
// event supplies it. Until then, positions are clamped to 0.
RelayTransfer::RelayTransfer(QString id, StartRelayReceiveRequest request, RelayRetryPolicy policy,
    std::shared_ptr<RelayTransferClock> clock)
    : RelayTransfer(std::move(id), RelayTransferDirection::receive, policy, std::move(clock))
{
    receive_request_ = std::move(request);
    local_path_ = receive_request_.output_path;
    local_file_display_name_ = relay_display_name_for_path(receive_request_.output_path);
}

// Takes no lock, so it can be called with or without mutex_ held; clock_ is set in the constructor
// and not replaced afterwards.
qint64 RelayTransfer::now_ms() const
{
    return clock_->steady_ms();
}

qint64 RelayTransfer::clock_ms() const
{
    return now_ms();
}

QString RelayTransfer::id() const
{
    std::lock_guard lock(mutex_);
    return id_;
}

// Copies everything under one lock, so state, counters and diagnostics belong to the same moment,
// and reads the clock once so that the ages below agree with each other.
RelayTransferSnapshot RelayTransfer::snapshot() const
{
    std::lock_guard lock(mutex_);
    const qint64 now = now_ms();
    RelayTransferSnapshot s;
    s.direction = direction_;
    s.transfer_id = id_;
    s.state = state_;
    s.bytes_sent = bytes_sent_;
    s.bytes_total = bytes_total_;
    s.background_upload = background_upload_;
    s.retry_count = retry_count_;
    s.resume_eligible = resume_eligible_;
    s.last_error_category = last_error_category_;
    s.safe_error_message = safe_error_message_;
    s.share_url = share_url_;
    s.share_expires_at = share_expires_at_;
    s.transfer_url = transfer_url_;
    s.relay_vertical = relay_vertical_;
    s.local_path = local_path_;
    s.client_encrypted = client_encrypted_;
    s.plan_entitlement = plan_entitlement_;
    s.server_transfer_id = server_transfer_id_;
    s.peer_client_kind = peer_client_kind_;
    s.peer_durable_restart_resume = peer_durable_restart_resume_;
    // A background upload advances by what has been stored, any other transfer by its current
    // position. The ETA below uses the same figure.
    s.uploaded_bytes = background_upload_ ? uploaded_bytes_ : bytes_sent_;
    const bool terminal = relay_is_terminal_state(state_);
    s.finalizing = finalizing_ && !terminal;
    if (state_ == State::transferring && !s.finalizing) {
        // Feeds counted_bytes_ and not the position, because the position can fall back after a
        // reconnect, and a falling count would make the meter start over.
        s.speed_bytes_per_second = throughput_meter_.sample(counted_bytes_, now);
        s.eta_seconds = s.speed_bytes_per_second > 0
            ? static_cast<double>(std::max<qint64>(0, bytes_total_ - s.uploaded_bytes))
                / s.speed_bytes_per_second
            : -1;
    }
    s.diagnostics = diagnostics_locked();
    if (!activity_.phase.isEmpty() && state_ != State::paused && !terminal) {
        // Activity times were true when the event arrived, so they are aged to now. With 4200 ms
        // elapsed, 2500 ms until the retry and an age of 900 ms, elapsed becomes 5100 and is cut
        // to 5000, while the wait becomes 1600 and is rounded up to 2000. A negative
        // retry_after_ms is passed on unchanged.
        const qint64 age = std::max<qint64>(0, now - activity_updated_at_ms_);
        s.activity = activity_;
        s.activity.elapsed_ms = (activity_.elapsed_ms + age) / 1000 * 1000;
        s.activity.progress_idle_ms = std::max<qint64>(0, now - last_progress_at_ms_) / 1000 * 1000;
        if (activity_.retry_after_ms >= 0)
            s.activity.retry_after_ms
                = round_up_to_second(std::max<qint64>(0, activity_.retry_after_ms - age));
    }
    return s;
}

std::optional<RelayResumeMetadata> RelayTransfer::resume_metadata() const
{
    std::lock_guard lock(mutex_);
    return resume_metadata_;
}

qint32 RelayTransfer::next_retry_delay_ms() const
{
    std::lock_guard lock(mutex_);
    return next_retry_delay_ms_;
}

// The caller keeps its own attempt count; retry_count_ and the state are left alone. The lock is
// still needed because the policy and the clock's random source are used together.
RelayRetryDecision RelayTransfer::setup_retry_decision(int attempt, RelayErrorCategory category)
{
    std::lock_guard lock(mutex_);
    return retry_policy_.decide(attempt, category, clock_->random_u32());
}

// Returns 0 when the transfer is not a bundle child waiting for its receiver, and also when no
// expiry has been set.
qint64 RelayTransfer::bundle_waiting_expires_at() const
{
    std::lock_guard lock(mutex_);
    return is_waiting_bundle_child() ? send_request_.bundle_expires_at : 0;
}

void RelayTransfer::update_bundle_waiting_expiry(qint64 seconds)
{
    std::lock_guard lock(mutex_);
    if (is_waiting_bundle_child() && !relay_is_terminal_state(state_) && seconds > 0)
        send_request_.bundle_expires_at = seconds;
}

quint64 RelayTransfer::control_generation() const
{
    std::lock_guard lock(mutex_);
    return control_generation_;
}

// Ordinary work must match the current generation exactly and stops on a pause. Restored work may
// also survive the first resume: restore_from_resume() takes a new transfer from generation 0 to 1
// and resume() takes it to 2, so preparation begun under 1 is told to go on as 2 while the
// transfer is connecting or reconnecting. A later pause makes it 3 and ends that work.
std::optional<quint64> RelayTransfer::preparation_generation(quint64 expected, bool restored) const
{
    std::lock_guard lock(mutex_);
    if (relay_is_terminal_state(state_))
        return std::nullopt;
    if (!restored) {
        if (expected == control_generation_ && state_ != State::paused)
            return expected;
        return std::nullopt;
    }
    if (!resume_metadata_ || (expected != 1 && expected != 2))
        return std::nullopt;
    if (control_generation_ == 1 && expected == 1 && state_ == State::paused)
        return 1;
    if (control_generation_ == 2
        && (state_ == State::connecting || state_ == State::reconnecting))
        return 2;
    return std::nullopt;
}

bool RelayTransfer::begin_preparing()
{
    std::lock_guard lock(mutex_);
    return transition_to(State::preparing);
}

// Meant for a transfer that has just been created: the generation then becomes 1, the number that
// preparation_generation() and apply_transport_event_if_current() look for in restored work.
bool RelayTransfer::restore_from_resume(const RelayResumeMetadata &m)
{
    std::lock_guard lock(mutex_);
    if (relay_is_terminal_state(state_))
        return false;
    resume_metadata_ = m;
    resume_eligible_ = m.resume_eligible;
    // The total has to be set before the offset is clamped against it; with the total still at 0,
    // the restored offset would be lost.
    if (m.file.size > 0)
        bytes_total_ = m.file.size;
    bytes_sent_ = std::clamp<qint64>(m.staked_offset, 0, bytes_total_);
    // Raising both marks makes the restored bytes old news: only bytes beyond them count as
    // progress. counted_bytes_ is untouched, so they do not show up as speed either.
    highest_bytes_sent_ = std::max(highest_bytes_sent_, bytes_sent_);
    highest_send_resume_offset_ = std::max(highest_send_resume_offset_, bytes_sent_);
    transfer_url_ = m.transfer_url;
    share_url_ = m.share_url;
    share_expires_at_ = m.share_expires_at;
    relay_vertical_ = m.relay_vertical;
    server_transfer_id_ = m.transfer_id;
    take_peer(m.peer_client_kind, m.peer_durable_restart_resume);
    if (!m.file.display_name.isEmpty())
        local_file_display_name_ = m.file.display_name;
    if (!m.file.local_path.isEmpty())
        local_path_ = m.file.local_path;
    if (!m.local_encryption_key.isEmpty())
        client_encrypted_ = true;
    // Assigned directly because the table has no move from queued to paused.
    state_ = State::paused;
    ++control_generation_;
    last_error_category_ = RelayErrorCategory::none;
    safe_error_message_.clear();
    return true;
}

bool RelayTransfer::apply_transport_event(const RelayTransportEvent &event)
{
    std::lock_guard lock(mutex_);
    return apply_transport_event_locked(event);
}

// An event has to pass two checks, its generation and the pause, before it reaches the reducer.
// Both are made under the same lock as the change itself, so a pause or cancel cannot slip in
// between.
std::optional<bool> RelayTransfer::apply_transport_event_if_current(
    const RelayTransportEvent &event, quint64 generation, bool restored, quint64 *applied_generation)
{
    std::lock_guard lock(mutex_);
    const bool restored_work = restored && resume_metadata_.has_value();
    quint64 effective = generation;
    // Restored work tagged 1 is carried over the first resume() and applied as 2, but only for
    // callers that pass applied_generation, since they can learn the new number from it. After
    // another control the generation is 3, neither 1 nor 2 matches, and the event is dropped.
    if (restored_work && applied_generation && generation == 1) {
        effective = control_generation_ == 2
                && (state_ == State::connecting || state_ == State::reconnecting)
            ? 2
            : 1;
    }
    if (effective != control_generation_)
        return std::nullopt;
    // A restored transfer prepares and connects ahead of the user's resume while paused.
    const bool passes_pause = state_ != State::paused
        || (restored_work && effective == 1
            && (event.type == RelayTransportEventType::connecting
                || (applied_generation
                    && (event.type == RelayTransportEventType::failed
                        || event.type == RelayTransportEventType::resume_metadata_updated))));
    if (!passes_pause)
        return std::nullopt;
    // Written only once the event is going to the reducer; when it is dropped, the caller's value
    // stays as it was.
    if (applied_generation)
        *applied_generation = effective;
    return apply_transport_event_locked(event);
}

// Pausing a transfer that is already paused also succeeds and raises the generation again.
bool RelayTransfer::pause()
{
    std::lock_guard lock(mutex_);
    return control_move(State::paused);
}

bool RelayTransfer::resume()
{
    std::lock_guard lock(mutex_);
    // Checked here because the table would also allow, for example, reconnecting to connecting,
    // which is not a resume.
    if (state_ != State::paused) {
        set_invalid_transition();
        return false;
    }
    // Any byte already sent means there is a position to pick up from, hence reconnecting; from
    // zero it is a plain connect.
    return control_move(bytes_sent_ > 0 ? State::reconnecting : State::connecting);
}

bool RelayTransfer::cancel()
{
    std::lock_guard lock(mutex_);
    return control_move(State::cancelled);
}

bool RelayTransfer::control_move(RelayTransferState target)
{
    // Work a transport began before this control is stale from now on.
    if (!transition_to(target))
        return false;
    // Raised only after the move was accepted, so a refused control leaves running work valid.
    ++control_generation_;
    return true;
}

// A refused move keeps the state and records invalid_transition; an accepted one also tidies the
// fields tied to the state being left. Moving to the current state is accepted and runs the same
// tidying.
bool RelayTransfer::transition_to(RelayTransferState target)
{
    // Once the server side has confirmed a background upload, the transfer may complete from
    // states the table forbids, such as paused or connecting.
    const bool background_override = target == State::completed
        && direction_ == RelayTransferDirection::send && background_upload_
        && completion_confirmed_;
    if (target != state_ && !background_override && !table_allows(state_, target, direction_)) {
        set_invalid_transition();
        return false;
    }
    // Starts a fresh measurement when data begins to flow, so time spent waiting or paused does
    // not drag the speed down.
    if (target == State::transferring && state_ != State::transferring)
        throughput_meter_.reset(counted_bytes_, now_ms());
    state_ = target;
    if (target == State::paused || relay_is_terminal_state(target))
        activity_ = RelayTransferActivity();
    // The delay belongs to a pending reconnect; callers that want one set it before moving to
    // reconnecting, and any other state clears it.
    if (target != State::reconnecting)
        next_retry_delay_ms_ = 0;
    if (target != State::failed) {
        last_error_category_ = RelayErrorCategory::none;
        safe_error_message_.clear();
    }
    return true;
}

// Records the refusal for the user but leaves the state and the activity alone.
void RelayTransfer::set_invalid_transition()
{
    last_error_category_ = RelayErrorCategory::invalid_transition;
    safe_error_message_ = invalid_state_message();
}

// Bypasses the table, so a failure is possible from whatever state the caller is in; the reducer
// has already turned away terminal states. An empty message is replaced by the standard text for
// the category.
void RelayTransfer::set_failure(RelayErrorCategory category, const QString &message)
{
    next_retry_delay_ms_ = 0;
    last_error_category_ = category;
    safe_error_message_ = message.isEmpty() ? relay_safe_error_message(category) : message;
    state_ = State::failed;
    activity_ = RelayTransferActivity();
}

// The kind and the durable flag change together: without a kind the event says nothing about the
// peer, and taking its flag alone would overwrite what is known.
void RelayTransfer::take_peer(const QString &kind, bool durable)
{
    if (kind.isEmpty())
        return;
    peer_client_kind_ = kind;
    peer_durable_restart_resume_ = durable;
}

bool RelayTransfer::is_waiting_bundle_child() const
{
    return direction_ == RelayTransferDirection::send && send_request_.bundle_child_awaits_receiver
        && !receiver_started_;
}

// Call with mutex_ held. Terminal states swallow every event, so late reports cannot revive or
// alter a finished transfer.
bool RelayTransfer::apply_transport_event_locked(const RelayTransportEvent &event)
{
    using Type = RelayTransportEventType;
    if (relay_is_terminal_state(state_))
        return false;
    const bool is_send = direction_ == RelayTransferDirection::send;
    switch (event.type) {
    case Type::awaiting_receiver:
        // Assigned both ways, so this event can also switch background upload off; the connecting
        // event only switches it on.
        background_upload_ = event.background_upload && is_send;
        return transition_to(State::waiting_for_receiver);
    case Type::session_created:
        share_url_ = event.share_url;
        share_expires_at_ = event.share_expires_at;
        transfer_url_ = event.transfer_url;
        relay_vertical_ = event.relay_vertical;
        take_peer(event.peer_client_kind, event.peer_durable_restart_resume);
        return transition_to(State::waiting_for_receiver);
    case Type::details_updated:
        // Name, path and size are kept when the event leaves them empty or zero; the fields after
        // them are overwritten even by empty values.
        if (!event.local_file_display_name.isEmpty())
            local_file_display_name_ = event.local_file_display_name;
        if (!event.local_path.isEmpty())
            local_path_ = event.local_path;
        if (event.bytes_total > 0)
            bytes_total_ = event.bytes_total;
        transfer_url_ = event.transfer_url;
        relay_vertical_ = event.relay_vertical;
        client_encrypted_ = event.client_encrypted;
        plan_entitlement_ = event.plan_entitlement;
        server_transfer_id_ = event.server_transfer_id;
        take_peer(event.peer_client_kind, event.peer_durable_restart_resume);
        return true;
    case Type::receiver_pending:
        return transition_to(State::waiting_for_receiver);
    case Type::connecting:
        if (event.background_upload && is_send)
            background_upload_ = true;
        return transition_to(State::connecting);
    case Type::transfer_started:
        take_peer(event.peer_client_kind, event.peer_durable_restart_resume);
        if (!transition_to(State::transferring))
            return false;
        // Set only after the move was accepted. From here on a bundle child is an ordinary
        // transfer, with the normal retry limits and no bundle expiry.
        receiver_started_ = true;
        return true;
    case Type::progress: {
        if (state_ != State::transferring) {
            set_failure(RelayErrorCategory::invalid_transition, invalid_state_message());
            return false;
        }
        const qint64 position = std::clamp<qint64>(event.bytes, 0, bytes_total_);
        // Counts only bytes beyond the highest position so far. If 600 was reached and a reconnect
        // goes back to 400, progress to 500 adds nothing and 700 adds 100.
        counted_bytes_ += std::max<qint64>(0, position - highest_bytes_sent_);
        bytes_sent_ = position;
        // Only new ground resets the retries; a connection that keeps breaking while replaying old
        // bytes still uses up its attempts.
        if (position > highest_bytes_sent_) {
            retry_count_ = 0;
            last_progress_at_ms_ = now_ms();
            highest_bytes_sent_ = position;
        }
        return true;
    }
    case Type::upload_stored:
    case Type::upload_finished: {
        // Reports out of range are rejected here, not clamped as progress is, and a finished
        // upload must match the total exactly.
        if (!is_send || state_ != State::transferring || event.bytes < 0
            || event.bytes > bytes_total_)
            return false;
        if (event.type == Type::upload_finished && event.bytes != bytes_total_)
            return false;
        background_upload_ = true;
        // Reports may arrive late or twice: after 300, a report of 250 leaves 300 in place and
        // adds nothing to the speed count.
        const qint64 stored = std::max(uploaded_bytes_, event.bytes);
        counted_bytes_ += stored - uploaded_bytes_;
        if (stored > uploaded_bytes_) {
            retry_count_ = 0;
            last_progress_at_ms_ = now_ms();
        }
        uploaded_bytes_ = stored;
        finalizing_ = event.type == Type::upload_finished;
        return true;
    }
    case Type::background_completed:
        if (!is_send || !(background_upload_ || event.background_upload))
            return false;
        background_upload_ = true;
        // Must be set before transition_to(), which checks it to allow completion outside the
        // table.
        completion_confirmed_ = true;
        uploaded_bytes_ = bytes_total_;
        bytes_sent_ = bytes_total_;
        return transition_to(State::completed);
    case Type::peer_disconnected:
        if (state_ == State::reconnecting)
            return true;
        if (state_ == State::transferring)
            return transition_to(State::reconnecting);
        return false;
    case Type::resume_peer_pending:
        last_error_category_ = RelayErrorCategory::resume_peer_pending;
        safe_error_message_ = event.error_message.isEmpty()
            ? relay_safe_error_message(RelayErrorCategory::resume_peer_pending)
            : event.error_message;
        // Waiting for the peer uses up no attempt and carries no back-off delay.
        next_retry_delay_ms_ = 0;
        if (state_ == State::reconnecting)
            return true;
        return transition_to(State::reconnecting);
    case Type::retry_requested: {
        bool result = false;
        apply_retry_requested(event, &result);
        return result;
    }
    case Type::failed:
        set_failure(event.error_category == RelayErrorCategory::none ? RelayErrorCategory::unknown
                                                                     : event.error_category,
            event.error_message);
        return true;
    case Type::completed:
        bytes_sent_ = bytes_total_;
        return transition_to(State::completed);
    case Type::resume_metadata_updated:
        // An event without metadata never clears what is stored.
        if (!event.resume_metadata)
            return false;
        apply_resume_metadata(event);
        return true;
    case Type::activity_updated:
        if (state_ == State::paused)
            return false;
        // The first activity after none starts the idle time at zero; later updates leave it
        // running until bytes advance.
        if (activity_.phase.isEmpty())
            last_progress_at_ms_ = now_ms();
        activity_ = event.activity;
        activity_updated_at_ms_ = now_ms();
        return true;
    case Type::retry_noted:
        if (state_ == State::paused)
            return false;
        // Counts a retry without a policy decision or a change of state; the next retry_requested
        // sees the higher count.
        retry_count_ = saturating_increment(retry_count_);
        return true;
    }
    return false;
}

void RelayTransfer::apply_retry_requested(const RelayTransportEvent &event, bool *result)
{
    const RelayErrorCategory category = event.error_category == RelayErrorCategory::none
        ? RelayErrorCategory::unknown
        : event.error_category;
    // A copy, because max_attempts is raised below for this decision only.
    RelayRetryPolicy policy = retry_policy_;
    qint32 *counter = &retry_count_;
    if (is_waiting_bundle_child()) {
        const qint64 expires_at = send_request_.bundle_expires_at;
        // The expiry is in wall-clock seconds, so it is compared with wall time and not with the
        // steady clock used elsewhere. Zero means no expiry.
        if (expires_at > 0 && clock_->wall_seconds() >= expires_at) {
            next_retry_delay_ms_ = 0;
            set_failure(RelayErrorCategory::retry_exhausted,
                QStringLiteral("Zazuv bundle expired before recipient start."));
            *result = false;
            return;
        }
        // Waiting for a recipient may take any number of attempts until the bundle expires. They
        // go to a counter of their own, so the wait does not use up the attempts of the later
        // transfer.
        policy.max_attempts = std::numeric_limits<qint32>::max();
        counter = &bundle_wait_retry_count_;
    } else if (policy.unlimited) {
        policy.max_attempts = std::numeric_limits<qint32>::max();
    }
    // The counter is passed before it is raised, so the first retry is decided as attempt 0.
    const RelayRetryDecision decision = policy.decide(*counter, category, clock_->random_u32());
    last_error_category_ = category;
    safe_error_message_ = event.error_message.isEmpty() ? relay_safe_error_message(category)
                                                        : event.error_message;
    if (decision.retry) {
        *counter = saturating_increment(*counter);
        next_retry_delay_ms_ = decision.delay_ms;
        *result = transition_to(State::reconnecting);
        return;
    }
    // Whatever reason the policy gave for refusing, the transfer ends as failed with the category
    // retry_exhausted.
    next_retry_delay_ms_ = 0;
    set_failure(RelayErrorCategory::retry_exhausted,
        relay_safe_error_message(RelayErrorCategory::retry_exhausted));
    *result = false;
}

// The caller must have checked that event.resume_metadata holds a value, since it is dereferenced
// at once.
void RelayTransfer::apply_resume_metadata(const RelayTransportEvent &event)
{
    const RelayResumeMetadata &m = *event.resume_metadata;
    const bool is_send = direction_ == RelayTransferDirection::send;
    resume_metadata_ = m;
    resume_eligible_ = m.resume_eligible;
    const qint64 offset = std::clamp<qint64>(m.staked_offset, 0, bytes_total_);
    // Taken before the marks below are raised; afterwards the offset could no longer exceed it and
    // the retry reset would not happen.
    const qint64 previous = is_send ? highest_send_resume_offset_ : highest_bytes_sent_;
    // While data is flowing, progress events own the position, and a stored offset that lags
    // behind must not pull it back.
    if (state_ != State::transferring) {
        bytes_sent_ = offset;
        highest_bytes_sent_ = std::max(highest_bytes_sent_, offset);
    }
    if (is_send)
        highest_send_resume_offset_ = std::max(highest_send_resume_offset_, offset);
    // For a send with a mark of 400, an offset of 600 resets the retries even in the middle of a
    // transfer. For a receive the mark is the highest position, so an offset that progress has
    // already passed changes nothing.
    if (offset > previous)
        retry_count_ = 0;
    // Empty or zero link details keep the known ones, whereas the server's transfer id at the end
    // is always replaced.
    if (!m.transfer_url.isEmpty())
        transfer_url_ = m.transfer_url;
    if (!m.share_url.isEmpty())
        share_url_ = m.share_url;
    if (m.share_expires_at > 0)
        share_expires_at_ = m.share_expires_at;
    if (!m.relay_vertical.isEmpty())
        relay_vertical_ = m.relay_vertical;
    // What the event itself says about the peer takes precedence over what was stored in the
    // metadata.
    if (!event.peer_client_kind.isEmpty())
        take_peer(event.peer_client_kind, event.peer_durable_restart_resume);
    else
        take_peer(m.peer_client_kind, m.peer_durable_restart_resume);
    server_transfer_id_ = m.transfer_id;
}

// Call with mutex_ held; snapshot() uses it so that both views describe the same moment.
RelayDiagnosticsSnapshot RelayTransfer::diagnostics_locked() const
{
    RelayDiagnosticsSnapshot d;
    d.direction = direction_;
    d.transfer_id = id_;
    d.state = state_;
    d.bytes_sent = bytes_sent_;
    d.bytes_total = bytes_total_;
    d.retry_count = retry_count_;
    d.last_error_category = last_error_category_;
    d.safe_error_message = safe_error_message_;
    d.local_file_display_name = local_file_display_name_;
    // A transfer without a name falls back to its first selected file; a receive has none, so it
    // gets the generic label.
    if (d.local_file_display_name.isEmpty())
        d.local_file_display_name = first_file_display_name(send_request_.files);
    d.resume_eligible = resume_eligible_;
    d.file_validation_status = file_validation_status_;
    d.share_expires_at = share_expires_at_;
    d.transfer_url = transfer_url_;
    d.relay_vertical = relay_vertical_;
    d.local_path = local_path_;
    d.client_encrypted = client_encrypted_;
    d.plan_entitlement = plan_entitlement_;
    d.server_transfer_id = server_transfer_id_;
    d.peer_client_kind = peer_client_kind_;
    d.peer_durable_restart_resume = peer_durable_restart_resume_;
    return d;
}

} // namespace vorlen::desktop::relay
