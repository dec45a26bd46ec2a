#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include "crypto_hash/digest.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "support/in_memory_secure_store.h"

#include "cloud_test_vectors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <vector>

namespace vorlen::native {
namespace cloud_checkpoint_secret_test {

using test::InMemorySecureStore;
using test::cloud::checkpoint_from;
using test::cloud::checkpoint_vectors;
using test::cloud::hex;

// A name that is not in the vectors gives an empty JSON object here and reports nothing, so a typo
// only shows in the assertions of the calling test.
CloudCheckpoint vector_checkpoint(const char *name)
{
    return checkpoint_from(checkpoint_vectors().value(u"checkpoints").toObject().value(QLatin1String(name)).toObject());
}

// Searches the journal vectors in order and returns the text of the first one with this moment.
// Moments are plain labels, so they must match the vector file exactly.
QString journal_text(const char *moment)
{
    for (const QJsonValue &value : checkpoint_vectors().value(u"journals").toArray()) {
        if (value.toObject().value(u"moment").toString() == QLatin1String(moment))
            return value.toObject().value(u"text").toString();
    }
    // A function that returns a value cannot use the ASSERT macros, so a missing moment is
    // recorded as a failure and the test carries on with an empty string.
    ADD_FAILURE() << moment;
    return {};
}

QString bearer()
{
    return checkpoint_vectors().value(u"bearer").toString();
}

// Builds the secret that goes with a checkpoint by copying the fields both must agree on.
// public_checkpoint_binding stays empty: the store fills it in on save, and a test that bypasses
// the store has to set it itself. Sends leave the bearer empty, while the receive tests pass
// bearer().
CloudCheckpointSecret secret_for(const CloudCheckpoint &checkpoint, const QString &session_bearer = {})
{
    CloudCheckpointSecret secret;
    secret.version = checkpoint.checkpoint_version;
    secret.transfer_id = checkpoint.transfer_id;
    secret.file_id = checkpoint.file_id;
    secret.owner_identity = checkpoint.owner_identity;
    secret.link = checkpoint_vectors().value(u"locator").toString();
    secret.receiving_session_bearer = session_bearer;
    secret.job_key = hex(checkpoint_vectors().value(u"job_key"));
    return secret;
}

TEST(CloudCheckpointSecretVectors, BindingsAndSecretText)
{
    const QJsonArray bindings = checkpoint_vectors().value(u"bindings").toArray();
    // Without this count a missing or renamed array would make the loop below run zero times and
    // pass.
    ASSERT_EQ(bindings.size(), 4);
    for (const QJsonValue &value : bindings) {
        const QJsonObject c = value.toObject();
        const QString binding = cloud_checkpoint_binding(vector_checkpoint(c.value(u"checkpoint").toString().toLatin1().constData()));
        EXPECT_EQ(binding, c.value(u"binding").toString());
        // Hashing the listed preimage separately shows that the binding is the lower-case hex
        // SHA-256 of it. If only the check above fails, the preimage is being assembled
        // differently; if this one fails, the vector contradicts itself.
        EXPECT_EQ(QString::fromLatin1(crypto::sha256(hex(c.value(u"preimage"))).toHex()), binding);
    }
    const QJsonObject vector = checkpoint_vectors().value(u"secret").toObject();
    CloudCheckpointSecret secret = secret_for(vector_checkpoint("receive"), bearer());
    // No store takes part in this test, so nothing else would set the binding before the text is
    // written.
    secret.public_checkpoint_binding = vector.value(u"binding").toString();
    EXPECT_EQ(cloud_checkpoint_secret_text(secret), vector.value(u"text").toString());
    QString error;
    const auto parsed = cloud_checkpoint_secret(vector.value(u"text").toString(), &error);
    ASSERT_TRUE(parsed) << error.toStdString();
    // Parsing and writing again must give back the same characters, which covers field order and
    // formatting as well as values.
    EXPECT_EQ(cloud_checkpoint_secret_text(*parsed), vector.value(u"text").toString());
}

TEST(CloudCheckpointSecretVectors, SecretTextRefusals)
{
    const QJsonObject good = QJsonDocument::fromJson(checkpoint_vectors().value(u"secret").toObject().value(u"text").toString().toUtf8()).object();
    // Replaces one field in a copy of the valid text, so each refusal built with it can be traced
    // to that field alone and no change leaks into the next case.
    const auto with = [&good](const char *key, const QJsonValue &value) {
        QJsonObject o = good;
        o.insert(QLatin1String(key), value);
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    const QString key = good.value(u"job_key").toString();
    // Length cannot tell the keys apart: 31, 32 and 33 bytes all take 44 base64 characters, ending
    // in two, one and no padding signs, so the decoded size has to be checked. The 0xfb bytes
    // encode to a repeated "-_v7" in the URL alphabet, where the standard one gives "+/v7"; a key
    // of other bytes might look the same in both. The upper-case cases show that identifiers and
    // bindings are accepted in one spelling only.
    const std::vector<std::pair<const char *, QString>> cases = {
        {"31-byte key", with("job_key", QString::fromLatin1(QByteArray(31, 'k').toBase64()))},
        {"33-byte key", with("job_key", QString::fromLatin1(QByteArray(33, 'k').toBase64()))},
        {"unpadded key", with("job_key", QString(key).remove(u'='))},
        {"url alphabet key", with("job_key", QString::fromLatin1(QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding)))},
        {"key with a line break", with("job_key", key.left(20) + u'\n' + key.mid(20))},
        {"version 4", with("version", 4)},
        {"version as a string", with("version", "5")},
        {"upper-case transfer id", with("transfer_id", good.value(u"transfer_id").toString().toUpper())},
        {"nil file id", with("file_id", "00000000-0000-0000-0000-000000000000")},
        {"empty owner", with("owner_identity", "")},
        {"upper-case binding", with("public_checkpoint_binding", good.value(u"public_checkpoint_binding").toString().toUpper())},
        {"not JSON", QStringLiteral("secret")},
        {"an array", QStringLiteral("[]")},
    };
    // Each cause gives the same message, so the name streamed into the assertion is what tells a
    // maintainer which case failed.
    for (const auto &[name, text] : cases) {
        QString error;
        EXPECT_FALSE(cloud_checkpoint_secret(text, &error)) << name;
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint secret is invalid.")) << name;
    }
}

// Publishing records what the queue would hold; a test may refuse it.
struct Queue
{
    // Set only when a publish is accepted, so after a refusal it still holds the checkpoint
    // accepted before, or nothing.
    std::optional<CloudCheckpoint> published;
    bool refuse = false;
    // Runs inside the publish call, after the store has written its journal and before the outcome
    // is known. Tests use it to look at that in-between state or to make the store fail from then
    // on.
    std::function<void()> during;

    // The returned callback keeps a pointer to this Queue and reads refuse and during when it is
    // called, not when it is made. The Queue therefore has to outlive the callback.
    CloudCheckpointStore::Publish publish()
    {
        return [this](const CloudCheckpoint &checkpoint, QString *error) {
            if (during)
                during();
            if (refuse) {
                // The caller may pass no error string, so the message is written only when there
                // is somewhere to put it.
                if (error)
                    *error = QStringLiteral("The queue refused the checkpoint.");
                return false;
            }
            published = checkpoint;
            return true;
        };
    }
};

class CloudCheckpointJournal : public ::testing::Test
{
protected:
    // Must stay declared before m_store, because members are built in declaration order and the
    // store is constructed from this object.
    InMemorySecureStore m_secure;
    CloudCheckpointStore m_store{m_secure};
    Queue m_queue;
    // The send and send_next vectors share one secret reference, and so do receive and
    // receive_created. That is why the tests can save one of a pair and read the item through the
    // other.
    const CloudCheckpoint m_send = vector_checkpoint("send");
    const CloudCheckpoint m_send_next = vector_checkpoint("send_next");
    const CloudCheckpoint m_receive = vector_checkpoint("receive");
    const CloudCheckpoint m_created = vector_checkpoint("receive_created");

    // Reads the raw journal text past the store. An empty optional means there is no item at all,
    // which differs from an item with empty text.
    std::optional<QString> item(const CloudCheckpoint &c) const { return m_secure.value(c.secret_ref); }

    // Saves without naming a published checkpoint, which is what marks a first save. It goes
    // through m_queue, so a hook or refusal already set applies here too. A failed ASSERT leaves
    // only this helper, not the calling test.
    void publish_first_send()
    {
        QString error;
        ASSERT_TRUE(m_store.save(m_send, secret_for(m_send), m_queue.publish(), &error)) << error.toStdString();
    }
};

TEST_F(CloudCheckpointJournal, StateTableOfASend)
{
    QString error;
    EXPECT_FALSE(m_store.load(m_send, m_send.owner_identity, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint context is unavailable."));

    // First save: written before publishing, so nothing is published while the journal exists.
    m_queue.during = [&] { EXPECT_EQ(item(m_send), journal_text("first save written")); };
    publish_first_send();
    EXPECT_EQ(m_queue.published->next_committed_segment, m_send.next_committed_segment);
    // An accepted publish does not touch the journal again, so the text is the same as it was
    // inside the callback.
    EXPECT_EQ(item(m_send), journal_text("first save written"));
    const auto loaded = m_store.load(m_send, m_send.owner_identity, &error);
    ASSERT_TRUE(loaded) << error.toStdString();
    EXPECT_EQ(loaded->job_key, secret_for(m_send).job_key);
    // secret_for left the binding empty, so this value can only have come from the store.
    EXPECT_EQ(loaded->public_checkpoint_binding, cloud_checkpoint_binding(m_send));

    // An identical repeat of the first save succeeds and keeps only the primary.
    EXPECT_TRUE(m_store.save(m_send, secret_for(m_send), m_queue.publish(), &error));
    // The hook from the first save is still set during this repeat, so the item is held to that
    // first text while publishing and to this vector afterwards.
    EXPECT_EQ(item(m_send), journal_text("identical save"));

    // Next save: until it is published, the published checkpoint loads the previous entry.
    m_queue.during = [&] {
        // At this point the journal holds the new entry as primary and the old one as previous. If
        // the program stopped here, the queue would still have the old checkpoint, and its secret
        // must still be found.
        EXPECT_EQ(item(m_send), journal_text("next save written"));
        QString inner;
        const auto still = m_store.load(m_send, m_send.owner_identity, &inner);
        ASSERT_TRUE(still) << inner.toStdString();
        EXPECT_EQ(still->public_checkpoint_binding, cloud_checkpoint_binding(m_send));
    };
    // The last argument names the checkpoint the queue has now. Its binding selects the entry that
    // is carried over as previous.
    EXPECT_TRUE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &m_send));
    // The older entry outlives a successful publish; it is only dropped by a later save, as shown
    // below.
    EXPECT_EQ(item(m_send), journal_text("next save written"));
    const auto next = m_store.load(m_send_next, m_send.owner_identity, &error);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->public_checkpoint_binding, cloud_checkpoint_binding(m_send_next));

    // A save of the checkpoint already published drops the previous entry.
    m_queue.during = nullptr;
    EXPECT_TRUE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &m_send_next));
    // Naming the same checkpoint as new and as published means the queue no longer needs an older
    // one, so one entry is enough.
    EXPECT_FALSE(QJsonDocument::fromJson(item(m_send)->toUtf8()).object().contains(u"previous"));
    EXPECT_TRUE(m_store.load(m_send_next, m_send.owner_identity, &error));
}

TEST_F(CloudCheckpointJournal, RefusedPublishIsUndone)
{
    publish_first_send();
    // Kept as raw text, because the undo must restore the former journal exactly and not just
    // something that loads.
    const QString before = *item(m_send);
    m_queue.refuse = true;
    QString error;
    EXPECT_FALSE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &m_send));
    // The queue's own message reaches the caller unchanged when the undo works; a failed undo
    // replaces it with another one.
    EXPECT_EQ(error, QStringLiteral("The queue refused the checkpoint."));
    EXPECT_EQ(item(m_send), before);
    EXPECT_TRUE(m_store.load(m_send, m_send.owner_identity, &error));

    // A refused first save leaves no item behind.
    InMemorySecureStore empty;
    // A separate, empty store is needed because m_store already has a journal for m_send. The
    // queue is still set to refuse.
    CloudCheckpointStore store(empty);
    EXPECT_FALSE(store.save(m_send, secret_for(m_send), m_queue.publish(), &error));
    EXPECT_FALSE(empty.value(m_send.secret_ref));
}

TEST_F(CloudCheckpointJournal, FailedUndoPausesAndKeepsBothEntries)
{
    publish_first_send();
    m_queue.refuse = true;
    // The failure is armed inside the callback, when the journal has already been written. The
    // next write is the undo that follows the refusal, so that is the one that fails.
    m_queue.during = [&] { m_secure.fail(InMemorySecureStore::Operation::write, QStringLiteral("locked")); };
    QString error;
    EXPECT_FALSE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &m_send));
    // The message about the pause takes the place of the queue's refusal, since the journal now
    // differs from what it was before the save.
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint recovery is paused."));
    EXPECT_EQ(item(m_send), journal_text("next save written"));
    // The still published checkpoint keeps loading, and the same save can be repeated.
    EXPECT_TRUE(m_store.load(m_send, m_send.owner_identity, &error));
    // Clears both the refusal and the hook. Assigning in place keeps the object's address, which
    // publish() hands to its callbacks.
    m_queue = Queue{};
    EXPECT_TRUE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &m_send));
}

TEST_F(CloudCheckpointJournal, StoreFailuresAndRefusals)
{
    QString error;
    // A save reads the existing journal before anything else, so an unreadable store has to stop
    // it instead of being taken for an empty one.
    m_secure.fail(InMemorySecureStore::Operation::read, QStringLiteral("bus down"));
    EXPECT_FALSE(m_store.save(m_send, secret_for(m_send), m_queue.publish(), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint context could not be read safely."));

    bool called = false;
    m_queue.during = [&] { called = true; };
    m_secure.fail(InMemorySecureStore::Operation::write, QStringLiteral("bus down"));
    EXPECT_FALSE(m_store.save(m_send, secret_for(m_send), m_queue.publish(), &error));
    EXPECT_EQ(error, QStringLiteral("Could not store cloud checkpoint context."));
    // Publishing after a failed write would leave the queue with a checkpoint whose secret is
    // stored nowhere.
    EXPECT_FALSE(called);
    m_queue.during = nullptr;

    // The store is still empty, so a published checkpoint named here has no journal behind it.
    // This has to come before publish_first_send, which also shows that the injected write failure
    // was used up by one write.
    EXPECT_FALSE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &m_send));
    EXPECT_EQ(error, QStringLiteral("Cloud published checkpoint is invalid."));

    publish_first_send();
    // The reverse case: a journal exists but no published checkpoint is named. Only an identical
    // repeat of the first save may do that, and m_send_next has another binding.
    EXPECT_FALSE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud initial checkpoint conflicts with protected state."));

    // Link, bearer and job key must stay the same over all saves of one transfer. Each round
    // starts from a new secret_for result, so exactly one of them differs at a time.
    for (const auto &change : std::vector<std::function<void(CloudCheckpointSecret &)>>{
             [](auto &s) { s.link = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"); },
             [](auto &s) { s.receiving_session_bearer = QStringLiteral("other"); },
             [](auto &s) { s.job_key = QByteArray(32, 'o'); }}) {
        CloudCheckpointSecret changed = secret_for(m_send_next);
        change(changed);
        EXPECT_FALSE(m_store.save(m_send_next, changed, m_queue.publish(), &error, &m_send));
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint credentials changed."));
    }
    // The cursor is part of what the binding covers. Changing it is enough to give a checkpoint
    // that no journal entry belongs to.
    CloudCheckpoint unknown = m_send;
    unknown.server_availability_cursor = 2;
    EXPECT_FALSE(m_store.save(m_send_next, secret_for(m_send_next), m_queue.publish(), &error, &unknown));
    EXPECT_EQ(error, QStringLiteral("Cloud published checkpoint binding is unavailable."));

    // The secret repeats the identifiers of its checkpoint, and a difference in one of them is
    // refused before the queue is asked. An empty callback, tried next, gives the same message.
    CloudCheckpointSecret mismatched = secret_for(m_send);
    mismatched.file_id = m_receive.file_id;
    EXPECT_FALSE(m_store.save(m_send, mismatched, m_queue.publish(), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint binding is invalid."));
    EXPECT_FALSE(m_store.save(m_send, secret_for(m_send), {}, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint binding is invalid."));

    EXPECT_FALSE(m_store.load(m_send, QStringLiteral("someone else"), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint owner is invalid."));
    // m_send_next was refused in each attempt above, so no entry carries its binding. The right
    // owner alone does not make a load succeed.
    EXPECT_FALSE(m_store.load(m_send_next, m_send.owner_identity, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint context does not match."));
}

TEST_F(CloudCheckpointJournal, InvalidAndAmbiguousJournals)
{
    publish_first_send();
    const QJsonObject journal = QJsonDocument::fromJson(item(m_send)->toUtf8()).object();
    // Puts a hand-made journal straight into the secure store, since a save would never write
    // these forms.
    const auto stored = [&](const QJsonObject &o) {
        m_secure.put(m_send.secret_ref, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    };
    QString error;
    QJsonObject ambiguous = journal;
    // Both entries now have the same binding, so a lookup could not tell which one is meant. This
    // gets a message of its own, unlike the malformed journals below.
    ambiguous.insert(QStringLiteral("previous"), journal.value(u"primary"));
    stored(ambiguous);
    EXPECT_FALSE(m_store.load(m_send, m_send.owner_identity, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint journal binding is ambiguous."));

    QJsonObject other_material = journal;
    QJsonObject previous = journal.value(u"primary").toObject();
    // The binding is also duplicated here, but the differing job key is reported first: two
    // entries of one journal must share their key, so the journal counts as invalid and not as
    // ambiguous.
    previous.insert(QStringLiteral("job_key"), QString::fromLatin1(QByteArray(32, 'o').toBase64()));
    other_material.insert(QStringLiteral("previous"), previous);
    QJsonObject version_two = journal;
    version_two.insert(QStringLiteral("journal_version"), 2);
    QJsonObject no_primary = journal;
    no_primary.remove(QStringLiteral("primary"));
    QJsonObject bad_primary = journal;
    QJsonObject primary = journal.value(u"primary").toObject();
    primary.insert(QStringLiteral("job_key"), QString::fromLatin1(QByteArray(31, 'k').toBase64()));
    bad_primary.insert(QStringLiteral("primary"), primary);
    // Save is tried as well as load because it reads the old journal first, and a damaged one must
    // be reported instead of being replaced.
    for (const QJsonObject &o : {other_material, version_two, no_primary, bad_primary}) {
        stored(o);
        EXPECT_FALSE(m_store.load(m_send, m_send.owner_identity, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint journal is invalid."));
        EXPECT_FALSE(m_store.save(m_send, secret_for(m_send), m_queue.publish(), &error));
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint journal is invalid."));
    }
    m_secure.put(m_send.secret_ref, QStringLiteral("not json"));
    EXPECT_FALSE(m_store.load(m_send, m_send.owner_identity, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint journal is invalid."));
}

// A journal entry bound to the checkpoint still names its own file: one that names another
// transfer, file or owner (a journal copied or rewritten under this reference) is not this
// checkpoint's secret.
TEST_F(CloudCheckpointJournal, APrimaryBoundToTheCheckpointButNamingAnotherFileIsRefused)
{
    publish_first_send();
    const QJsonObject journal = QJsonDocument::fromJson(item(m_send)->toUtf8()).object();
    // The cases below leave this binding alone. The lookup therefore still finds the entry, and
    // the refusal has to come from comparing the named fields.
    ASSERT_EQ(journal.value(u"primary").toObject().value(u"public_checkpoint_binding").toString(),
              cloud_checkpoint_binding(m_send));
    // The transfer id is taken from the receive vector only if it differs from that of the send;
    // otherwise a fixed one is used, so the value is a change either way.
    const std::pair<const char *, QString> cases[] = {
        {"transfer_id", m_receive.transfer_id != m_send.transfer_id ? m_receive.transfer_id
                                                                    : QStringLiteral("0b7e2c8a-5d41-4f3e-9a62-1c0d3e4f5a6b")},
        {"file_id", QStringLiteral("5c9d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f")},
        {"owner_identity", QStringLiteral("someone-else")},
    };
    for (const auto &[field, other] : cases) {
        SCOPED_TRACE(field);
        QJsonObject primary = journal.value(u"primary").toObject();
        // If the replacement equalled the stored value, the case would change nothing and prove
        // nothing.
        ASSERT_NE(primary.value(QLatin1String(field)).toString(), other);
        primary.insert(QLatin1String(field), other);
        QJsonObject changed = journal;
        changed.insert(QStringLiteral("primary"), primary);
        const QString text = QString::fromUtf8(QJsonDocument(changed).toJson(QJsonDocument::Compact));
        // The altered entry has to parse by itself. Otherwise the load would fail with the message
        // for an invalid journal and never reach the comparison being tested.
        ASSERT_TRUE(cloud_checkpoint_secret(QString::fromUtf8(QJsonDocument(primary).toJson(QJsonDocument::Compact)), nullptr))
            << "the changed entry must stay a well-formed secret";
        m_secure.put(m_send.secret_ref, text);
        QString error;
        EXPECT_FALSE(m_store.load(m_send, m_send.owner_identity, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint context does not match."));
    }
}

TEST_F(CloudCheckpointJournal, ReceiveDestinationsFromTheJournalAndTheCleanupRecord)
{
    QString error;
    ASSERT_TRUE(m_store.save(m_receive, secret_for(m_receive, bearer()), m_queue.publish(), &error)) << error.toStdString();
    EXPECT_EQ(item(m_receive), journal_text("receive first save"));
    // With a single entry there is no later checkpoint that names a created file, so there is
    // nothing to recover.
    EXPECT_FALSE(m_store.recover_initial_receive_destination(m_receive, m_receive.owner_identity, &error));

    // The checkpoint naming the created file is written but its publish is lost.
    m_queue.refuse = true;
    // The same trick as for the failed undo of a send: the refusal cannot be rolled back, so the
    // entry for the created file stays in the journal next to the published one.
    m_queue.during = [&] { m_secure.fail(InMemorySecureStore::Operation::write, QStringLiteral("locked")); };
    EXPECT_FALSE(m_store.save(m_created, secret_for(m_created, bearer()), m_queue.publish(), &error, &m_receive));
    EXPECT_EQ(item(m_receive), journal_text("receive destination written"));
    const auto recovered = m_store.recover_initial_receive_destination(m_receive, m_receive.owner_identity, &error);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->recipient_destination_identity, m_created.recipient_destination_identity);
    // Equal bindings show that the whole recovered checkpoint agrees with the lost one in what the
    // binding covers, not just in its destination identity.
    EXPECT_EQ(cloud_checkpoint_binding(*recovered), cloud_checkpoint_binding(m_created));
    EXPECT_FALSE(m_store.recover_initial_receive_destination(m_receive, QStringLiteral("other"), &error));

    // The clean-up destination record.
    const QJsonObject cleanup = checkpoint_vectors().value(u"cleanup_destination").toObject();
    // This record lives beside the journal under a key derived from the secret reference. Key and
    // text are both compared with the vectors because stored records must still be found later.
    ASSERT_TRUE(cloud_save_cleanup_destination(m_secure, m_receive, m_created, &error)) << error.toStdString();
    EXPECT_EQ(cloud_cleanup_checkpoint_ref(m_receive.secret_ref), cleanup.value(u"key").toString());
    EXPECT_EQ(m_secure.value(cleanup.value(u"key").toString()), cleanup.value(u"text").toString());
    const auto from_record = cloud_recover_cleanup_destination(m_secure, m_receive, m_receive.owner_identity, &error);
    ASSERT_TRUE(from_record);
    EXPECT_EQ(from_record->recipient_destination_identity, m_created.recipient_destination_identity);

    // The two checkpoints may differ in the destination identity that was just learned, but not in
    // the output path, or a later clean-up could be pointed at another file.
    CloudCheckpoint moved = m_created;
    moved.output_path = QStringLiteral("/home/user/elsewhere.pdf");
    EXPECT_FALSE(cloud_save_cleanup_destination(m_secure, m_receive, moved, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud cleanup destination changed its protected context."));
    // Overwrites the good record saved above, so the refusal that follows is caused by the content
    // and not by a missing item.
    m_secure.put(cleanup.value(u"key").toString(), QStringLiteral("{\"version\":4}"));
    EXPECT_FALSE(cloud_recover_cleanup_destination(m_secure, m_receive, m_receive.owner_identity, &error));
}

} // namespace cloud_checkpoint_secret_test
} // namespace vorlen::native
