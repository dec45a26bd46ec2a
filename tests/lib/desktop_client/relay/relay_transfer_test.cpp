/*
 * Drives RelayTransfer, the state machine of one send or receive, through its transition table,
 * its event reducer, its control calls and the figures in its snapshot. Transport events go in
 * through apply_transport_event and may move the state, the byte position and the retry count.
 * Accepted pause, resume, cancel and restore_from_resume calls raise a control generation, by
 * which events of earlier work are recognised and dropped. Time and random values come from a
 * clock moved by hand, so delays, speeds and expiry can be checked exactly.
 */
#include "desktop_client/relay/relay_transfer.h"

#include "relay_test_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>

namespace vorlen::desktop::relay {

// Writes the state field alone and skips the transition table. Byte counts, retry count, activity
// and control generation keep the values they had, so a forced state lacks the history that events
// would have left. These members are defined outside the test namespace because their class is
// declared in the enclosing one.
void RelayTransferTestAccess::force_state(RelayTransfer &transfer, RelayTransferState state)
{
    std::lock_guard lock(transfer.mutex_);
    transfer.state_ = state;
}

// The mutex is taken here because the private transition_to is called directly, without the public
// method that would otherwise surround it. It is released on return, before the tests call
// snapshot().
bool RelayTransferTestAccess::transition_to(RelayTransfer &transfer, RelayTransferState state)
{
    std::lock_guard lock(transfer.mutex_);
    return transfer.transition_to(state);
}

// Sets both fields that the completion override looks at. No state changes here; the override
// takes effect on the next move to completed.
void RelayTransferTestAccess::confirm_background_completion(RelayTransfer &transfer)
{
    std::lock_guard lock(transfer.mutex_);
    transfer.background_upload_ = true;
    transfer.completion_confirmed_ = true;
}

// Gives the highest position counted as progress, which can lie above bytes_sent after the
// position has moved back.
qint64 RelayTransferTestAccess::counted_bytes(const RelayTransfer &transfer)
{
    std::lock_guard lock(transfer.mutex_);
    return transfer.counted_bytes_;
}

// Gives the steady-clock time of the last real progress. It is compared with the test clock's
// starting value of 1000000 to see whether an event renewed it.
qint64 RelayTransferTestAccess::last_progress_at_ms(const RelayTransfer &transfer)
{
    std::lock_guard lock(transfer.mutex_);
    return transfer.last_progress_at_ms_;
}

namespace relay_transfer_test {

using testing::ManualRelayClock;
using testing::manual_clock;
using Access = RelayTransferTestAccess;
using State = RelayTransferState;
using Type = RelayTransportEventType;

// The order gives both the row and the column index into kAllowed, so the two must be changed
// together.
constexpr std::array<State, 10> kStates = { State::queued, State::preparing,
    State::waiting_for_receiver, State::connecting, State::transferring, State::paused,
    State::reconnecting, State::completed, State::failed, State::cancelled };

const QString kInvalidState = QStringLiteral("The transfer entered an invalid state.");

RelayFileSnapshot file_of(qint64 size, const QString &path = QStringLiteral("/data/in/a.bin"))
{
    RelayFileSnapshot file;
    file.local_path = path;
    file.size = size;
    return file;
}

// Builds one file per size, all with the same path. The default is a single file of 100 bytes,
// which is the total that the reducer cases count against.
StartRelaySendRequest send_request(std::initializer_list<qint64> sizes = { 100 })
{
    StartRelaySendRequest request;
    for (const qint64 size : sizes)
        request.files.append(file_of(size));
    return request;
}

// With jitter at 0 the delays are the bare backoff (250, 425, 722, 1228, 2088 and so on) and can
// be compared exactly.
RelayRetryPolicy no_jitter(RelayRetryPolicy policy = relay_transfer_retry_policy())
{
    policy.jitter_ms = 0;
    return policy;
}

// Builds a send that is still queued at control generation 0. The caller keeps the same clock, so
// moving it also moves the time the transfer sees.
std::shared_ptr<RelayTransfer> make_send(const std::shared_ptr<ManualRelayClock> &clock,
    StartRelaySendRequest request = send_request(), RelayRetryPolicy policy = no_jitter())
{
    return std::make_shared<RelayTransfer>(QStringLiteral("t-1"), request, policy, clock);
}

std::shared_ptr<RelayTransfer> make_receive(const std::shared_ptr<ManualRelayClock> &clock)
{
    StartRelayReceiveRequest request;
    request.output_path = QStringLiteral("/data/out/b.bin");
    return std::make_shared<RelayTransfer>(QStringLiteral("r-1"), request, no_jitter(), clock);
}

RelayTransportEvent event(Type type, qint64 bytes = 0)
{
    RelayTransportEvent e;
    e.type = type;
    e.bytes = bytes;
    return e;
}

// Takes the regular path through events and not force_state, so the transfer has the history of a
// real start. ASSERT_TRUE leaves only this function on failure: the test is marked as failed, but
// its caller carries on with a transfer in an earlier state.
void to_transferring(RelayTransfer &transfer)
{
    ASSERT_TRUE(transfer.begin_preparing());
    ASSERT_TRUE(transfer.apply_transport_event(event(Type::connecting)));
    ASSERT_TRUE(transfer.apply_transport_event(event(Type::transfer_started)));
}

// Rows: from; columns: to, both in value order. "s": a send only.
constexpr std::array<const char *, 10> kAllowed = {
    "1100000011", // queued
    "01110s1011", // preparing
    "0011111011", // waiting_for_receiver
    "0011111011", // connecting
    "0000111111", // transferring
    "0001011011", // paused
    "0001111011", // reconnecting
    "0000000100", // completed
    "0000000010", // failed
    "0000000001", // cancelled
};

// Tries all 100 pairs of states for a send and for a receive, with a new transfer for each pair so
// that an error left by one refusal cannot show in the next. A refused move keeps the state and
// records invalid_transition. Staying in the same state is allowed throughout, and completed can
// be entered only from transferring or from itself.
TEST(RelayTransferTest, EveryMoveFollowsTheTransitionTable)
{
    for (const RelayTransferDirection direction :
        { RelayTransferDirection::send, RelayTransferDirection::receive }) {
        for (std::size_t from = 0; from < kStates.size(); ++from) {
            for (std::size_t to = 0; to < kStates.size(); ++to) {
                const auto clock = manual_clock();
                const auto transfer = direction == RelayTransferDirection::send
                    ? make_send(clock)
                    : make_receive(clock);
                Access::force_state(*transfer, kStates[from]);
                const char cell = kAllowed[from][to];
                // The one cell marked "s" is preparing to paused, so a receive cannot be paused
                // while it prepares.
                const bool allowed
                    = cell == '1' || (cell == 's' && direction == RelayTransferDirection::send);
                SCOPED_TRACE(relay_transfer_state_to_string(kStates[from]).toStdString() + " -> "
                    + relay_transfer_state_to_string(kStates[to]).toStdString() + " "
                    + relay_transfer_direction_to_string(direction).toStdString());
                EXPECT_EQ(Access::transition_to(*transfer, kStates[to]), allowed);
                const RelayTransferSnapshot s = transfer->snapshot();
                EXPECT_EQ(s.state, allowed ? kStates[to] : kStates[from]);
                if (!allowed) {
                    EXPECT_EQ(s.last_error_category, RelayErrorCategory::invalid_transition);
                    EXPECT_EQ(s.safe_error_message, kInvalidState);
                }
            }
        }
    }
}

// The table allows completed only after transferring, yet a background upload can be confirmed
// while the transfer waits, is paused or has even failed. The override has to win over the table
// in each of the ten states.
TEST(RelayTransferTest, ConfirmedBackgroundUploadCompletesFromAnyState)
{
    for (const State from : kStates) {
        const auto transfer = make_send(manual_clock());
        Access::force_state(*transfer, from);
        Access::confirm_background_completion(*transfer);
        EXPECT_TRUE(Access::transition_to(*transfer, State::completed))
            << relay_transfer_state_to_string(from).toStdString();
        EXPECT_EQ(transfer->snapshot().state, State::completed);
    }
    // A receive never takes the override.
    const auto receive = make_receive(manual_clock());
    // Connecting to completed is not in the table, so an accepted move could only come from the
    // override.
    Access::force_state(*receive, State::connecting);
    Access::confirm_background_completion(*receive);
    EXPECT_FALSE(Access::transition_to(*receive, State::completed));
}

TEST(RelayTransferTest, AcceptedMovesClearWhatTheyShould)
{
    const auto clock = manual_clock();
    const auto transfer = make_send(clock);
    to_transferring(*transfer);
    RelayTransportEvent activity = event(Type::activity_updated);
    activity.activity.phase = QStringLiteral("uploading");
    activity.activity.affected_files = 1;
    ASSERT_TRUE(transfer->apply_transport_event(activity));
    // The first retry uses attempt 0, so the delay is the base of 250 ms.
    RelayTransportEvent retry = event(Type::retry_requested);
    retry.error_category = RelayErrorCategory::network_error;
    ASSERT_TRUE(transfer->apply_transport_event(retry));
    // Reconnecting keeps the delay but not the error.
    RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, State::reconnecting);
    EXPECT_EQ(transfer->next_retry_delay_ms(), 250);
    EXPECT_EQ(s.last_error_category, RelayErrorCategory::none);
    EXPECT_EQ(s.activity.phase, QStringLiteral("uploading"));
    // Pausing clears what reconnecting had kept: the delay goes to 0, the activity loses its
    // phase, and its retry time returns to -1, the mark for none.
    ASSERT_TRUE(transfer->pause());
    s = transfer->snapshot();
    EXPECT_EQ(transfer->next_retry_delay_ms(), 0);
    EXPECT_TRUE(s.activity.phase.isEmpty());
    EXPECT_EQ(s.activity.retry_after_ms, -1);
}

// One row of the reducer table. setup receives the clock so that it can let time pass before the
// event, make_event builds the event to apply, and accepted is the expected return value. check
// looks at the transfer and a snapshot taken after the event; nullptr means that only the return
// value matters.
struct ReducerCase
{
    const char *name;
    std::function<std::shared_ptr<RelayTransfer>(const std::shared_ptr<ManualRelayClock> &)> setup;
    std::function<RelayTransportEvent()> make_event;
    bool accepted;
    std::function<void(const RelayTransfer &, const RelayTransferSnapshot &)> check;
};

// Wraps to_transferring, which has to return void because of its ASSERT macros, so that a case can
// use it as its setup.
std::shared_ptr<RelayTransfer> transferring_send(const std::shared_ptr<ManualRelayClock> &clock)
{
    auto transfer = make_send(clock);
    to_transferring(*transfer);
    return transfer;
}

// Puts a new send straight into a state. Nothing was sent and no metadata is stored, which is what
// the refusal cases need.
std::shared_ptr<RelayTransfer> send_in(const std::shared_ptr<ManualRelayClock> &clock, State state)
{
    auto transfer = make_send(clock);
    Access::force_state(*transfer, state);
    return transfer;
}

// Brings a send to waiting_for_receiver with its upload marked as running in the background, and
// pauses it on request. Results are not checked here; a step that failed would show in the case's
// expected state.
std::shared_ptr<RelayTransfer> background_send_in(
    const std::shared_ptr<ManualRelayClock> &clock, bool pause)
{
    auto transfer = make_send(clock);
    transfer->begin_preparing();
    RelayTransportEvent waiting = event(Type::awaiting_receiver);
    waiting.background_upload = true;
    // The background mark travels with the event, so it has to be set before the event is applied.
    transfer->apply_transport_event(waiting);
    if (pause)
        transfer->pause();
    return transfer;
}

// Resume metadata at a chosen offset. Apart from the resume case that sets one, no file is given,
// so total and path still come from the original request.
RelayResumeMetadata metadata_at(qint64 offset)
{
    RelayResumeMetadata metadata;
    metadata.transfer_id = QStringLiteral("server-7");
    metadata.staked_offset = offset;
    metadata.relay_vertical = QStringLiteral("EU");
    return metadata;
}

// The table is built once, on the first call. Its lambdas capture nothing and receive the clock as
// an argument, so no case holds state from another.
const std::vector<ReducerCase> &reducer_cases()
{
    static const std::vector<ReducerCase> cases = {
        { "progress outside transferring fails the transfer",
            [](auto clock) { return send_in(clock, State::connecting); },
            [] { return event(Type::progress, 5); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                // Progress while connecting is treated as a broken sequence and fails the whole
                // transfer, unlike other misplaced events below, which are only refused.
                EXPECT_EQ(s.state, State::failed);
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::invalid_transition);
                EXPECT_EQ(s.safe_error_message, kInvalidState);
            } },
        { "negative progress counts as zero", transferring_send,
            [] { return event(Type::progress, -5); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) { EXPECT_EQ(s.bytes_sent, 0); } },
        { "progress past the total stops at the total", transferring_send,
            [] { return event(Type::progress, 101); }, true,
            [](const RelayTransfer &t, const RelayTransferSnapshot &s) {
                // 101 of 100 bytes is still accepted, but both the position and the counted bytes
                // stop at 100.
                EXPECT_EQ(s.bytes_sent, 100);
                EXPECT_EQ(Access::counted_bytes(t), 100);
            } },
        { "backwards progress moves the position only",
            [](auto clock) {
                auto transfer = transferring_send(clock);
                transfer->apply_transport_event(event(Type::progress, 80));
                // Five seconds pass between the two progress events, so a renewed progress time
                // would read 1005000 and not 1000000.
                clock->advance(5000);
                return transfer;
            },
            [] { return event(Type::progress, 30); }, true,
            [](const RelayTransfer &t, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.bytes_sent, 30);
                // The position falls to 30, but the counted bytes stay at 80. Bytes sent again up
                // to 80 are thus not new progress and do not reset the retry count or the idle
                // time.
                EXPECT_EQ(Access::counted_bytes(t), 80);
                EXPECT_EQ(Access::last_progress_at_ms(t), 1000000);
            } },
        { "repeated progress neither resets retries nor the idle clock",
            [](auto clock) {
                auto transfer = transferring_send(clock);
                transfer->apply_transport_event(event(Type::progress, 50));
                // Brings the retry count to 1, so that the repeated 50 bytes would be caught if
                // they reset it.
                transfer->apply_transport_event(event(Type::retry_noted));
                clock->advance(5000);
                return transfer;
            },
            [] { return event(Type::progress, 50); }, true,
            [](const RelayTransfer &t, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.retry_count, 1);
                EXPECT_EQ(Access::last_progress_at_ms(t), 1000000);
            } },
        { "upload_finished short of the total is refused", transferring_send,
            [] { return event(Type::upload_finished, 99); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                // 99 of 100 bytes leaves no trace: neither the finalizing mark nor the background
                // mark is set by a refused event.
                EXPECT_FALSE(s.finalizing);
                EXPECT_FALSE(s.background_upload);
            } },
        { "upload_finished at the total finalizes", transferring_send,
            [] { return event(Type::upload_finished, 100); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                // At the full 100 bytes the upload is done but the transfer is not completed: it
                // is finalizing in the background, and its speed is shown as unknown.
                EXPECT_TRUE(s.finalizing);
                EXPECT_TRUE(s.background_upload);
                EXPECT_EQ(s.uploaded_bytes, 100);
                EXPECT_EQ(s.speed_bytes_per_second, -1);
            } },
        { "upload_stored beyond the total is refused", transferring_send,
            [] { return event(Type::upload_stored, 101); }, false, nullptr },
        { "background_completed completes a waiting background send",
            [](auto clock) { return background_send_in(clock, false); },
            [] { return event(Type::background_completed); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                // The table has no move from waiting_for_receiver to completed, so this passes
                // only through the background override. Both byte counts are then set to the
                // total, although no progress was reported.
                EXPECT_EQ(s.state, State::completed);
                EXPECT_EQ(s.bytes_sent, 100);
                EXPECT_EQ(s.uploaded_bytes, 100);
            } },
        { "background_completed completes a paused background send",
            [](auto clock) { return background_send_in(clock, true); },
            [] { return event(Type::background_completed); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::completed);
            } },
        { "background_completed is refused on a receive",
            [](auto clock) {
                auto transfer = make_receive(clock);
                transfer->begin_preparing();
                return transfer;
            },
            [] {
                RelayTransportEvent e = event(Type::background_completed);
                // The event claims a background upload on purpose: the direction alone has to be
                // enough to refuse it.
                e.background_upload = true;
                return e;
            },
            false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::preparing);
            } },
        { "background_completed is refused on a live send", transferring_send,
            [] { return event(Type::background_completed); }, false, nullptr },
        { "peer_disconnected while transferring reconnects", transferring_send,
            [] { return event(Type::peer_disconnected); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                // A lost peer is not an error by itself; the transfer moves to reconnecting and
                // can go on from there.
                EXPECT_EQ(s.state, State::reconnecting);
            } },
        { "peer_disconnected while reconnecting changes nothing",
            [](auto clock) { return send_in(clock, State::reconnecting); },
            [] { return event(Type::peer_disconnected); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::reconnecting);
            } },
        { "peer_disconnected while connecting is refused",
            [](auto clock) { return send_in(clock, State::connecting); },
            [] { return event(Type::peer_disconnected); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::connecting);
                // This refusal is silent. A peer that leaves before data flows neither changes the
                // state nor records invalid_transition.
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::none);
            } },
        { "resume_peer_pending while reconnecting keeps its message",
            [](auto clock) { return send_in(clock, State::reconnecting); },
            [] { return event(Type::resume_peer_pending); }, true,
            [](const RelayTransfer &t, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::reconnecting);
                // Already reconnecting, so no move takes place and nothing clears the category and
                // message that the event sets. The delay is 0 because waiting for the peer is not
                // a timed retry.
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::resume_peer_pending);
                EXPECT_EQ(s.safe_error_message,
                    QStringLiteral("Waiting for the other side to reconnect."));
                EXPECT_EQ(t.next_retry_delay_ms(), 0);
            } },
        { "resume_peer_pending while transferring moves to reconnecting", transferring_send,
            [] { return event(Type::resume_peer_pending); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::reconnecting);
                // Here the event does cause a move, and an accepted move to reconnecting clears
                // the error. The category therefore shows only when the event arrives again in the
                // new state.
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::none);
            } },
        { "resume_peer_pending from queued is an invalid move",
            [](auto clock) { return make_send(clock); },
            [] { return event(Type::resume_peer_pending); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                // Queued to reconnecting is not in the table. The move is refused and recorded as
                // an error, but the transfer stays queued and does not fail.
                EXPECT_EQ(s.state, State::queued);
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::invalid_transition);
            } },
        { "activity is refused while paused",
            [](auto clock) { return send_in(clock, State::paused); },
            [] {
                RelayTransportEvent e = event(Type::activity_updated);
                e.activity.phase = QStringLiteral("uploading");
                return e;
            },
            false, nullptr },
        { "retry_noted is refused while paused",
            [](auto clock) { return send_in(clock, State::paused); },
            [] { return event(Type::retry_noted); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) { EXPECT_EQ(s.retry_count, 0); } },
        { "retry_noted counts while connecting",
            [](auto clock) { return send_in(clock, State::connecting); },
            [] { return event(Type::retry_noted); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) { EXPECT_EQ(s.retry_count, 1); } },
        { "resume_metadata_updated without metadata keeps the stored one",
            [](auto clock) {
                auto transfer = send_in(clock, State::connecting);
                // Stores metadata at offset 40 first, so that the later event without metadata has
                // something it could wrongly erase.
                RelayTransportEvent e = event(Type::resume_metadata_updated);
                e.resume_metadata = metadata_at(40);
                transfer->apply_transport_event(e);
                return transfer;
            },
            [] { return event(Type::resume_metadata_updated); }, false,
            [](const RelayTransfer &t, const RelayTransferSnapshot &s) {
                ASSERT_TRUE(t.resume_metadata().has_value());
                EXPECT_EQ(t.resume_metadata()->staked_offset, 40);
                // The offset also became the shown position, and the refused event leaves it
                // there.
                EXPECT_EQ(s.bytes_sent, 40);
            } },
        { "resume_metadata_updated with metadata takes its offset and ids",
            [](auto clock) { return send_in(clock, State::connecting); },
            [] {
                RelayTransportEvent e = event(Type::resume_metadata_updated);
                e.resume_metadata = metadata_at(500);
                return e;
            },
            true,
            [](const RelayTransfer &t, const RelayTransferSnapshot &s) {
                EXPECT_TRUE(t.resume_metadata().has_value());
                EXPECT_EQ(s.bytes_sent, 100); // clamped to the total
                EXPECT_EQ(s.server_transfer_id, QStringLiteral("server-7"));
                EXPECT_EQ(s.relay_vertical, QStringLiteral("EU"));
            } },
        { "a failure without category is unknown with its safe text", transferring_send,
            [] { return event(Type::failed); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::failed);
                // A failed event without a category must not end as none, or the snapshot would
                // show a failed transfer without an error.
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::unknown);
                EXPECT_EQ(s.safe_error_message, QStringLiteral("Zazuv transfer failed."));
            } },
        { "completed sets the position to the total", transferring_send,
            [] { return event(Type::completed); }, true,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::completed);
                // No progress was reported, so the 100 bytes come from the completed event itself.
                EXPECT_EQ(s.bytes_sent, 100);
            } },
        { "events on a terminal transfer are ignored",
            [](auto clock) { return send_in(clock, State::cancelled); },
            [] { return event(Type::failed); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::cancelled);
                // A late failure must not put an error on a transfer that has already been
                // cancelled.
                EXPECT_EQ(s.last_error_category, RelayErrorCategory::none);
            } },
        { "an unknown event type is ignored", transferring_send,
            [] { return event(static_cast<Type>(99)); }, false,
            [](const RelayTransfer &, const RelayTransferSnapshot &s) {
                EXPECT_EQ(s.state, State::transferring);
            } },
    };
    return cases;
}

TEST(RelayTransferTest, ReducerCases)
{
    for (const ReducerCase &c : reducer_cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock and transfer, so the order of the rows does not matter.
        const auto clock = manual_clock();
        const auto transfer = c.setup(clock);
        EXPECT_EQ(transfer->apply_transport_event(c.make_event()), c.accepted);
        if (c.check)
            c.check(*transfer, transfer->snapshot());
    }
}

TEST(RelayTransferTest, NewTransfersStartFromTheirRequest)
{
    const auto clock = manual_clock();
    // A negative size counts as 0 and does not lower the sum: -1, 0 and 10 give 10, not 9.
    const auto send = make_send(clock, send_request({ -1, 0, 10 }));
    RelayTransferSnapshot s = send->snapshot();
    EXPECT_EQ(s.bytes_total, 10);
    EXPECT_EQ(s.state, State::queued);
    EXPECT_EQ(s.local_path, QStringLiteral("/data/in/a.bin"));
    EXPECT_EQ(s.diagnostics.local_file_display_name, QStringLiteral("a.bin"));
    EXPECT_EQ(s.activity.retry_after_ms, -1);

    // Encrypted unless asked otherwise, even before any file is staged.
    const RelayTransfer plain_default(QStringLiteral("d"), StartRelaySendRequest(), no_jitter(), clock);
    EXPECT_TRUE(plain_default.snapshot().client_encrypted);
    EXPECT_EQ(plain_default.snapshot().diagnostics.local_file_display_name,
        QStringLiteral("Selected file"));
    // Encryption is read from the request when the transfer is built, so it has to be turned off
    // before make_send.
    StartRelaySendRequest plain = send_request();
    plain.use_client_encryption = false;
    EXPECT_FALSE(make_send(clock, plain)->snapshot().client_encrypted);

    const auto receive = make_receive(clock);
    s = receive->snapshot();
    EXPECT_EQ(s.direction, RelayTransferDirection::receive);
    // The request for a receive holds only an output path, so the total starts at 0, and the name
    // shown in the diagnostics comes from that path.
    EXPECT_EQ(s.bytes_total, 0);
    EXPECT_FALSE(s.client_encrypted);
    EXPECT_EQ(s.diagnostics.local_file_display_name, QStringLiteral("b.bin"));
}

TEST(RelayTransferTest, ControlOperationsFollowTheirRules)
{
    const auto clock = manual_clock();
    const auto queued = make_send(clock);
    // Nothing has started yet, and the table has no move from queued to paused. The refusal is
    // also recorded as an error.
    EXPECT_FALSE(queued->pause());
    EXPECT_EQ(queued->snapshot().last_error_category, RelayErrorCategory::invalid_transition);

    const auto receive = make_receive(clock);
    receive->begin_preparing();
    EXPECT_FALSE(receive->pause());

    const auto send = make_send(clock);
    send->begin_preparing();
    EXPECT_TRUE(send->pause());
    // A repeated pause is accepted and still raises the generation, so two pauses give 2.
    // begin_preparing does not raise it.
    EXPECT_TRUE(send->pause());
    EXPECT_EQ(send->control_generation(), 2u);
    EXPECT_TRUE(send->resume());
    // No bytes were sent before the pause, so resume starts over with connecting.
    EXPECT_EQ(send->snapshot().state, State::connecting);
    EXPECT_EQ(send->control_generation(), 3u);
    EXPECT_FALSE(send->resume());
    EXPECT_EQ(send->snapshot().state, State::connecting);
    EXPECT_EQ(send->snapshot().safe_error_message, kInvalidState);

    const auto moved = transferring_send(clock);
    moved->apply_transport_event(event(Type::progress, 10));
    ASSERT_TRUE(moved->pause());
    ASSERT_TRUE(moved->resume());
    // With 10 bytes already sent, resume goes to reconnecting and not to connecting.
    EXPECT_EQ(moved->snapshot().state, State::reconnecting);

    ASSERT_TRUE(moved->cancel());
    const quint64 generation = moved->control_generation();
    // Cancelling again is accepted and raises the generation once more, as a repeated pause does.
    // Other control calls are refused from here on, including a restore.
    EXPECT_TRUE(moved->cancel());
    EXPECT_EQ(moved->control_generation(), generation + 1);
    EXPECT_FALSE(moved->pause());
    EXPECT_FALSE(moved->restore_from_resume(metadata_at(1)));

    const auto done = transferring_send(clock);
    done->apply_transport_event(event(Type::completed));
    // A completed transfer cannot be turned into a cancelled one; the attempt leaves the state but
    // records the invalid move.
    EXPECT_FALSE(done->cancel());
    EXPECT_EQ(done->snapshot().state, State::completed);
    EXPECT_EQ(done->snapshot().safe_error_message, kInvalidState);
}

TEST(RelayTransferTest, LimitedPolicyFailsTheFourthRetryWithoutProgress)
{
    RelayRetryPolicy policy = no_jitter(RelayRetryPolicy());
    // The current retry count is the attempt number given to the policy. Counts 0, 1 and 2 pass a
    // limit of 3, and the fourth request arrives with 3 and is refused.
    policy.max_attempts = 3;
    const auto clock = manual_clock();
    const auto transfer = make_send(clock, send_request(), policy);
    to_transferring(*transfer);
    RelayTransportEvent retry = event(Type::retry_requested);
    retry.error_category = RelayErrorCategory::network_error;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(transfer->apply_transport_event(retry)) << i;
    EXPECT_EQ(transfer->snapshot().retry_count, 3);

    // Progress in between resets the count.
    ASSERT_TRUE(transfer->apply_transport_event(event(Type::transfer_started)));
    // One byte above the highest counted position is enough to reset the count, which gives the
    // transfer three new retries.
    ASSERT_TRUE(transfer->apply_transport_event(event(Type::progress, 1)));
    EXPECT_EQ(transfer->snapshot().retry_count, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(transfer->apply_transport_event(retry)) << i;
    // The refused retry returns false and also ends the transfer as failed, with no delay left
    // pending.
    EXPECT_FALSE(transfer->apply_transport_event(retry));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, State::failed);
    EXPECT_EQ(s.last_error_category, RelayErrorCategory::retry_exhausted);
    EXPECT_EQ(s.safe_error_message, QStringLiteral("Automated retry attempts were exhausted."));
    EXPECT_EQ(transfer->next_retry_delay_ms(), 0);
}

TEST(RelayTransferTest, TransferPolicyNeverExhaustsButFinalErrorsFail)
{
    const auto clock = manual_clock();
    const auto transfer = transferring_send(clock);
    RelayTransportEvent retry = event(Type::retry_requested);
    // Sixty retries are well beyond the default limit of 25. The event names no category and is
    // still retried.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(transfer->apply_transport_event(retry)) << i;
    // 250 * 1.7^59 is far above the maximum, so the delay stays at 300000.
    EXPECT_EQ(transfer->next_retry_delay_ms(), 300000);
    EXPECT_EQ(transfer->snapshot().retry_count, 60);

    retry.error_category = RelayErrorCategory::auth_expired;
    EXPECT_FALSE(transfer->apply_transport_event(retry));
    // A final error ends the transfer even under the unlimited policy. The snapshot then shows
    // retry_exhausted, not the auth_expired that caused it.
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::retry_exhausted);
}

TEST(RelayTransferTest, RetryJitterComesFromTheClock)
{
    const auto clock = manual_clock();
    const auto transfer = make_send(clock, send_request(), relay_transfer_retry_policy());
    to_transferring(*transfer);
    // The largest random value adds 149 to a jitter range of 150, as 150 itself is never reached.
    clock->random = 0xffffffffu;
    ASSERT_TRUE(transfer->apply_transport_event(event(Type::retry_requested)));
    EXPECT_EQ(transfer->next_retry_delay_ms(), 250 + 149);
    // The attempt number is given by the caller here and not taken from the retry count: attempt 1
    // means 250 * 1.7 = 425.
    EXPECT_EQ(transfer->setup_retry_decision(1, RelayErrorCategory::network_error).delay_ms, 425 + 149);
}

TEST(RelayTransferTest, WaitingBundleChildRetriesUntilTheBundleExpires)
{
    const auto clock = manual_clock();
    StartRelaySendRequest request = send_request();
    request.bundle_child_awaits_receiver = true;
    request.bundle_expires_at = clock->wall + 10;
    RelayRetryPolicy policy = no_jitter(RelayRetryPolicy());
    // A limit of 1 would end a normal transfer on its second retry, so five accepted retries show
    // that another rule applies.
    policy.max_attempts = 1;
    const auto transfer = make_send(clock, request, policy);
    transfer->begin_preparing();
    EXPECT_EQ(transfer->bundle_waiting_expires_at(), clock->wall + 10);
    transfer->update_bundle_waiting_expiry(clock->wall + 20);
    // An expiry of 0 carries no time and must not erase the one already stored.
    transfer->update_bundle_waiting_expiry(0);
    EXPECT_EQ(transfer->bundle_waiting_expires_at(), clock->wall + 20);

    // Waiting for the recipient ignores the attempt limit and leaves the retry count alone.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(transfer->apply_transport_event(event(Type::retry_requested))) << i;
    EXPECT_EQ(transfer->snapshot().retry_count, 0);
    // The fifth wait uses attempt 4, so the delay is 2088. The backoff keeps growing by a count of
    // its own while retry_count stays at 0.
    EXPECT_EQ(transfer->next_retry_delay_ms(), 2088);

    // Moves the wall clock exactly onto the expiry, which already counts as expired. The steady
    // clock plays no part in this.
    clock->wall += 20;
    EXPECT_FALSE(transfer->apply_transport_event(event(Type::retry_requested)));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, State::failed);
    EXPECT_EQ(s.last_error_category, RelayErrorCategory::retry_exhausted);
    EXPECT_EQ(s.safe_error_message, QStringLiteral("Zazuv bundle expired before recipient start."));
    // The stored expiry outlives the failure, and the clock now reads the same value.
    EXPECT_EQ(transfer->bundle_waiting_expires_at(), clock->wall);
}

TEST(RelayTransferTest, StartedBundleChildUsesThePolicyAgain)
{
    const auto clock = manual_clock();
    StartRelaySendRequest request = send_request();
    request.bundle_child_awaits_receiver = true;
    // The bundle has already expired, which would fail the first retry if the child still counted
    // as waiting.
    request.bundle_expires_at = clock->wall - 1;
    RelayRetryPolicy policy = no_jitter(RelayRetryPolicy());
    policy.max_attempts = 1;
    const auto transfer = make_send(clock, request, policy);
    to_transferring(*transfer);
    // Reaching transferring ends the wait and the expiry reads 0. The limit of 1 then applies: one
    // retry passes and the second is refused with the policy's message, not the bundle's.
    EXPECT_EQ(transfer->bundle_waiting_expires_at(), 0);
    EXPECT_TRUE(transfer->apply_transport_event(event(Type::retry_requested)));
    EXPECT_FALSE(transfer->apply_transport_event(event(Type::retry_requested)));
    EXPECT_EQ(transfer->snapshot().safe_error_message,
        QStringLiteral("Automated retry attempts were exhausted."));
}

// apply_transport_event_if_current has three results: no value when the event is dropped before
// the reducer, false when the reducer refuses it, and true when it is applied.
TEST(RelayTransferTest, StaleEventsAreDropped)
{
    const auto clock = manual_clock();
    const auto transfer = transferring_send(clock);
    ASSERT_EQ(transfer->control_generation(), 0u);
    EXPECT_EQ(transfer->apply_transport_event_if_current(event(Type::progress, 5), 0), true);
    ASSERT_TRUE(transfer->pause());
    // Generation 1 is the current one after the pause, yet the event is dropped: live work may not
    // move a paused transfer.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(event(Type::connecting), 1).has_value());
    ASSERT_TRUE(transfer->resume());
    // Resume raised the generation to 2, so work that still carries 1 is stale although the
    // transfer runs again.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(event(Type::connecting), 1).has_value());
    quint64 applied = 0;
    EXPECT_FALSE(
        transfer->apply_transport_event_if_current(event(Type::connecting), 1, true, &applied)
            .has_value()); // not restored: no resume metadata
    EXPECT_EQ(transfer->apply_transport_event_if_current(event(Type::connecting), 2), true);
    // The reducer's own refusal is a value, not a drop.
    EXPECT_EQ(transfer->apply_transport_event_if_current(event(Type::peer_disconnected), 2), false);
}

TEST(RelayTransferTest, RestoredTransferWorksAheadOfTheResume)
{
    const auto clock = manual_clock();
    const auto transfer = make_send(clock);
    RelayResumeMetadata metadata = metadata_at(40);
    metadata.file = file_of(100, QStringLiteral("/data/in/restored.bin"));
    // The restored file replaces the one in the request, as the path in the snapshot shows below.
    metadata.local_encryption_key = QStringLiteral("k");
    ASSERT_TRUE(transfer->restore_from_resume(metadata));
    RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, State::paused);
    // A restore counts as a control call: it leaves the transfer paused at generation 1, with the
    // stored offset as its position.
    EXPECT_EQ(transfer->control_generation(), 1u);
    EXPECT_EQ(s.bytes_sent, 40);
    EXPECT_EQ(s.local_path, QStringLiteral("/data/in/restored.bin"));
    EXPECT_EQ(s.server_transfer_id, QStringLiteral("server-7"));

    quint64 applied = 0;
    // While paused only the restored flag lets work in; failures and metadata need the pointer.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(event(Type::connecting), 1).has_value());
    // This event carries no metadata and would give false in the reducer. Getting no value shows
    // that it was dropped before that point, for want of the pointer.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(
        event(Type::resume_metadata_updated), 1, true).has_value());
    RelayTransportEvent update = event(Type::resume_metadata_updated);
    update.resume_metadata = metadata_at(60);
    EXPECT_EQ(transfer->apply_transport_event_if_current(update, 1, true, &applied), true);
    // The pointer receives the generation under which the event was applied, still 1 as nothing
    // has resumed the transfer.
    EXPECT_EQ(applied, 1u);
    // Activity is not let in while paused, even with both the flag and the pointer.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(
        event(Type::activity_updated), 1, true, &applied).has_value());
    // A connecting event takes the restored transfer out of paused without a resume() call, so the
    // generation stays at 1.
    EXPECT_EQ(transfer->apply_transport_event_if_current(event(Type::connecting), 1, true), true);
    s = transfer->snapshot();
    EXPECT_EQ(s.state, State::connecting);
    ASSERT_TRUE(transfer->pause());
    ASSERT_EQ(transfer->control_generation(), 2u);
    // The new pause is a real control call. It ends the special treatment of the restored work,
    // which may not undo it.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(event(Type::connecting), 1, true).has_value());
}

TEST(RelayTransferTest, RestoredWorkCarriesOnAfterOneResume)
{
    const auto clock = manual_clock();
    const auto transfer = make_send(clock);
    ASSERT_TRUE(transfer->restore_from_resume(metadata_at(40)));
    ASSERT_TRUE(transfer->resume());
    // The restored offset of 40 counts as data already moved, so resume goes to reconnecting.
    ASSERT_EQ(transfer->snapshot().state, State::reconnecting);
    ASSERT_EQ(transfer->control_generation(), 2u);
    quint64 applied = 0;
    // The work began at generation 1 and the resume has made it 2. Without the pointer the caller
    // could not learn of the change, so the event is dropped.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(event(Type::transfer_started), 1, true)
                     .has_value());
    EXPECT_EQ(
        transfer->apply_transport_event_if_current(event(Type::transfer_started), 1, true, &applied),
        true);
    // The caller is told generation 2 and has to use it for what follows, because the allowance
    // for 1 ends once the transfer is transferring.
    EXPECT_EQ(applied, 2u);
    // Once transferring, generation 1 is stale again.
    EXPECT_FALSE(transfer->apply_transport_event_if_current(event(Type::progress), 1, true, &applied)
                     .has_value());
}

TEST(RelayTransferTest, PreparationGenerationTable)
{
    // One call of preparation_generation(expected, restored). The result is the generation the
    // preparing work should go on with, or no value when it has to stop; a result of 0 is a valid
    // generation and not the same as none.
    struct Case
    {
        const char *name;
        bool restore;
        int resumes; // resume() calls after restore (or pause/resume pairs otherwise)
        State force; // applied last unless queued
        quint64 expected;
        bool restored;
        std::optional<quint64> result;
    };
    // Live work goes on only at the exact generation and while neither paused nor ended. Restored
    // work may also go on while paused at 1, and after one resume its old 1 is answered with 2. A
    // generation ahead of the transfer is refused, as is the restored flag on a transfer that was
    // not restored.
    const std::vector<Case> cases = {
        { "live at its generation", false, 0, State::connecting, 0, false, 0 },
        { "live, older generation", false, 1, State::connecting, 1, false, std::nullopt },
        { "live, paused", false, 0, State::paused, 0, false, std::nullopt },
        { "live, terminal", false, 0, State::failed, 0, false, std::nullopt },
        { "live asks as restored", false, 0, State::connecting, 0, true, std::nullopt },
        { "restored, paused, 1", true, 0, State::queued, 1, true, 1 },
        { "restored, paused, asks 2", true, 0, State::queued, 2, true, std::nullopt },
        { "restored, paused, without flag", true, 0, State::queued, 1, false, std::nullopt },
        { "restored and resumed, 1", true, 1, State::queued, 1, true, 2 },
        { "restored and resumed, 2", true, 1, State::queued, 2, true, 2 },
        { "restored and resumed, asks 3", true, 1, State::queued, 3, true, std::nullopt },
        { "restored, resumed, transferring", true, 1, State::transferring, 1, true, std::nullopt },
        { "restored, resumed, plain 2", true, 1, State::queued, 2, false, 2 },
        { "restored, cancelled", true, 0, State::cancelled, 1, true, std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto transfer = make_send(manual_clock());
        if (c.restore) {
            ASSERT_TRUE(transfer->restore_from_resume(metadata_at(0)));
            for (int i = 0; i < c.resumes; ++i)
                ASSERT_TRUE(transfer->resume());
        } else {
            transfer->begin_preparing();
            // A live transfer has to be paused before it can resume, so each round raises the
            // generation by two. A restored one is already paused and needs only resume().
            for (int i = 0; i < c.resumes; ++i) {
                ASSERT_TRUE(transfer->pause());
                ASSERT_TRUE(transfer->resume());
            }
            if (c.resumes > 0) {
                ASSERT_EQ(transfer->control_generation(), 2u);
            }
        }
        // queued stands for leaving the state as the calls above made it, so no case can force
        // queued itself.
        if (c.force != State::queued)
            Access::force_state(*transfer, c.force);
        EXPECT_EQ(transfer->preparation_generation(c.expected, c.restored), c.result);
    }
}

TEST(RelayTransferTest, ThroughputMeterCases)
{
    // One call of the meter: the time, the total byte count so far, and the rate expected back in
    // bytes per second. A rate of -1 means that it is not known yet.
    struct Step
    {
        qint64 at_ms;
        qint64 bytes;
        double rate;
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
    };
    // A rate needs samples at least one second apart. The call at 1100 comes 100 ms after the last
    // sample, so it is not stored and the old rate is returned; had its 9000 bytes been kept, the
    // 2500 at 1250 would look like a count going backwards. Instead 2500 bytes over 1.25 s give
    // 2000. From 1000 to 4001 is 3001 ms, which starts over. In the last case the window drops the
    // sample at 0: 3000 bytes since 1000 give 1000 a second, where the whole span would give 750.
    const std::vector<Case> cases = {
        { "unknown below one second", { { 0, 0, -1 }, { 500, 100, -1 }, { 999, 200, -1 } } },
        { "rate over the samples", { { 0, 0, -1 }, { 500, 100, -1 }, { 1000, 1000, 1000 } } },
        { "one sample per 250 ms",
            { { 0, 0, -1 }, { 1000, 1000, 1000 }, { 1100, 9000, 1000 }, { 1250, 2500, 2000 } } },
        { "a gap above three seconds restarts",
            { { 0, 0, -1 }, { 1000, 1000, 1000 }, { 4001, 5000, -1 }, { 5001, 6000, 1000 } } },
        { "a count that went backwards restarts",
            { { 0, 0, -1 }, { 1000, 1000, 1000 }, { 1500, 10, -1 } } },
        { "a clock that went backwards restarts",
            { { 1000, 0, -1 }, { 2000, 1000, 1000 }, { 1500, 2000, -1 } } },
        { "old samples fall out of the window",
            { { 0, 0, -1 }, { 1000, 0, 0 }, { 2000, 0, 0 }, { 3000, 0, 0 }, { 4000, 3000, 1000 },
                { 5000, 6000, 2000 } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The meter carries its samples from step to step, so each case needs a new one.
        RelayThroughputMeter meter;
        for (const Step &step : c.steps)
            EXPECT_DOUBLE_EQ(meter.sample(step.bytes, step.at_ms), step.rate) << step.at_ms;
    }
}

TEST(RelayTransferTest, SnapshotSpeedAndEta)
{
    const auto clock = manual_clock();
    const auto transfer = make_send(clock, send_request({ 10000 }));
    to_transferring(*transfer);
    EXPECT_EQ(transfer->snapshot().speed_bytes_per_second, -1);
    EXPECT_EQ(transfer->snapshot().eta_seconds, -1);
    // Only 500 ms have passed at the first progress, which is too short for a rate even though
    // bytes have moved.
    clock->advance(500);
    transfer->apply_transport_event(event(Type::progress, 1000));
    EXPECT_EQ(transfer->snapshot().speed_bytes_per_second, -1);
    clock->advance(500);
    transfer->apply_transport_event(event(Type::progress, 2000));
    RelayTransferSnapshot s = transfer->snapshot();
    // 2000 bytes over the full second since the start give 2000 a second, and the 8000 bytes left
    // then take 4 seconds.
    EXPECT_DOUBLE_EQ(s.speed_bytes_per_second, 2000);
    EXPECT_DOUBLE_EQ(s.eta_seconds, 4);
    // A paused transfer sends nothing, so the old speed and the time left must not stay on
    // display.
    ASSERT_TRUE(transfer->pause());
    s = transfer->snapshot();
    EXPECT_EQ(s.speed_bytes_per_second, -1);
    EXPECT_EQ(s.eta_seconds, -1);
}

TEST(RelayTransferTest, SnapshotActivityAgesWithTheClock)
{
    const auto clock = manual_clock();
    const auto transfer = transferring_send(clock);
    RelayTransportEvent update = event(Type::activity_updated);
    update.activity.phase = QStringLiteral("uploading");
    // The activity arrives with an age of its own, to which the snapshot adds the time passed
    // since then.
    update.activity.elapsed_ms = 2000;
    ASSERT_TRUE(transfer->apply_transport_event(update));
    clock->advance(1500);
    RelayTransferActivity shown = transfer->snapshot().activity;
    // Elapsed and idle times are cut to whole seconds: 2000 + 1500 shows as 3000, and 1500 ms of
    // idle time as 1000.
    EXPECT_EQ(shown.elapsed_ms, 3000);
    EXPECT_EQ(shown.progress_idle_ms, 1000);
    EXPECT_EQ(shown.retry_after_ms, -1);

    update.activity.phase = QStringLiteral("retry_wait");
    update.activity.elapsed_ms = 0;
    update.activity.retry_after_ms = 2500;
    ASSERT_TRUE(transfer->apply_transport_event(update));
    clock->advance(1600);
    shown = transfer->snapshot().activity;
    // The time left is rounded up, not down: 2500 - 1600 = 900 shows as 1000, so the display does
    // not reach 0 before the wait is over.
    EXPECT_EQ(shown.retry_after_ms, 1000);
    EXPECT_EQ(shown.elapsed_ms, 1000);
    // The idle clock started with the first activity, not the second.
    EXPECT_EQ(shown.progress_idle_ms, 3000);
    clock->advance(5000);
    // The wait ended long ago, and the value stops at 0. It must not turn negative, as -1 means
    // that no retry is pending.
    EXPECT_EQ(transfer->snapshot().activity.retry_after_ms, 0);

    ASSERT_TRUE(transfer->pause());
    EXPECT_TRUE(transfer->snapshot().activity.phase.isEmpty());
}

} // namespace relay_transfer_test
} // namespace vorlen::desktop::relay
