// The launch of an interrupted relay transfer from its saved resume state, against the
// devservice's transfer sessions.

#include "../agent_relay_devservice_fixture.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/session/desktop_session_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using Record = DesktopTransferQueueRecord;
using QueueState = DesktopTransferQueueState;

// Puts an interrupted relay send or receive into the stores and checks what
// launch_queued_relay_transfer makes of it. The tests share one pattern: interrupted_send, or the
// receive test by hand, saves a resume record and a queued row that point at each other by
// transfer id, then the launch runs and the row, the record and the token are read back. Sends
// have a real session at the devservice, so renewal, id rotation and refusal are the service's own
// answers. The harness, the stores and the host come from the base class and are shared by all
// rounds of a looping test.
class AgentRelayResumeLaunch : public vf::relay_test::DevserviceRelayRuntimeTest
{
public:
    // A fatal assertion in the base SetUp only returns from that function, so its outcome is
    // checked here before the runtime is touched.
    void SetUp() override
    {
        DevserviceRelayRuntimeTest::SetUp();
        if (HasFatalFailure())
            return;
        auto &impl = h.impl();
        impl.clean_up_secrets = [this](QList<QString> names, const QString &reason) {
            for (const QString &name : names)
                retired.append(name + QLatin1Char('|') + reason);
        };
    }

    // Writes a real file and lets the production metadata check fill in the snapshot, so the saved
    // state describes the file as the launch will find it. Failures use EXPECT because gtest's
    // fatal assertions cannot be used in a function that returns a value.
    RelayFileSnapshot source(const QString &name, qint64 size)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(QByteArray(size, 'x')), size);
        // Closing flushes the buffered bytes; the metadata refresh below has to see the final
        // size.
        file.close();
        RelayFileSnapshot snapshot;
        snapshot.local_path = path;
        snapshot.size = size;
        QString error;
        EXPECT_TRUE(validate_and_refresh_relay_file_metadata(&snapshot, false, &error)) << error.toStdString();
        return snapshot;
    }

    [[nodiscard]] QUrl relay_url(const QString &id) const
    {
        QUrl url = host.base_url();
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/relay/") + id);
        return url;
    }

    // A plain send interrupted after its session was made at the service.
    struct Interrupted
    {
        Record record;
        DesktopRelayResumeRecord resume;
        // The token as the service issued it, kept outside the secret store so a test can tell
        // whether the stored one was replaced.
        QString token;
    };
    // Creates the session at the service, then saves the three things a launch needs: the token in
    // the secret store, the resume record and the queued row. The argument sets only the locally
    // saved expiry, not how long the service honours the session.
    Interrupted interrupted_send(qint64 expires_in_seconds)
    {
        const RelayFileSnapshot file = source(QStringLiteral("send.bin"), 8192);
        // A separate client makes the session, so the runtime's own send client holds no transfer
        // before the launch.
        RelayHttpClient http(h.impl().relay_config_for_send());
        CreateRelaySessionRequest create;
        create.file_size = file.size;
        create.file_name = QStringLiteral("send.bin");
        const CreateRelaySessionResult created = http.create_transfer_session(create);
        EXPECT_TRUE(created.ok) << created.error.toStdString();
        Interrupted result;
        result.token = created.relay_session_token;
        DesktopRelayResumeRecord &resume = result.resume;
        resume.direction = RelayTransferDirection::send;
        resume.metadata.transfer_id = created.transfer_id;
        resume.metadata.workspace_id = QStringLiteral("private");
        resume.metadata.history_file_name = QStringLiteral("send.bin");
        resume.metadata.transfer_url = relay_url(created.transfer_id);
        resume.metadata.resume_eligible = true;
        resume.metadata.file = file;
        // The record carries the name of the secret, not the token. The name ends in the transfer
        // id, so a new id also means a new name.
        resume.metadata.relay_session_token_ref = QStringLiteral("vf_relay_session:send:") + created.transfer_id;
        // Counted from the harness clock: with the clock at 1000, an argument of 300 saves 1300.
        resume.metadata.relay_token_expires_at = h.clock->wall.load() + expires_in_seconds;
        QString error;
        EXPECT_TRUE(secrets.write_text(resume.metadata.relay_session_token_ref, result.token, &error));
        EXPECT_TRUE(h.store.save_relay_resume_record(resume, &error)) << error.toStdString();
        Record &record = result.record;
        // The row's key is derived from direction and transfer id, which is why a changed id
        // cannot keep its row.
        record.queue_id = desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, created.transfer_id);
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::send;
        record.state = QueueState::queued;
        record.workspace_id = QStringLiteral("private");
        // Links the row to its resume record. The row's own transfer_id stays empty here and is
        // filled by the launch.
        record.resume_id = created.transfer_id;
        record.payload_json = vorlen::desktop::agent_detail::compact_json(
            QJsonObject{{QStringLiteral("use_client_encryption"), false}});
        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
        return result;
    }

    // One "name|reason" entry for each secret handed to the clean-up callback, in call order.
    QStringList retired;
};

// Pins both sides of the renewal limit: with 301 seconds left the saved token is used as it is,
// with 300 it is exchanged first.
TEST_F(AgentRelayResumeLaunch, ATokenThreeHundredSecondsFromExpiryIsRenewedOneSecondMoreIsUsed)
{
    for (const qint64 expires_in : {qint64(301), qint64(300)}) {
        SCOPED_TRACE(expires_in);
        const Interrupted sent = interrupted_send(expires_in);
        const QString ref = sent.resume.metadata.relay_session_token_ref;
        ASSERT_TRUE(h.impl().launch_queued_relay_transfer(sent.record.queue_id)) << h.impl().state.error.toStdString();
        const Record *running = h.impl().relay_queue_record_by_id(sent.record.queue_id);
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(running->state, QueueState::running);
        // The resume id still names the service's session, while transfer_id is now set to the id
        // under which the runtime's client knows the transfer.
        EXPECT_EQ(running->resume_id, sent.record.resume_id);
        EXPECT_FALSE(running->transfer_id.isEmpty());
        QString error;
        const auto token = secrets.read_text(ref, &error);
        ASSERT_TRUE(token);
        const auto stored = h.store.relay_resume_record(RelayTransferDirection::send, sent.record.resume_id);
        ASSERT_TRUE(stored);
        // Token and expiry have to stay together or change together; a new token saved beside the
        // old expiry would look due for renewal again.
        if (expires_in == 301) {
            EXPECT_EQ(*token, sent.token);
            EXPECT_EQ(stored->metadata.relay_token_expires_at, sent.resume.metadata.relay_token_expires_at);
        } else {
            EXPECT_NE(*token, sent.token);
            EXPECT_NE(stored->metadata.relay_token_expires_at, sent.resume.metadata.relay_token_expires_at);
        }
        // Only this send's own token counts: the previous round's cancel may still be retiring its.
        EXPECT_TRUE(retired.filter(ref + QLatin1Char('|')).isEmpty()) << retired.join(QLatin1Char(' ')).toStdString();
        // Ends this send before the next round, which writes send.bin again at the same path.
        ASSERT_TRUE(h.impl().send_runtime.client->cancel_transfer(running->transfer_id));
    }
}

// When a renewal answers with a different transfer id, everything keyed by the old id has to move:
// the queue row, the resume record, the address and the name of the token's secret.
TEST_F(AgentRelayResumeLaunch, ARotatedTransferIdMovesTheRowAndRetiresTheOldResumeState)
{
    auto &impl = h.impl();
    // 300 seconds is within the renewal limit, so the launch has to refresh the token, and the
    // refresh is where the id changes.
    const Interrupted sent = interrupted_send(300);
    const QString old_id = sent.record.resume_id;
    const QString old_ref = sent.resume.metadata.relay_session_token_ref;
    vorlen::devservice::DevRelaySettings settings = host.service().relay_settings();
    // Changed on a copy of the current settings, so the others keep their values, and applied
    // before the launch that uses up the refresh.
    settings.rotate_next_refresh = true;
    host.service().set_relay_settings(settings);

    ASSERT_TRUE(impl.launch_queued_relay_transfer(sent.record.queue_id)) << impl.state.error.toStdString();
    EXPECT_EQ(impl.relay_queue_record_by_id(sent.record.queue_id), nullptr);
    EXPECT_FALSE(h.store.transfer_queue_record(sent.record.queue_id));
    // A size of one shows the row was replaced, not added beside the old one.
    ASSERT_EQ(impl.state.relay_queue_records.size(), 1u);
    const Record running = impl.state.relay_queue_records.front();
    const QString new_id = running.resume_id;
    ASSERT_FALSE(new_id.isEmpty());
    ASSERT_NE(new_id, old_id);
    EXPECT_EQ(running.queue_id, desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, new_id));
    EXPECT_EQ(running.state, QueueState::running);
    // The move has to reach the database as well as the list in memory, or a restart would bring
    // back the old row.
    const auto stored_row = h.store.transfer_queue_record(running.queue_id);
    ASSERT_TRUE(stored_row);
    EXPECT_EQ(stored_row->resume_id, new_id);

    EXPECT_FALSE(h.store.relay_resume_record(RelayTransferDirection::send, old_id));
    const auto resume = h.store.relay_resume_record(RelayTransferDirection::send, new_id);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->metadata.transfer_url, relay_url(new_id));
    EXPECT_EQ(resume->metadata.relay_session_token_ref, QStringLiteral("vf_relay_session:send:") + new_id);
    QString error;
    EXPECT_TRUE(secrets.read_text(resume->metadata.relay_session_token_ref, &error));
    // Comparing the whole list also proves that nothing else was retired, the new token included.
    EXPECT_EQ(retired, QStringList{old_ref + QStringLiteral("|relay-resume-token-id-rotation")});
    // The transfer goes on under the new id at the service.
    const auto transfer = impl.send_runtime.client->transfer(running.transfer_id);
    ASSERT_TRUE(transfer);
    // A terminal state ends the wait too, so a failed transfer shows its message below instead of
    // using up the time limit.
    EXPECT_TRUE(vf::test_support::wait_until([&] {
        return transfer->snapshot().state == RelayTransferState::waiting_for_receiver
            || relay_is_terminal_state(transfer->snapshot().state);
    }, 30000));
    EXPECT_EQ(transfer->snapshot().server_transfer_id, new_id);
    EXPECT_EQ(transfer->snapshot().state, RelayTransferState::waiting_for_receiver)
        << transfer->snapshot().safe_error_message.toStdString();
    ASSERT_TRUE(impl.send_runtime.client->cancel_transfer(running.transfer_id));
}

// The saved state is sound here; the refusal comes from the service when the launch tries to renew
// a token with 300 seconds left.
TEST_F(AgentRelayResumeLaunch, ASessionTheServiceNoLongerResumesFailsTheRecord)
{
    auto &impl = h.impl();
    vorlen::devservice::DevRelaySettings settings = host.service().relay_settings();
    settings.link_lifetime = 0; // the session's link has run out as soon as it is made
    // Has to be in place before interrupted_send, since the session gets its link when it is
    // created.
    host.service().set_relay_settings(settings);
    const Interrupted sent = interrupted_send(300);

    EXPECT_FALSE(impl.launch_queued_relay_transfer(sent.record.queue_id));
    const Record *failed = impl.relay_queue_record_by_id(sent.record.queue_id);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->state, QueueState::failed);
    EXPECT_TRUE(failed->user_paused);
    EXPECT_EQ(failed->safe_error_message, QStringLiteral("Zazuv resume session is unavailable. Start this transfer again."));
    // The saved session is left as it was.
    QString error;
    // An empty optional does not equal a token, so this also fails if the secret was removed.
    EXPECT_EQ(secrets.read_text(sent.resume.metadata.relay_session_token_ref, &error), sent.token);
    EXPECT_TRUE(h.store.relay_resume_record(RelayTransferDirection::send, sent.record.resume_id));
    // No client at all and a client without transfers both mean that nothing was started.
    EXPECT_TRUE(impl.send_runtime.client == nullptr || impl.send_runtime.client->list_transfers().isEmpty());
}

// Saved state the launch cannot trust fails the record for a manual retry, with its text.
TEST_F(AgentRelayResumeLaunch, UntrustworthyResumeStateFailsTheRecordWithItsText)
{
    auto &impl = h.impl();
    struct Case
    {
        // Shown by SCOPED_TRACE, and also used in the loop to pick out the one case that must not
        // be saved again.
        const char *name;
        std::function<void(Interrupted &)> change;
        QString text;
    };
    const std::vector<Case> cases = {
        {"no resume row", [this](Interrupted &i) {
             // Works on the store itself, leaving a queued row whose resume id leads nowhere.
             ASSERT_TRUE(h.store.remove_relay_resume_record(RelayTransferDirection::send, i.record.resume_id));
         }, QStringLiteral("Zazuv resume state is missing.")},
        {"address outside the relay rule", [](Interrupted &i) {
             // A socket address, but on a host other than the service's; it gets the same text as
             // an address with the wrong scheme.
             i.resume.metadata.transfer_url = QUrl(QStringLiteral("ws://elsewhere.example/relay/x"));
         }, QStringLiteral("Zazuv resume endpoint is missing.")},
        {"address not a socket", [](Interrupted &i) {
             i.resume.metadata.transfer_url = QUrl(QStringLiteral("file:///tmp/x"));
         }, QStringLiteral("Zazuv resume endpoint is missing.")},
        {"profile in other letter case", [](Interrupted &i) {
             // The receive test below spells the profile "fixed-v1". The capitals must end in a
             // refusal, not in the record being resumed as a plain transfer.
             i.resume.metadata.encryption_profile = QStringLiteral("FIXED-V1");
             i.resume.metadata.encryption_attempt_id = QStringLiteral("a1");
             i.resume.metadata.checkpoint_tag = QStringLiteral("t");
         }, QStringLiteral("Encrypted Zazuv resume state is invalid.")},
        {"no longer eligible", [](Interrupted &i) { i.resume.metadata.resume_eligible = false; },
            QStringLiteral("This Zazuv transfer can no longer be resumed.")},
        {"source changed", [](Interrupted &i) {
             // Appended after the snapshot was taken: the file now has 8193 bytes against the
             // saved 8192.
             QFile file(i.resume.metadata.file.local_path);
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("!");
         }, QStringLiteral("The source file changed or is missing. Start this transfer again.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An hour is far above the 300 second limit, so token renewal plays no part in these
        // refusals.
        Interrupted sent = interrupted_send(3600);
        c.change(sent);
        // The edits above change only the copy in memory and must be saved to count. Saving in the
        // first case would put the removed record back.
        if (std::string(c.name) != "no resume row") {
            ASSERT_TRUE(h.store.save_relay_resume_record(sent.resume));
        }
        EXPECT_FALSE(impl.launch_queued_relay_transfer(sent.record.queue_id));
        const Record *failed = impl.relay_queue_record_by_id(sent.record.queue_id);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->state, QueueState::failed);
        EXPECT_TRUE(failed->user_paused);
        EXPECT_EQ(failed->safe_error_message, c.text);
        EXPECT_EQ(impl.state.error, c.text);
        EXPECT_TRUE(impl.send_runtime.client == nullptr || impl.send_runtime.client->list_transfers().isEmpty());
    }
}

// A receive can go on only if the partial file holds at least the bytes its checkpoint covers;
// here it is one byte short.
TEST_F(AgentRelayResumeLaunch, AFixedProfileReceiveWhosePartialIsShorterThanItsCheckpointFails)
{
    auto &impl = h.impl();
    const QString output = files.filePath(QStringLiteral("in.bin"));
    const QString partial = files.filePath(QStringLiteral("in.bin.part"));
    {
        // The enclosing block closes the file, so all 1000 bytes are on disk before the launch
        // looks at its size.
        QFile file(partial);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1000, 'p'));
    }
    DesktopRelayResumeRecord resume;
    resume.direction = RelayTransferDirection::receive;
    resume.metadata.transfer_id = QStringLiteral("0f8f2a52-6d0c-4c55-9d55-6a0e1f1d4b11");
    resume.metadata.transfer_url = relay_url(resume.metadata.transfer_id);
    resume.metadata.resume_eligible = true;
    resume.metadata.encryption_profile = QStringLiteral("fixed-v1");
    resume.metadata.encryption_attempt_id = QStringLiteral("attempt-1");
    resume.metadata.checkpoint_tag = QStringLiteral("tag");
    resume.metadata.client_encryption_format = QStringLiteral("v2");
    // One more than the 1000 bytes in the partial file, yet well inside the file size of 4096, so
    // the offset is wrong only in relation to the partial file.
    resume.metadata.staked_offset = 1001;
    resume.metadata.file.size = 4096;
    resume.metadata.partial_path = partial;
    ASSERT_TRUE(h.store.save_relay_resume_record(resume));
    Record record;
    record.queue_id = desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::receive, resume.metadata.transfer_id);
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::receive;
    record.state = QueueState::queued;
    record.resume_id = resume.metadata.transfer_id;
    record.payload_json = vorlen::desktop::agent_detail::compact_json(QJsonObject{{QStringLiteral("output_path"), output}});
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    RelayClientConfig receive_config = impl.relay_config_for_receive();
    receive_config.transfer_resources.reset();
    // Building the receive runtime up front guarantees a client, which lets the last check read
    // its transfer list without a null test.
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.receive_runtime, receive_config));

    EXPECT_FALSE(impl.launch_queued_relay_transfer(record.queue_id));
    const Record *failed = impl.relay_queue_record_by_id(record.queue_id);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->state, QueueState::failed);
    EXPECT_EQ(failed->safe_error_message, QStringLiteral("Zazuv resume temporary file is shorter than its saved checkpoint."));
    // Receives report through receive_error, whereas the send cases above report through error.
    EXPECT_EQ(impl.state.receive_error, failed->safe_error_message);
    EXPECT_TRUE(impl.receive_runtime.client->list_transfers().isEmpty());
    // The partial file is kept for the user's decision.
    EXPECT_EQ(QFileInfo(partial).size(), 1000);
}

} // namespace
