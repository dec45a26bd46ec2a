// The coordinator's bodies and records against the fixed vectors of tools/cloud_protocol_vectors,
// byte for byte: bound create bodies, seal bodies under a fixed nonce, receive-token keys and
// records, and what the recipient sends, through a scripted executor.

#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "cloud_test_vectors.h"
#include "native_client/in_memory_native_secure_store.h"
#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <deque>

namespace vorlen::native {
namespace cloud_transfer_coordinator_vectors_test {

using test::cloud::hex;
using test::cloud::load_vectors;

// The vector file is parsed on the first call and kept in a function-local static. Tests and the
// fixture all get a reference to that one object, so it must stay read-only.
const QJsonObject &vectors()
{
    static const QJsonObject loaded = load_vectors(VF_CLOUD_COORDINATOR_VECTORS);
    return loaded;
}

// QJsonObject keeps its keys sorted, so the text depends on the members and not on the order they
// were inserted. That is what makes a byte comparison with the stored vector text meaningful.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

const QUrl kApi(QStringLiteral("https://api.example.test"));
const QUrl kEdge(QStringLiteral("https://edge.example.test"));
const QString kCookie = QStringLiteral("cookie-value");

// Answers from a script, in order, and keeps what was asked.
struct ScriptedControl
{
    std::deque<CloudControlResponse> answers;
    QList<CloudControlRequest> asked;

    // The returned function captures this and works on both members, so the ScriptedControl must
    // stay at the same address and outlive every coordinator that holds the executor. The tests
    // declare it before their coordinators for that reason.
    CloudControlExecutor executor()
    {
        return [this](const CloudControlRequest &request) {
            // The request is recorded before the script is checked, so a request that finds no
            // answer left still shows up in asked.
            asked.append(request);
            // Popping an empty deque is undefined behaviour, so a request beyond the script gets a
            // default response instead. A test that expects no further traffic has to check asked,
            // not wait for the script to fail.
            if (answers.empty())
                return CloudControlResponse {};
            CloudControlResponse next = answers.front();
            answers.pop_front();
            return next;
        };
    }
};

// Builds the sender state for one vector case. The transfer itself comes from the case's
// "canonical" object and the create options from its "choices", while locator and job key are
// shared by all cases and sit at the top level of the vectors.
CloudSenderAdmission admission_of(const QJsonObject &vector)
{
    const QJsonObject canonical = vector.value("canonical").toObject();
    CloudSenderAdmission a;
    a.owner_identity = QStringLiteral("account:42");
    a.transfer_id = canonical.value("transfer_id").toString();
    a.locator = vectors().value("locator").toString();
    a.job_key = hex(vectors().value("job_key"));
    a.generation = canonical.value("generation").toInteger();
    a.attempt = 1;
    a.frames_per_segment = canonical.value("frames_per_segment").toInteger();
    a.api_origin = kApi;
    a.edge_origin = kEdge;
    a.version = canonical.value("version").toInt();
    a.directories = canonical.value("directories").toArray();
    // At this point the create body holds just the choices. The admission's other fields are what
    // bound_create_body has to work with to reach the full expected text.
    a.create_body = vector.value("choices").toObject();
    a.max_concurrent_relay_streams = 4;
    a.relay_admission_mode = QStringLiteral("free");
    qint64 ordinal = 0;
    for (const QJsonValue &value : canonical.value("files").toArray()) {
        const QJsonObject file = value.toObject();
        // File sizes are strings in the vectors and are parsed here. Each file gets its own source
        // identity from its position: the first has ordinal 0 and "2049:100", the second ordinal 1
        // and "2049:101".
        a.files.append({ file.value("file_id").toString(), file.value("name").toString(),
            QStringLiteral("/home/ada/") + file.value("file_id").toString(),
            QStringLiteral("2049:%1").arg(100 + ordinal),
            file.value("size").toString().toLongLong(), ordinal,
            file.value("parent_id").toString() });
        ++ordinal;
    }
    return a;
}

TEST(CloudCoordinatorVectors, LocatorHashes)
{
    for (const QJsonValue &value : vectors().value("locator_hashes").toArray()) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(CloudTransferCoordinator::locator_hash(c.value("locator").toString(), nullptr),
            c.value("hash").toString());
    }
}

TEST(CloudCoordinatorVectors, BoundCreateBodies)
{
    const QJsonArray cases = vectors().value("create_bodies").toArray();
    // The exact count is asserted because a missing or renamed array reads as empty, and the loop
    // below would then pass without comparing anything.
    ASSERT_EQ(cases.size(), 2);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        QString error;
        const auto body = CloudTransferCoordinator::bound_create_body(admission_of(c), &error);
        // This has to be an ASSERT: the next check dereferences body, which holds no value on
        // failure.
        ASSERT_TRUE(body) << c.value("descriptor").toString().toStdString() << error.toStdString();
        EXPECT_EQ(compact(*body), c.value("body_text").toString().toUtf8())
            << c.value("descriptor").toString().toStdString();
    }
}

TEST(CloudCoordinatorVectors, SealBodiesUnderAFixedNonce)
{
    const QJsonArray cases = vectors().value("seal_bodies").toArray();
    ASSERT_EQ(cases.size(), 2);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value("descriptor").toString().toStdString());
        // admission_of reads "choices" from the case it is given, so a copy of the seal case is
        // filled with those of the matching create case. The descriptor "v1 one file" selects
        // index 0, any other descriptor index 1.
        QJsonObject with_choices = c;
        // The seal needs only the sealed descriptor of the create body.
        with_choices.insert("choices",
            vectors()
                .value("create_bodies")
                .toArray()
                .at(c.value("descriptor").toString() == QLatin1String("v1 one file") ? 0 : 1)
                .toObject()
                .value("choices"));
        CloudSenderAdmission a = admission_of(with_choices);
        a.create_body.remove("upload_processing_mode");
        // One store backs the saved secrets and all three coordinators below. Each new coordinator
        // therefore starts without memory of the previous one but finds the same stored records,
        // which is how a restart is played out.
        InMemoryNativeSecureStore store;
        CloudCheckpointStore secrets(store);
        QList<CloudCheckpoint> checkpoints;
        // Commitments and segment counts run parallel to the files: entry i of each belongs to
        // file i of the admission.
        const QJsonArray commitments = c.value("commitments").toArray();
        const QJsonArray counts = c.value("segment_counts").toArray();
        for (qsizetype i = 0; i < a.files.size(); ++i) {
            const CloudSenderFile &file = a.files.at(i);
            CloudCheckpoint checkpoint;
            checkpoint.transfer_id = a.transfer_id;
            checkpoint.file_id = file.file_id;
            checkpoint.owner_identity = a.owner_identity;
            checkpoint.source_identity = file.source_identity;
            checkpoint.secret_ref
                = QStringLiteral("cloud-context:send:%1:%2").arg(a.transfer_id, file.file_id);
            checkpoint.generation = static_cast<quint64>(a.generation);
            checkpoint.attempt = 1;
            checkpoint.frames_per_segment = static_cast<quint64>(a.frames_per_segment);
            checkpoint.file_ordinal = static_cast<quint64>(i);
            checkpoint.logical_size = file.size;
            // The same count is used as the next segment to commit and as the server cursor, so
            // neither position is ahead of the other and the file is set up as fully committed.
            checkpoint.next_committed_segment = static_cast<quint64>(counts.at(i).toInteger());
            checkpoint.server_availability_cursor = counts.at(i).toInteger();
            checkpoint.commitment_chain = commitments.at(i).toString();
            checkpoint.api_origin = kApi;
            checkpoint.edge_origin = kEdge;
            // The secret repeats the transfer, file and owner of its checkpoint, so both describe
            // the same file.
            CloudCheckpointSecret secret;
            secret.transfer_id = a.transfer_id;
            secret.file_id = file.file_id;
            secret.owner_identity = a.owner_identity;
            secret.link = a.locator;
            secret.job_key = a.job_key;
            QString error;
            // The callback reports success without keeping the checkpoint. The checkpoints list is
            // therefore the copy that is later handed to restore_sender.
            ASSERT_TRUE(secrets.save(
                checkpoint, secret, [](const CloudCheckpoint &, QString *) { return true; },
                &error))
                << error.toStdString();
            checkpoints.append(checkpoint);
        }
        ScriptedControl script;
        CloudTransferCoordinator coordinator(store, script.executor(), kApi);
        QString error;
        ASSERT_TRUE(coordinator.restore_sender(a, kCookie, checkpoints, &error))
            << error.toStdString();
        // Encrypting with a fresh nonce would give a different body on each run. Passing in the
        // nonce from the vector makes the sealed text reproducible, so it can be compared byte for
        // byte.
        const auto body = detail::cloud_seal_body_with_nonce(
            coordinator, a.transfer_id, kCookie, hex(c.value("nonce")), &error);
        ASSERT_TRUE(body) << error.toStdString();
        EXPECT_EQ(compact(*body), c.value("body_text").toString().toUtf8());
        // No answers were scripted and none were asked for: restoring the sender and sealing the
        // body both work from local state.
        EXPECT_TRUE(script.asked.isEmpty());

        // After a restart the stored body is taken as long as every commitment still holds,
        // and refused once one changed since it was sealed.
        CloudTransferCoordinator restarted(store, script.executor(), kApi);
        ASSERT_TRUE(restarted.restore_sender(a, kCookie, checkpoints, &error))
            << error.toStdString();
        // The body sealed by the first coordinator is handed in as the stored one and must come
        // back equal, not sealed anew.
        EXPECT_EQ(restarted.prepare_seal_body(a.transfer_id, kCookie, *body, &error), body);
        QList<CloudCheckpoint> changed = checkpoints;
        // The replacement has 64 characters, all valid hex digits, so it differs in value and not
        // in form. Only the first file is changed; one moved commitment is enough for the refusal.
        changed[0].commitment_chain = QString(64, u'c');
        CloudCheckpointSecret moved;
        moved.transfer_id = a.transfer_id;
        moved.file_id = changed[0].file_id;
        moved.owner_identity = a.owner_identity;
        moved.link = a.locator;
        moved.job_key = a.job_key;
        // The last argument is the checkpoint that this save replaces. The first save of the same
        // file had no predecessor and left it out.
        ASSERT_TRUE(secrets.save(
            changed[0], moved, [](const CloudCheckpoint &, QString *) { return true; }, &error,
            &checkpoints[0]))
            << error.toStdString();
        // A third coordinator is needed because the second one was already restored with the old
        // commitments. Restoring with the changed checkpoint must succeed, so that the refusal
        // comes from prepare_seal_body itself.
        CloudTransferCoordinator later(store, script.executor(), kApi);
        ASSERT_TRUE(later.restore_sender(a, kCookie, changed, &error)) << error.toStdString();
        EXPECT_FALSE(later.prepare_seal_body(a.transfer_id, kCookie, *body, &error));
        // The exact message is checked so that a failure for some other reason does not pass as
        // the expected refusal.
        EXPECT_EQ(error, QStringLiteral("Cloud final manifest envelope is inconsistent."));
    }
}

class CloudRecipientVectors : public ::testing::Test
{
protected:
    // Uses the first seal case as the transfer being received. The tokens and bodies members are
    // initialised when the fixture is constructed, so they can be read here.
    void SetUp() override
    {
        const QJsonObject seal = vectors().value("seal_bodies").toArray().at(0).toObject();
        preview.transfer_id = tokens.value("transfer_id").toString();
        preview.locator = vectors().value("locator").toString();
        preview.password = bodies.value("password").toString();
        preview.job_key = hex(vectors().value("job_key"));
        // The capability is derived from the job key and the transfer id, so both must be set
        // before this call.
        preview.recipient_capability = ::vorlen::native::cloud_transfer::recipient_capability(
            preview.job_key, preview.transfer_id);
        preview.descriptor = seal.value("canonical").toObject();
        preview.api_origin = kApi;
        preview.edge_origin = kEdge;
        preview.max_concurrent_relay_streams = 4;
        token = tokens.value("token").toString();
    }

    // Answers a receive request with the fixture's own transfer id and token, so the session the
    // coordinator ends up with carries the token known from the vectors.
    CloudControlResponse echo_receive() const
    {
        return { 200,
            QJsonObject { { "transfer_id", preview.transfer_id }, { "session_token", token } } };
    }

    const QJsonObject tokens = vectors().value("receive_tokens").toObject();
    const QJsonObject bodies = vectors().value("recipient_bodies").toObject();
    CloudRecipientPreview preview;
    QString token;
    InMemoryNativeSecureStore store;
    ScriptedControl script;
};

// The steps run on one coordinator and build on each other: begin the session, restore its
// checkpoint, mark the file placed, send the saved inventory, then release. Reordering them
// changes the state the later steps start from.
TEST_F(CloudRecipientVectors, TokenKeysRecordsAndBodies)
{
    // The order of the list is part of the check: current key first, legacy key second.
    EXPECT_EQ(CloudTransferCoordinator::recipient_token_refs(preview),
        (QList<QString> {
            tokens.value("current_key").toString(), tokens.value("legacy_key").toString() }));

    // A legacy record is moved to the current key in the current format.
    ASSERT_TRUE(store.write_text(tokens.value("legacy_key").toString(),
        tokens.value("legacy_record_text").toString(), nullptr));
    CloudTransferCoordinator coordinator(store, script.executor(), kApi);
    script.answers.push_back(echo_receive());
    QString error;
    const auto begun = coordinator.begin_recipient_session(preview, &error);
    ASSERT_TRUE(begun) << error.toStdString();
    EXPECT_EQ(*begun, token);
    EXPECT_EQ(store.read_text(tokens.value("current_key").toString(), nullptr),
        tokens.value("record_text").toString());
    // The legacy entry must be gone after the session begins; a copy left under the old key would
    // mean the record was duplicated, not moved.
    EXPECT_FALSE(store.read_text(tokens.value("legacy_key").toString(), nullptr));
    ASSERT_EQ(script.asked.size(), 1);
    EXPECT_EQ(compact(script.asked.at(0).body), bodies.value("receive_text").toString().toUtf8());
    EXPECT_TRUE(script.asked.at(0).bearer.isEmpty());
    EXPECT_TRUE(script.asked.at(0).cookie.isEmpty());

    // The receive checkpoint of the one file, complete, saved with its secret and restored.
    const QJsonObject seal = vectors().value("seal_bodies").toArray().at(0).toObject();
    const QJsonObject file = preview.descriptor.value("files").toArray().at(0).toObject();
    CloudCheckpoint checkpoint;
    checkpoint.direction = CloudCheckpointDirection::receive;
    checkpoint.transfer_id = preview.transfer_id;
    checkpoint.file_id = file.value("file_id").toString();
    // The recipient is identified by the hash of the locator, so the locator itself does not
    // appear in the checkpoint's owner identity.
    checkpoint.owner_identity = QStringLiteral("recipient:")
        + CloudTransferCoordinator::locator_hash(preview.locator, nullptr);
    checkpoint.partial_path = QStringLiteral("/home/bob/.part");
    checkpoint.output_path = QStringLiteral("/home/bob/report.pdf");
    checkpoint.secret_ref = QStringLiteral("cloud-context:receive:vectors");
    checkpoint.recipient_destination_identity = QStringLiteral("2049:9");
    checkpoint.generation = 1;
    checkpoint.attempt = 1;
    checkpoint.frames_per_segment = 32;
    checkpoint.logical_size = file.value("size").toString().toLongLong();
    checkpoint.next_committed_segment
        = static_cast<quint64>(seal.value("segment_counts").toArray().at(0).toInteger());
    checkpoint.server_availability_cursor = static_cast<qint64>(checkpoint.next_committed_segment);
    checkpoint.commitment_chain = seal.value("commitments").toArray().at(0).toString();
    // 128 characters is the length of a 64-byte SHA-512 digest in hex.
    checkpoint.recipient_prefix_sha512 = QString(128, u'a');
    checkpoint.api_origin = kApi;
    checkpoint.edge_origin = kEdge;
    CloudCheckpointSecret secret;
    secret.transfer_id = checkpoint.transfer_id;
    secret.file_id = checkpoint.file_id;
    secret.owner_identity = checkpoint.owner_identity;
    secret.link = preview.locator;
    secret.job_key = preview.job_key;
    // Unlike the sender secrets above, a receive secret also carries the session token, the same
    // one passed to restore_recipient_session.
    secret.receiving_session_bearer = token;
    CloudCheckpointStore secrets(store);
    ASSERT_TRUE(secrets.save(
        checkpoint, secret, [](const CloudCheckpoint &, QString *) { return true; }, &error))
        << error.toStdString();
    ASSERT_TRUE(coordinator.restore_recipient_session(preview, token, { checkpoint }, &error))
        << error.toStdString();
    ASSERT_TRUE(coordinator.mark_sink_placed(preview, checkpoint.file_id, checkpoint, &error))
        << error.toStdString();

    // Moved: 404 at the first origin, a new home that does not know the session yet.
    const QJsonObject sealed_body
        = QJsonDocument::fromJson(seal.value("body_text").toString().toUtf8()).object();
    // The inventory takes just these two members out of the sealed body.
    const QJsonObject inventory { { "encrypted_final_manifest",
                                      sealed_body.value("encrypted_final_manifest") },
        { "final_commitment_hash", sealed_body.value("final_commitment_hash") } };
    // Clearing the record makes the indexes below start at 0 for this exchange.
    script.asked.clear();
    // Traced in order: save 0 gets the 404, request 1 learns the new origin, save 2 is told the
    // session is unknown, request 3 renews it with the same token, and save 4 succeeds. That gives
    // five requests, with the saves at 0, 2 and 4.
    script.answers = { { 404, {} },
        { 200,
            QJsonObject { { "transfer_id", preview.transfer_id },
                { "api_origin", "https://us.example.test" } } },
        { 409, QJsonObject { { "error", "cloud_receive_session_unknown" } } }, echo_receive(),
        { 200, {} } };
    ASSERT_TRUE(coordinator.send_saved_inventory(preview, token, inventory, &error))
        << error.toStdString();
    ASSERT_EQ(script.asked.size(), 5);
    // Each attempt must send the same bytes and the same bearer; neither the move nor the renewal
    // may alter the saved body.
    for (int saved : { 0, 2, 4 }) {
        EXPECT_EQ(
            compact(script.asked.at(saved).body), bodies.value("saved_text").toString().toUtf8());
        EXPECT_EQ(script.asked.at(saved).bearer, token);
    }
    EXPECT_EQ(script.asked.at(4).origin, QUrl(QStringLiteral("https://us.example.test")));
    EXPECT_EQ(compact(script.asked.at(3).body), bodies.value("renewal_text").toString().toUtf8());
    // The renewal goes out without a bearer, like the first receive request, since the new home
    // does not know the session yet.
    EXPECT_TRUE(script.asked.at(3).bearer.isEmpty());
    // Once the save is accepted the stored token record is gone. The release below still works
    // because the caller passes the token in.
    EXPECT_FALSE(store.read_text(tokens.value("current_key").toString(), nullptr));

    script.asked.clear();
    script.answers = { { 200, QJsonObject { { "status", "completed" } } } };
    ASSERT_TRUE(coordinator.release_recipient_session(preview, token, &error))
        << error.toStdString();
    ASSERT_EQ(script.asked.size(), 1);
    EXPECT_EQ(compact(script.asked.at(0).body), bodies.value("release_text").toString().toUtf8());
    EXPECT_EQ(script.asked.at(0).bearer, token);
}

} // namespace cloud_transfer_coordinator_vectors_test
} // namespace vorlen::native
