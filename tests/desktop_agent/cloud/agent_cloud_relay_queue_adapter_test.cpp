/*
 * Checks the adapter that turns queue records of cloud transfers into envelopes, checkpoints and
 * transfer contexts, and that decides which records a clear may drop. Valid envelopes come from
 * the JSON vectors through the adapter's own reader; tests then alter one field and expect a
 * refusal with a fixed text. Secrets are kept apart from the public payload and must agree with
 * their envelope before a context or a first save is made. The retention tests build small lists
 * of parent and child records, because the answer for one record depends on the others in its
 * list.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"

#include "native_client/in_memory_native_secure_store.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace agent_cloud_relay_queue_adapter_test {

using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop_agent::CloudRelayQueueAdapter;
using vorlen::desktop_agent::CloudRelayQueueEnvelope;
using vorlen::native::CloudCheckpoint;
using vorlen::native::CloudCheckpointDirection;
using vorlen::native::CloudCheckpointSecret;

// If the file cannot be opened, the failure is noted and an empty object comes back, so a caller
// has to check the number of cases itself.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_CLOUD_PAYLOAD_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Text that does not parse gives an empty object, not an error.
QJsonObject object_of(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal bytes and the result can be
// compared as text.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Finds a vector by name. Its payload is stored as JSON text inside a string, so it is parsed a
// second time.
QJsonObject vector_payload(const char *name)
{
    for (const QJsonValue &value : vectors().value(QStringLiteral("payloads")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() == QLatin1String(name))
            return object_of(value.toObject().value(QStringLiteral("payload")).toString());
    }
    // A misspelt name is reported here, and the empty object lets the test go on to its own checks
    // without a crash.
    ADD_FAILURE() << "no vector " << name;
    return {};
}

// Starts from the vector that fills every key of the chosen side, so a test can clear or alter a
// field knowing that it was set.
CloudRelayQueueEnvelope envelope(CloudCheckpointDirection direction)
{
    const QJsonObject payload = vector_payload(direction == CloudCheckpointDirection::send
                                                   ? "send, every key"
                                                   : "receive, every key");
    auto read = CloudRelayQueueAdapter::envelope_from_payload(payload, direction);
    EXPECT_TRUE(read.has_value());
    return read.value_or(CloudRelayQueueEnvelope{});
}

// Copies version, transfer, file and owner from the envelope, since these must agree with it. The
// version is taken at the time of the call, so an envelope has to be changed before its secret is
// made.
CloudCheckpointSecret secret_of(const CloudRelayQueueEnvelope &e)
{
    CloudCheckpointSecret secret;
    secret.version = e.checkpoint_version;
    secret.transfer_id = e.transfer_id;
    secret.file_id = e.file_id;
    secret.owner_identity = e.owner_identity;
    secret.link = QStringLiteral("ZGCyU4ijnclusK2gxZGlom");
    secret.receiving_session_bearer = QStringLiteral("bearer-1");
    // The key must be 32 bytes long: 31 and 33 are both refused in the tests below.
    secret.job_key = QByteArray(32, '\x07');
    return secret;
}

// Every payload vector: refused with its text, absent with the error untouched, or read and
// written back byte for byte as the independent writer spells it.
TEST(AgentCloudRelayQueueAdapter, PayloadVectorsReadAndWriteByteForByte)
{
    const QJsonArray cases = vectors().value(QStringLiteral("payloads")).toArray();
    // Guards against a missing or shortened vector file, with which the loop would pass after
    // checking little or nothing.
    ASSERT_GE(cases.size(), 30);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString name = c.value(QStringLiteral("name")).toString();
        SCOPED_TRACE(name.toStdString());
        const auto direction = c.value(QStringLiteral("direction")).toString() == QLatin1String("send")
                                   ? CloudCheckpointDirection::send
                                   : CloudCheckpointDirection::receive;
        // Stays as it is both when a payload is read and when it is simply not a cloud record, so
        // an absent result with this text is no error.
        QString error = QStringLiteral("untouched");
        const auto read = CloudRelayQueueAdapter::envelope_from_payload(
            object_of(c.value(QStringLiteral("payload")).toString()), direction, &error,
            c.value(QStringLiteral("allow_local_http")).toBool());
        // The presence of this key marks a payload that must be read; its value is the exact text
        // expected back from the writer.
        if (c.contains(QStringLiteral("written"))) {
            ASSERT_TRUE(read.has_value()) << error.toStdString();
            EXPECT_EQ(error, QStringLiteral("untouched"));
            EXPECT_EQ(read->direction, direction);
            // Compares text and not objects, so an extra key or a number spelt differently counts
            // as a failure.
            EXPECT_EQ(compact(CloudRelayQueueAdapter::public_payload(*read)),
                      c.value(QStringLiteral("written")).toString());
        } else {
            EXPECT_FALSE(read.has_value());
            // A vector states silent absence as an explicit null. A vector that left the key out
            // would give an undefined value, which is not null, and would be compared as an empty
            // string.
            const QJsonValue expected = c.value(QStringLiteral("error"));
            EXPECT_EQ(error, expected.isNull() ? QStringLiteral("untouched") : expected.toString());
        }
    }
}

// Reads back what was written and expects an equal envelope. The direction is not part of the
// payload, so the reader has to be told it.
TEST(AgentCloudRelayQueueAdapter, WriteReadRoundTripIsEqualButForDirection)
{
    for (const auto direction : {CloudCheckpointDirection::send, CloudCheckpointDirection::receive}) {
        CloudRelayQueueEnvelope written = envelope(direction);
        // Passed through a double, this number would return as 9007199254740992 and the equality
        // below would fail.
        written.server_availability_cursor = 9007199254740993; // beyond a double's integers
        const QJsonObject payload = CloudRelayQueueAdapter::public_payload(written);
        // The version is not written for these envelopes, yet the envelope read back is equal, so
        // the reader fills it in.
        EXPECT_FALSE(payload.value(QStringLiteral("cloud")).toObject().contains(
            QStringLiteral("checkpoint_version")));
        const auto read = CloudRelayQueueAdapter::envelope_from_payload(payload, direction);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, written);
        if (direction == CloudCheckpointDirection::receive) {
            // Stored without a side, a receive record read as a send is another envelope.
            const auto as_send = CloudRelayQueueAdapter::envelope_from_payload(
                payload, CloudCheckpointDirection::send);
            EXPECT_FALSE(as_send.has_value());
        }
    }
}

// The queue's origin rule with the switch on must give the same answer as the checkpoint's own
// validator; otherwise one would accept a record that the other refuses.
TEST(AgentCloudRelayQueueAdapter, LoopbackOriginsAgreeWithTheCheckpointValidatorUnderTheSwitch)
{
    struct Case { const char *url; bool with_switch; bool without_switch; };
    const Case cases[] = {
        {"https://cloud.example.test", true, true},
        {"https://cloud.example.test:444/", true, true},
        {"http://127.0.0.1:8080", true, false},
        {"http://[::1]:8080/", true, false},
        {"http://localhost:8080", false, false},
        {"http://10.0.0.1", false, false},
        {"https://cloud.example.test/api", false, false},
        {"https://cloud.example.test?x=1", false, false},
        {"https://u@cloud.example.test", false, false},
        {"https://cloud.example.test#f", false, false},
        {"ftp://cloud.example.test", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const QUrl url(QString::fromLatin1(c.url), QUrl::TolerantMode);
        EXPECT_EQ(CloudRelayQueueAdapter::valid_origin(url, true), c.with_switch);
        // Compared on the refused URLs too, so the two rules have to agree in both directions.
        EXPECT_EQ(CloudRelayQueueAdapter::valid_origin(url, true),
                  vorlen::native::cloud_checkpoint_origin_is_valid(url));
        EXPECT_EQ(CloudRelayQueueAdapter::valid_origin(url, false), c.without_switch);
    }
}

TEST(AgentCloudRelayQueueAdapter, CheckpointFillsTheInitialChainAndAdvancesOnlyWithinItsFile)
{
    CloudRelayQueueEnvelope e = envelope(CloudCheckpointDirection::send);
    // With no segment committed, the chain may be empty in the envelope.
    e.next_committed_segment = 0;
    e.commitment_chain.clear();
    const auto first = CloudRelayQueueAdapter::checkpoint(e);
    ASSERT_TRUE(first.has_value());
    // The checkpoint replaces the empty chain with 64 zeros, the starting value, which has the
    // same length as a later chain.
    EXPECT_EQ(first->commitment_chain, QString(64, u'0'));

    // Copies the first checkpoint, so attempt, file, secret reference and origin still match and
    // progress alone has moved.
    CloudCheckpoint newer = *first;
    newer.next_committed_segment = 2;
    newer.server_availability_cursor = 40;
    newer.commitment_chain = QString(64, u'e');
    const auto advanced = CloudRelayQueueAdapter::with_checkpoint(e, newer);
    ASSERT_TRUE(advanced.has_value());
    EXPECT_EQ(advanced->next_committed_segment, 2);
    EXPECT_EQ(advanced->server_availability_cursor, 40);
    EXPECT_EQ(advanced->commitment_chain, QString(64, u'e'));

    struct Case { const char *name; std::function<void(CloudCheckpoint &)> change; };
    // The first four cases break the tie to the queue record. The last one keeps it and has a
    // malformed chain, and it is refused with the same text.
    const Case refused[] = {
        {"another attempt", [](CloudCheckpoint &c) { ++c.attempt; }},
        {"another file", [](CloudCheckpoint &c) { c.file_id = QStringLiteral("7e2d9a14-0c3b-4f6a-8b5e-1d2c3a4b5c6e"); }},
        {"another secret reference", [](CloudCheckpoint &c) { c.secret_ref = QStringLiteral("other"); }},
        {"another origin", [](CloudCheckpoint &c) { c.api_origin = QUrl(QStringLiteral("https://x.test")); }},
        {"invalid chain", [](CloudCheckpoint &c) { c.commitment_chain = QStringLiteral("zz"); }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        // Starts from the checkpoint that was accepted above, so the single change is what causes
        // the refusal.
        CloudCheckpoint other = newer;
        c.change(other);
        QString error;
        EXPECT_FALSE(CloudRelayQueueAdapter::with_checkpoint(e, other, &error).has_value());
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint does not match its queue record."));
    }

    // A receive may learn its destination once; afterwards it must stay.
    CloudRelayQueueEnvelope r = envelope(CloudCheckpointDirection::receive);
    // Takes the receive back to the state before any data was placed: no destination, no prefix
    // digest, no segment and no chain.
    r.recipient_destination_identity.clear();
    r.recipient_prefix_sha512.clear();
    r.next_committed_segment = 0;
    r.commitment_chain.clear();
    auto placed = *CloudRelayQueueAdapter::checkpoint(r);
    placed.recipient_destination_identity = QStringLiteral("{\"inode\":5}");
    // An empty destination may be filled from the checkpoint, and the returned envelope carries it
    // from then on.
    const auto learned = CloudRelayQueueAdapter::with_checkpoint(r, placed);
    ASSERT_TRUE(learned.has_value());
    EXPECT_EQ(learned->recipient_destination_identity, QStringLiteral("{\"inode\":5}"));
    placed.recipient_destination_identity = QStringLiteral("{\"inode\":6}");
    // Checked against the learned envelope, not the original one: inode 5 is now on record, so
    // inode 6 is refused. With the original envelope this would be a first destination again.
    EXPECT_FALSE(CloudRelayQueueAdapter::with_checkpoint(*learned, placed).has_value());
}

// Covers the match between secret and envelope, and the contexts made from both. A send also needs
// a session cookie; a receive needs its bearer instead.
TEST(AgentCloudRelayQueueAdapter, SecretsAndContextsMatchTheirEnvelope)
{
    const CloudRelayQueueEnvelope send = envelope(CloudCheckpointDirection::send);
    const CloudRelayQueueEnvelope receive = envelope(CloudCheckpointDirection::receive);
    const QString credentials = QStringLiteral("Cloud queue credentials do not match the queue record.");

    // The receiving flag picks the envelope, because the bearer is demanded on the receive side
    // and may be missing on a send.
    struct Case { const char *name; bool receiving; std::function<void(CloudCheckpointSecret &)> change; };
    const Case refused[] = {
        {"31-byte job key", false, [](CloudCheckpointSecret &s) { s.job_key.chop(1); }},
        {"blank link", false, [](CloudCheckpointSecret &s) { s.link = QStringLiteral("  "); }},
        {"another owner", false, [](CloudCheckpointSecret &s) { s.owner_identity += u'x'; }},
        {"another version", false, [](CloudCheckpointSecret &s) { s.version = 6; }},
        {"receive without a bearer", true, [](CloudCheckpointSecret &s) { s.receiving_session_bearer.clear(); }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        const CloudRelayQueueEnvelope &e = c.receiving ? receive : send;
        // The secret matches before the change is applied, so the refusal comes from that change.
        CloudCheckpointSecret secret = secret_of(e);
        c.change(secret);
        QString error;
        EXPECT_FALSE(CloudRelayQueueAdapter::secret_matches(e, secret, &error));
        EXPECT_EQ(error, credentials);
        // Cleared so that the next expectation cannot pass on the text left by the call before.
        error.clear();
        // The context checks the secret again by itself, even though a usable cookie is given.
        EXPECT_FALSE(CloudRelayQueueAdapter::context(e, secret, QStringLiteral("vf_sid=1"), &error));
        EXPECT_EQ(error, credentials);
    }
    // A send without a bearer is accepted, the counterpart of the refused receive case above.
    CloudCheckpointSecret no_bearer = secret_of(send);
    no_bearer.receiving_session_bearer.clear();
    EXPECT_TRUE(CloudRelayQueueAdapter::secret_matches(send, no_bearer));

    QString error;
    // The secret is valid here, so the blank cookie is what stops the send, and the user is told
    // to sign in.
    EXPECT_FALSE(CloudRelayQueueAdapter::context(send, secret_of(send), QStringLiteral("   "), &error));
    EXPECT_EQ(error, QStringLiteral("Sign in before resuming this cloud transfer."));
    // The same blank cookie does no harm to a receive. It is handed on as it is, without trimming,
    // and the bearer becomes the receive token.
    const auto received = CloudRelayQueueAdapter::context(receive, secret_of(receive), QStringLiteral("   "));
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->session_cookie, QStringLiteral("   "));
    EXPECT_EQ(received->receive_session_token, QStringLiteral("bearer-1"));
    EXPECT_EQ(received->direction, vorlen::desktop::relay::RelayTransferDirection::receive);

    CloudRelayQueueEnvelope background = send;
    // A background upload keeps its progress in staging records, not in the checkpoint.
    background.checkpoint_version = 6;
    background.next_committed_segment = 0;
    background.server_availability_cursor = 0;
    background.commitment_chain.clear();
    // Made after the version was raised to 6, because the secret takes its version from the
    // envelope. A secret made from the original send would be refused like the case of another
    // version above.
    CloudCheckpointSecret background_secret = secret_of(background);
    const auto sent = CloudRelayQueueAdapter::context(background, background_secret, QStringLiteral("c"));
    ASSERT_TRUE(sent.has_value());
    // The test sets no flag for this: version 6 on the envelope is what makes the context a
    // background upload.
    EXPECT_TRUE(sent->background_upload);
    EXPECT_EQ(sent->job_key, QByteArray(32, '\x07'));
    EXPECT_EQ(sent->checkpoint->secret_ref, send.secret_ref);
    EXPECT_EQ(sent->logical_size, send.logical_size);
}

// A first save stores the secret and hands the checkpoint to a callback that publishes it. If that
// callback refuses, the secret must not be left where the checkpoint leads.
TEST(AgentCloudRelayQueueAdapter, FirstSaveJournalsTheSecretThenPublishes)
{
    vorlen::native::InMemoryNativeSecureStore store;
    const CloudRelayQueueEnvelope e = envelope(CloudCheckpointDirection::send);
    std::optional<CloudCheckpoint> published;
    QString error;
    ASSERT_TRUE(CloudRelayQueueAdapter::persist_initial(
        store, e, secret_of(e),
        [&](const CloudCheckpoint &checkpoint, QString *) {
            published = checkpoint;
            return true;
        },
        &error))
        << error.toStdString();
    ASSERT_TRUE(published.has_value());
    // Loads through the checkpoint store and with the owner's identity, so the test shows that the
    // secret can be found from what was published and not merely that something was written.
    const auto loaded = vorlen::native::CloudCheckpointStore(store).load(*published, e.owner_identity, &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_EQ(loaded->job_key, QByteArray(32, '\x07'));

    // A publish that fails leaves nothing the published checkpoint could find.
    vorlen::native::InMemoryNativeSecureStore refused;
    // Uses a store of its own; in the first one the secret saved above would be found and hide a
    // failure.
    EXPECT_FALSE(CloudRelayQueueAdapter::persist_initial(
        refused, e, secret_of(e), [](const CloudCheckpoint &, QString *why) {
            *why = QStringLiteral("Cloud upload progress is no longer writable.");
            return false;
        }, &error));
    // The checkpoint of the first save fits here as well, since both saves start from the same
    // envelope.
    EXPECT_FALSE(vorlen::native::CloudCheckpointStore(refused).load(*published, e.owner_identity, nullptr));

    CloudCheckpointSecret wrong = secret_of(e);
    wrong.job_key = QByteArray(33, 'x');
    // No publish callback is given, so the 33-byte key has to be refused before the publish step
    // is reached.
    EXPECT_FALSE(CloudRelayQueueAdapter::persist_initial(store, e, wrong, {}, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud queue credentials do not match the queue record."));
}

// Records of one cloud transfer for the retention rules.
DesktopTransferQueueRecord record(const char *queue_id, DesktopTransferQueueDirection direction,
                                  DesktopTransferQueueState state, const QJsonObject &payload,
                                  const QString &batch = QStringLiteral("T1"))
{
    DesktopTransferQueueRecord r;
    r.queue_id = QString::fromLatin1(queue_id);
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.state = state;
    r.workspace_id = QStringLiteral("w1");
    r.batch_id = batch;
    r.payload_json = compact(payload);
    return r;
}

// Ties a child to its parent through the payload. The record's batch names the transfer a second
// time, and the retention rules want the two to agree.
QJsonObject child_payload(const QString &parent = QStringLiteral("T1"))
{
    return QJsonObject{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                       {QStringLiteral("cloud_parent_transfer_id"), parent}};
}

// The draft flag in the payload is what makes a record a send parent; a completed record with the
// same queue id but without the flag is not taken for one. The secret reference is needed to keep
// it as link history.
DesktopTransferQueueRecord send_parent(DesktopTransferQueueState state, QJsonObject extra = {})
{
    extra.insert(QStringLiteral("cloud_parent_draft"), true);
    auto r = record("relay:cloud-parent:T1", DesktopTransferQueueDirection::send, state, extra);
    r.transfer_id = QStringLiteral("T1");
    r.secret_ref = QStringLiteral("relay-parent-secret");
    return r;
}

// The receive counterpart, marked by a flag of its own. It has no secret reference, so a test that
// needs one must set it.
DesktopTransferQueueRecord receive_parent(DesktopTransferQueueState state, QJsonObject extra = {})
{
    extra.insert(QStringLiteral("cloud_recipient_parent"), true);
    auto r = record("relay:cloud-receive-parent:T1", DesktopTransferQueueDirection::receive, state, extra);
    r.transfer_id = QStringLiteral("T1");
    return r;
}

// Decides whether a record must outlive a clear because the protocol still needs it. A child is
// released when a consistent parent of the same direction is completed or cancelled and has no
// cleanup pending. When the parent is missing, doubtful or unsettled, the child is kept.
TEST(AgentCloudRelayQueueAdapter, RetentionRulesTable)
{
    using S = DesktopTransferQueueState;
    using D = DesktopTransferQueueDirection;
    // Parent id and batch are separate arguments so that a case can make them disagree, for
    // example T1 in the payload and T9 as the batch.
    const auto send_child = [](S state, const QString &parent = QStringLiteral("T1"),
                               const QString &batch = QStringLiteral("T1")) {
        return record("relay:cloud:T1:F1", D::send, state, child_payload(parent), batch);
    };
    const auto receive_child = [](S state) {
        return record("relay:cloud:T1:F2", D::receive, state, child_payload());
    };
    const QJsonObject pending_cleanup{{QStringLiteral("cloud_cleanup_pending"), true}};
    // The flag as text and not as a JSON boolean. It does not count as set, so the draft that
    // carries it is not held back, unlike the one with the real boolean.
    const QJsonObject string_flag{{QStringLiteral("cloud_revoke_pending"), QStringLiteral("true")}};
    const QJsonObject revoking{{QStringLiteral("cloud_revoke_pending"), true}};
    DesktopTransferQueueRecord vault_child = send_child(S::completed);
    vault_child.product = DesktopTransferQueueProduct::vault;
    // A relay record without any cloud mark in its payload, which these rules leave alone.
    DesktopTransferQueueRecord live = record("relay:send:L", D::send, S::completed, QJsonObject{});
    DesktopTransferQueueRecord inconsistent_parent = send_parent(S::completed);
    // Queue id and transfer still say T1 but the batch says T2, so the parent cannot vouch for a
    // child of T1.
    inconsistent_parent.batch_id = QStringLiteral("T2");

    struct Case
    {
        const char *name;
        DesktopTransferQueueRecord subject;
        QList<DesktopTransferQueueRecord> others;
        bool required;
    };
    // A failed parent does not release its child, although failure looks like an end: completed
    // and cancelled are the two states that do in this table.
    const Case cases[] = {
        {"child without its parent", send_child(S::completed), {}, true},
        {"child whose parent id is not its batch", send_child(S::completed, "T1", "T9"), {send_parent(S::completed)}, true},
        {"child without a parent id", send_child(S::completed, ""), {send_parent(S::completed)}, true},
        {"child of another product", vault_child, {send_parent(S::completed)}, true},
        {"child of a failed parent", send_child(S::completed), {send_parent(S::failed)}, true},
        {"child of a running parent", send_child(S::failed), {send_parent(S::running)}, true},
        {"child of a completed parent", send_child(S::completed), {send_parent(S::completed)}, false},
        {"child of a cancelled parent", send_child(S::failed), {send_parent(S::cancelled)}, false},
        {"child of an inconsistent parent", send_child(S::completed), {inconsistent_parent}, true},
        {"child whose parent is not marked", send_child(S::completed),
         {record("relay:cloud-parent:T1", D::send, S::completed, QJsonObject{})}, true},
        {"receive child of a completed parent", receive_child(S::completed), {receive_parent(S::completed)}, false},
        {"receive child while its parent cleans up", receive_child(S::completed),
         {receive_parent(S::completed, pending_cleanup)}, true},
        {"receive child under a send parent", receive_child(S::completed), {send_parent(S::completed)}, true},
        {"parent draft with a revocation pending", send_parent(S::completed, revoking), {}, true},
        {"parent draft with the flag as a string", send_parent(S::completed, string_flag), {}, false},
        {"receive parent with a release pending",
         receive_parent(S::completed, {{QStringLiteral("cloud_receive_release_pending"), true}}), {}, true},
        {"live record", live, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<DesktopTransferQueueRecord> records = c.others;
        // The subject is part of the list, as it would be in a real queue, so it must not be
        // mistaken for its own parent.
        records.append(c.subject);
        EXPECT_EQ(CloudRelayQueueAdapter::requires_protocol_state(c.subject, records), c.required);
        const auto kept = CloudRelayQueueAdapter::retained_cleared_activity(c.subject, records);
        // A needed record is kept but marked as cleared, with its payload unchanged. Nothing is
        // claimed here about records that are not needed, since a parent draft may still be kept
        // for another reason, as the next test shows.
        if (c.required) {
            ASSERT_TRUE(kept.has_value());
            EXPECT_TRUE(kept->activity_cleared);
            EXPECT_EQ(kept->payload_json, c.subject.payload_json);
        }
    }
}

// A second reason to keep a record: an admitted send parent with a secret reference stays as the
// history of its link, even when the protocol no longer needs it.
TEST(AgentCloudRelayQueueAdapter, AdmittedParentDraftSurvivesAClearAsLinkHistory)
{
    using S = DesktopTransferQueueState;
    // The name is there to show that keys unrelated to the rule survive the rewriting of the
    // payload.
    const QJsonObject admitted{{QStringLiteral("cloud_admitted"), true}, {QStringLiteral("name"), QStringLiteral("kept")}};
    const auto parent = send_parent(S::completed, admitted);
    const auto kept = CloudRelayQueueAdapter::retained_cleared_activity(parent, {parent});
    ASSERT_TRUE(kept.has_value());
    // Unlike a record kept for the protocol, this one is not marked as cleared. The history_only
    // key in its payload tells the two apart.
    EXPECT_FALSE(kept->activity_cleared);
    EXPECT_EQ(kept->state, S::completed);
    const QJsonObject payload = object_of(kept->payload_json);
    EXPECT_EQ(payload.value(QStringLiteral("history_only")), QJsonValue(true));
    EXPECT_EQ(payload.value(QStringLiteral("name")).toString(), QStringLiteral("kept"));

    // Each of the following records lacks one condition: the secret reference, the admission, or
    // the send side.
    auto without_secret = parent;
    without_secret.secret_ref.clear();
    EXPECT_FALSE(CloudRelayQueueAdapter::retained_cleared_activity(without_secret, {without_secret}));
    const auto not_admitted = send_parent(S::completed);
    EXPECT_FALSE(CloudRelayQueueAdapter::retained_cleared_activity(not_admitted, {not_admitted}));
    auto receive = receive_parent(S::completed, admitted);
    // The receive parent is given a secret and is admitted, so its direction is what remains to
    // refuse it.
    receive.secret_ref = QStringLiteral("s");
    EXPECT_FALSE(CloudRelayQueueAdapter::retained_link_history(receive, {receive}));
}

// A failed send is cleared as a family: the answer for the parent and for a child depends on the
// states of the children in the list and on the parent they share.
TEST(AgentCloudRelayQueueAdapter, FailedSenderClearsOnlyOnceEveryChildStopped)
{
    using S = DesktopTransferQueueState;
    using D = DesktopTransferQueueDirection;
    const auto parent = send_parent(S::failed);
    const auto child = [](S state) {
        return record("relay:cloud:T1:F1", D::send, state, child_payload());
    };
    // Differs from the parent in its workspace alone, so equal transfer and batch ids are not
    // enough to make it the child's parent.
    auto elsewhere = parent;
    elsewhere.workspace_id = QStringLiteral("w2");

    struct Case { const char *name; DesktopTransferQueueRecord subject; QList<DesktopTransferQueueRecord> records; bool clearable; };
    // Failed and completed children count as stopped; a running or retrying one blocks the parent
    // and its siblings alike. A pending revocation blocks the parent even without children, and
    // receive records are outside this rule.
    const Case cases[] = {
        {"parent while a child retries", parent, {parent, child(S::retrying)}, false},
        {"parent once children ended", parent, {parent, child(S::failed), child(S::completed)}, true},
        {"child once children ended", child(S::failed), {parent, child(S::failed)}, true},
        {"child while a sibling runs", child(S::failed), {parent, child(S::failed), child(S::running)}, false},
        {"child of a parent in another workspace", child(S::failed), {elsewhere, child(S::failed)}, false},
        {"parent not failed", send_parent(S::completed), {send_parent(S::completed)}, false},
        {"parent with a revocation pending", send_parent(S::failed, {{QStringLiteral("cloud_revoke_pending"), true}}),
         {send_parent(S::failed, {{QStringLiteral("cloud_revoke_pending"), true}})}, false},
        {"receive record", receive_parent(S::failed), {receive_parent(S::failed)}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudRelayQueueAdapter::can_clear_failed_sender_activity(c.subject, c.records), c.clearable);
    }
}

} // namespace agent_cloud_relay_queue_adapter_test
