/*
 * Exercises how a vault upload's progress, prepare token and finalize request reach its resume row
 * in SQLite, and how keys and tokens are kept in the secure store. Most fixture tests build a
 * request, call a persist function and then read the row back over a second, raw connection. A
 * request carries a lifetime and a generation, and once the lifetime is invalidated older requests
 * must write nothing. Other tests cover sealing, connections lent between threads, waiting for a
 * busy database, and bundles that put one store item behind many file keys. Sealing keys are
 * cached per process, so tests forget them to act as a new process.
 */
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/vault/vault_crypto.h"
#include "support/in_memory_secure_store.h"
#include "lib/desktop_client/secure_store/vault_upload_checkpoint_test_support.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlen::desktop {
namespace desktop_vault_upload_checkpoint_test {

// Probes from a second thread so that the answer is about exclusion between threads.
// tryLockForWrite() returns at once, so a held lock gives false instead of a hang, and a lock that
// was won is released again so the probe leaves no trace. The join comes before the read of the
// plain bool, which is why it needs no atomic.
bool writer_gets_lock_from_another_thread()
{
    bool locked = false;
    std::thread writer([&locked] {
        QReadWriteLock &lock = desktop_vault_upload_key_publication_lock();
        locked = lock.tryLockForWrite();
        if (locked)
            lock.unlock();
    });
    writer.join();
    return locked;
}

TEST(DesktopVaultUploadKeyPublicationLock, ExcludesWriterWhilePublicationHoldsIt)
{
    QReadWriteLock &lock = desktop_vault_upload_key_publication_lock();
    // Both calls must yield the same object. If each caller got a lock of its own, a writer would
    // never meet the readers it has to wait for.
    ASSERT_EQ(&lock, &desktop_vault_upload_key_publication_lock());

    lock.lockForRead();
    EXPECT_FALSE(writer_gets_lock_from_another_thread());
    // Two publishers on different threads may hold it at once.
    bool second_reader = false;
    std::thread reader([&second_reader] {
        QReadWriteLock &shared = desktop_vault_upload_key_publication_lock();
        second_reader = shared.tryLockForRead();
        if (second_reader)
            shared.unlock();
    });
    reader.join();
    EXPECT_TRUE(second_reader);
    lock.unlock();

    // The same probe now succeeds, so the earlier refusal came from the read lock held here and
    // not from a lock that can never be won for writing.
    EXPECT_TRUE(writer_gets_lock_from_another_thread());
}

TEST(DesktopVaultUploadKeyBundleRefs, BuildTrimmedReferencesThatParseBack)
{
    // Blanks around an id must not reach the reference: " b-1 " and "b-1" have to name the same
    // store item.
    EXPECT_EQ(desktop_vault_upload_key_bundle_secret_ref(QStringLiteral(" b-1 ")),
        QStringLiteral("vf_vault_upload_bundle_key:b-1"));
    // Both ids are trimmed, tabs included, before they are joined with a colon: " b-1 " and "\tt-9
    // " end as "b-1:t-9". The parser then gives back the trimmed ids, not the text first passed
    // in.
    const QString entry = desktop_vault_upload_key_bundle_entry_ref(
        QStringLiteral(" b-1 "), QStringLiteral("\tt-9 "));
    EXPECT_EQ(entry, QStringLiteral("vf_vault_upload_bundle:b-1:t-9"));
    const auto parsed = desktop_vault_upload_key_bundle_ref(entry);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bundle_id, QStringLiteral("b-1"));
    EXPECT_EQ(parsed->transfer_id, QStringLiteral("t-9"));
    // A bundle key reference is not an entry reference.
    EXPECT_FALSE(desktop_vault_upload_key_bundle_ref(
        desktop_vault_upload_key_bundle_secret_ref(QStringLiteral("b-1"))));
}

using testing::checkpoint_queue_record;
using testing::checkpoint_snapshot;
using testing::checkpoint_state;
using testing::checkpoint_upload_record;
using testing::RawConnection;
using testing::statement_runs;
using test::InMemorySecureStore;
using Field = DesktopVaultUploadCheckpointField;

// Gives each test a database file with one resume row and one queue row, an in-memory secret store
// and a lifetime. The persist functions are free functions that take everything through request(),
// so a test can alter one part of the request and leave the rest valid.
class VaultUploadCheckpointCustodyTest : public testing::StateStoreTest
{
protected:
    // The rows are saved first because a checkpoint updates an existing transfer. The raw
    // connection is opened after that, so it finds the tables in place, and it stays open for the
    // whole test beside the connections the persist calls use.
    void SetUp() override
    {
        StateStoreTest::SetUp();
        auto store = open_store();
        QString error;
        ASSERT_TRUE(store->save_vault_resume_record(checkpoint_upload_record(), &error));
        ASSERT_TRUE(store->save_transfer_queue_record(checkpoint_queue_record(), &error));
        raw_ = std::make_unique<RawConnection>(path());
        lifetime_ = std::make_shared<DesktopVaultCheckpointLifetime>();
        // Each test is a process of its own: the profile's sealing key comes from its store.
        forget_desktop_vault_transfer_seal_keys();
    }

    // The token the row holds now, as a resume reads it.
    std::optional<QString> stored_token()
    {
        // Only the token column is taken from the database; the other fields are the fixture's.
        // The transfer id among them matters, since a sealed token opens only with the binding
        // made from that id. The result is empty when the token cannot be read, so a comparison
        // with the expected text then fails.
        DesktopVaultResumeRecord record = checkpoint_upload_record();
        record.upload_prepare_token_ref
            = raw_->scalar(QStringLiteral("select upload_prepare_token_ref from vault_resume_transfers"));
        QString error;
        return read_desktop_vault_upload_prepare_token(secrets_, request().secure_store_service, record, &error);
    }

    // Takes the lifetime's generation at the moment of the call. A request built before
    // invalidate() therefore stays stale, while one built afterwards is current again. The resume
    // record is the fixture's starting record each time, without what earlier checkpoints stored,
    // so a test that continues from one has to adopt its receipt.
    DesktopVaultUploadCheckpointRequest request() const
    {
        DesktopVaultUploadCheckpointRequest request;
        request.database_path = path();
        request.secure_store_service = QStringLiteral("vorlenfile-test");
        request.secure_store_timeout_ms = 1000;
        request.resume_record = checkpoint_upload_record();
        request.queue_record = checkpoint_queue_record();
        request.lifetime = lifetime_;
        request.generation = lifetime_->generation();
        return request;
    }

    // A connection of the test's own, used to look at the stored rows independently of the code
    // under test and, in the busy test, to hold the write lock against it.
    std::unique_ptr<RawConnection> raw_;
    // Shared with each request that request() builds, so one invalidate() here expires those
    // already handed out.
    std::shared_ptr<DesktopVaultCheckpointLifetime> lifetime_;
    InMemorySecureStore secrets_;
};

// One Secret Service item per file cost more than the upload itself: the token is sealed into
// its own row, and the profile's one key is the only item written.
TEST_F(VaultUploadCheckpointCustodyTest, TokenIsSealedIntoItsRowAndRotatedWithoutAnItemPerFile)
{
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    ASSERT_TRUE(persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
        Field::UploadPrepareToken, QStringLiteral("token-one"), &receipt, &error, &secrets_))
        << error.toStdString();
    // Despite its name the column now holds the sealed token itself, not the name of a store item.
    // It must be recognisable as sealed and must not show the plain text.
    const QString first = receipt.upload_prepare_token_ref;
    EXPECT_TRUE(desktop_is_sealed_transfer_secret(first)) << first.toStdString();
    EXPECT_FALSE(first.contains(QStringLiteral("token-one")));
    // The profile's sealing key is the one item, written when the first token is sealed. Later
    // tokens reuse it, which is why the write count below is still 1 after the second.
    EXPECT_EQ(secrets_.keys(), QStringList { desktop_vault_transfer_seal_key_ref() });
    EXPECT_EQ(secrets_.calls(InMemorySecureStore::Operation::write), 1);
    EXPECT_EQ(stored_token(), QStringLiteral("token-one"));
    EXPECT_EQ(raw_->scalar(QStringLiteral("select count(*) from secure_store_cleanup")), QStringLiteral("0"));

    DesktopVaultUploadCheckpointRequest second = request();
    // request() starts from the record as it was before the first token. Adopting the receipt
    // gives the second request the column values the row holds now, as a running upload would have
    // them.
    adopt_desktop_vault_upload_checkpoint(second.resume_record, receipt);
    ASSERT_TRUE(persist_desktop_vault_upload_checkpoint(second, checkpoint_snapshot(),
        Field::UploadPrepareToken, QStringLiteral("token-two"), &receipt, &error, &secrets_))
        << error.toStdString();
    // The new sealed text has to differ from the first, and the row must open to the new token, so
    // the update replaced the value instead of keeping the old one.
    EXPECT_NE(receipt.upload_prepare_token_ref, first);
    EXPECT_EQ(stored_token(), QStringLiteral("token-two"));
    // Nothing to clean up and no second item: the old value went with the row's update.
    EXPECT_EQ(secrets_.calls(InMemorySecureStore::Operation::write), 1);
    EXPECT_EQ(raw_->scalar(QStringLiteral("select count(*) from secure_store_cleanup")), QStringLiteral("0"));
}

TEST_F(VaultUploadCheckpointCustodyTest, AKeyThatCannotBeKeptSealsNothingAndChangesNothing)
{
    // Taken before the fault is set, so the comparison at the end covers the whole checkpoint
    // state and not just the columns read by name.
    const QString before = checkpoint_state(*raw_);
    secrets_.fail(InMemorySecureStore::Operation::write, QStringLiteral("Keyring is locked."));
    QString error;
    EXPECT_FALSE(persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
        Field::UploadPrepareToken, QStringLiteral("token"), nullptr, &error, &secrets_));
    EXPECT_EQ(error, QStringLiteral("Keyring is locked."));
    // The raw helper joins columns with "|" and shows SQL null as "<null>". So "<null>|0" means no
    // token was stored and the row is still unprepared. A row marked prepared without a token
    // would promise a resume that cannot work.
    EXPECT_EQ(raw_->rows(QStringLiteral("select upload_prepare_token_ref, prepared from "
                                        "vault_resume_transfers")),
        QStringList { QStringLiteral("<null>|0") });
    EXPECT_TRUE(secrets_.keys().isEmpty());
    EXPECT_EQ(checkpoint_state(*raw_), before);
}

// A row written before tokens were sealed names a Secret Service item: written that way here,
// step for step, it still resumes, and its item still goes with the row.
TEST_F(VaultUploadCheckpointCustodyTest, ARowOfTheItemReferenceFormStillResumes)
{
    auto store = open_store();
    const QString reference = QStringLiteral("vf_vault_upload_token:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString error;
    // The clean-up entry goes in before the item exists. Should the process stop between writing
    // the item and saving the row, the entry still names the item, so it can be found and removed.
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({ reference }, QStringLiteral("vault-token-publication"), &error, true))
        << error.toStdString();
    ASSERT_TRUE(secrets_.write_text(reference, QStringLiteral("token-of-old"), &error));
    DesktopVaultUploadCheckpointReceipt receipt;
    // The commit guard passed here runs the commit directly, with no lifetime around it. The
    // store's own function is called because persist_desktop_vault_upload_checkpoint() would seal
    // the token and not store the item reference this test needs.
    ASSERT_TRUE(store->save_vault_upload_checkpoint(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), Field::UploadPrepareToken, reference,
        [](const std::function<bool()> &commit) { return commit(); }, &receipt, &error))
        << error.toStdString();
    EXPECT_EQ(stored_token(), QStringLiteral("token-of-old"));
    EXPECT_EQ(secrets_.calls(InMemorySecureStore::Operation::write), 1) << "no sealing key was needed";

    // Sealing the next token retires the old item through the clean-up queue, as before.
    DesktopVaultUploadCheckpointRequest next = request();
    // The row's old reference has to be in the record, so that the next checkpoint knows which
    // item it replaces.
    adopt_desktop_vault_upload_checkpoint(next.resume_record, receipt);
    ASSERT_TRUE(persist_desktop_vault_upload_checkpoint(next, checkpoint_snapshot(),
        Field::UploadPrepareToken, QStringLiteral("token-new"), &receipt, &error, &secrets_))
        << error.toStdString();
    EXPECT_EQ(stored_token(), QStringLiteral("token-new"));
    // One row with the rotation reason is left. The entry made at publication no longer stands, so
    // the item is listed for clean-up because it was replaced, not because its publication was
    // left half done.
    EXPECT_EQ(raw_->rows(QStringLiteral("select secret_ref, reason from secure_store_cleanup")),
        QStringList { reference + QStringLiteral("|vault-token-rotation") });
}

// Bound to its row: a sealed value copied into another row, changed, or opened under another
// profile's key does not open; another process of the same profile opens it.
TEST(DesktopVaultTransferSealing, ASealedValueOpensOnlyInItsOwnRowUnderItsProfilesKey)
{
    // The key cache outlives a test, so it is emptied at the start and at the end. Otherwise a key
    // made with another test's store could be used here and this store would never be asked.
    forget_desktop_vault_transfer_seal_keys();
    test::InMemorySecureStore store;
    QString error;
    const auto key = desktop_vault_transfer_seal_key(store, QStringLiteral("profile-a"), &error);
    ASSERT_TRUE(key) << error.toStdString();
    // The binding is made from the transfer id and has to be given again to open the value. That
    // ties the sealed text to one row even though all rows of the profile share a key.
    const QString row = desktop_vault_upload_prepare_token_binding(QStringLiteral("transfer-1"));
    const QString sealed = seal_desktop_vault_transfer_secret(*key, row, QStringLiteral("secret-token"));
    ASSERT_TRUE(desktop_is_sealed_transfer_secret(sealed));
    QString changed = sealed;
    // Swaps one character near the end for another letter: "A" becomes "B", and anything else
    // becomes "A". The text is thus sure to differ while its length and prefix stay the same, so
    // only the check of the contents can refuse it.
    changed[changed.size() - 2] = changed.at(changed.size() - 2) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    vorlen::vault::Key32 other = *key;
    // Flips the lowest bit of the first byte, so the second key differs from the real one by a
    // single bit and can never equal it.
    other[0] ^= 1;
    // Each failing case departs from the good one in a single respect. The cut text keeps the
    // prefix and 20 more characters, so it still looks sealed but lacks the rest. The item
    // reference has no sealed prefix at all and must be refused, not opened by accident.
    const struct
    {
        const char *name;
        vorlen::vault::Key32 key;
        QString binding;
        QString text;
        bool opens;
    } cases[] = {
        { "its own row", *key, row, sealed, true },
        { "another row", *key, desktop_vault_upload_prepare_token_binding(QStringLiteral("transfer-2")), sealed, false },
        { "a changed byte", *key, row, changed, false },
        { "another key", other, row, sealed, false },
        { "cut short", *key, row, sealed.left(desktop_sealed_transfer_secret_prefix().size() + 20), false },
        { "an item reference", *key, row, QStringLiteral("vf_vault_upload_token:x"), false },
    };
    for (const auto &c : cases) {
        const auto opened = open_desktop_vault_transfer_secret(c.key, c.binding, c.text);
        if (c.opens) {
            // Asserted rather than expected, because the next line dereferences the result.
            ASSERT_TRUE(opened) << c.name;
            EXPECT_EQ(*opened, QStringLiteral("secret-token")) << c.name;
        } else {
            EXPECT_FALSE(opened) << c.name;
        }
    }
    // The next process reads the same key from the store instead of making one.
    forget_desktop_vault_transfer_seal_keys();
    // With the cache emptied the key can only come from the store. It must equal the first one,
    // and the write count stays at 1, so it was read and not made anew.
    const auto again = desktop_vault_transfer_seal_key(store, QStringLiteral("profile-a"), &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    EXPECT_EQ(store.calls(test::InMemorySecureStore::Operation::write), 1);
    // A damaged stored key is reported, never silently replaced.
    forget_desktop_vault_transfer_seal_keys();
    // The cache was emptied just above; with the good key still cached, the damaged text would
    // never be looked at. A replacement key would look like success here but leave each value
    // sealed before it closed for good.
    ASSERT_TRUE(store.write_text(desktop_vault_transfer_seal_key_ref(), QStringLiteral("short"), &error));
    EXPECT_FALSE(desktop_vault_transfer_seal_key(store, QStringLiteral("profile-a"), &error));
    EXPECT_FALSE(error.isEmpty());
    forget_desktop_vault_transfer_seal_keys();
}

// A keyring that fails a read has not said the key is absent: a new key written then would
// leave every row sealed under the old one unopenable.
TEST(DesktopVaultTransferSealing, AReadErrorIsNeverTakenForAMissingKey)
{
    forget_desktop_vault_transfer_seal_keys();
    test::InMemorySecureStore store;
    QString error;
    const auto key = desktop_vault_transfer_seal_key(store, QStringLiteral("profile-a"), &error);
    ASSERT_TRUE(key) << error.toStdString();
    const QString row = desktop_vault_upload_prepare_token_binding(QStringLiteral("transfer-1"));
    const QString sealed = seal_desktop_vault_transfer_secret(*key, row, QStringLiteral("secret-token"));
    // Keeps the exact stored text, so the check after the refused read can tell an untouched item
    // from one rewritten with another key.
    const std::optional<QString> stored = store.value(desktop_vault_transfer_seal_key_ref());
    ASSERT_TRUE(stored);

    // The next process meets a keyring that refuses the read.
    forget_desktop_vault_transfer_seal_keys();
    store.fail(test::InMemorySecureStore::Operation::read, QStringLiteral("Keyring is locked."));
    // Cleared so that the message compared below can only come from this call.
    error.clear();
    EXPECT_FALSE(desktop_vault_transfer_seal_key(store, QStringLiteral("profile-a"), &error));
    EXPECT_EQ(error, QStringLiteral("Keyring is locked."));
    // The single write is the one that stored the key at the start of the test. A second would
    // mean the refused read had been taken for an absent key.
    EXPECT_EQ(store.calls(test::InMemorySecureStore::Operation::write), 1) << "a new key replaced the old";
    EXPECT_EQ(store.value(desktop_vault_transfer_seal_key_ref()), stored);
    // This lookup is given no store, so it can answer only from what the process already knows.
    // The refused read must leave nothing there, or later calls would use a key that was never
    // confirmed.
    EXPECT_FALSE(desktop_vault_transfer_seal_key_if_known(QStringLiteral("profile-a")));

    // Once the keyring answers, the old key comes back and the row still opens.
    const auto again = desktop_vault_transfer_seal_key(store, QStringLiteral("profile-a"), &error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(*again, *key);
    // Opening the value sealed at the start is the proof that matters: the key is not just well
    // formed, it is the one the existing rows depend on.
    EXPECT_EQ(open_desktop_vault_transfer_secret(*again, row, sealed), QStringLiteral("secret-token"));
    forget_desktop_vault_transfer_seal_keys();
}

// The column is outside input: only a sealed value of this row or a name of the old form is
// read. Any other text, the sealing key's own name included, is a lost session and reads
// nothing; so is a key or an item that is gone, while a keyring that fails may answer later.
TEST(DesktopVaultTransferSealing, AResumeRowsTokenIsReadOnlyFromWhatTheRowMayHold)
{
    forget_desktop_vault_transfer_seal_keys();
    test::InMemorySecureStore store;
    const QString service = QStringLiteral("profile-a");
    QString error;
    const auto key = desktop_vault_transfer_seal_key(store, service, &error);
    ASSERT_TRUE(key) << error.toStdString();
    DesktopVaultResumeRecord row;
    row.transfer_id = QStringLiteral("transfer-1");
    const QString sealed = seal_desktop_vault_transfer_secret(
        *key, desktop_vault_upload_prepare_token_binding(row.transfer_id), QStringLiteral("sealed-token"));
    // Two old name forms are accepted, one ending in a UUID and one in the transfer id. Both are
    // names of store items, unlike the sealed text, which carries the token within itself.
    const QString old_ref = QStringLiteral("vf_vault_upload_token:0b7c3e52-5d2a-4a53-9b43-0f1f3f6a9e11");
    const QString old_intake_ref = QStringLiteral("vf_vault_public_upload_token:transfer-1");
    store.put(old_ref, QStringLiteral("item-token"));
    store.put(old_intake_ref, QStringLiteral("intake-token"));
    // A real item under a name the row has no right to use. Since it exists and is readable, only
    // the check of the name keeps its text from being returned as an upload token.
    store.put(QStringLiteral("vf_sid:ABC"), QStringLiteral("a-session-cookie"));
    // The state of the keyring in a case: it works as usual, it works but has lost the sealing
    // key, or it refuses a read. The last two differ in that a lost key is final, while a refused
    // read may succeed later.
    enum class Store { answers, key_gone, read_fails };
    // Token and lost flag together give three outcomes. A token with lost false is a normal
    // resume; no token with lost true means the session cannot be resumed; no token with lost
    // false means the keyring failed and the row should be kept for another try.
    const struct
    {
        const char *name;
        QString column;
        Store keyring;
        std::optional<QString> token;
        bool lost;
    } cases[] = {
        {"sealed in this row", sealed, Store::answers, QStringLiteral("sealed-token"), false},
        {"an item of the old form", old_ref, Store::answers, QStringLiteral("item-token"), false},
        {"an intake item of the old form", old_intake_ref, Store::answers, QStringLiteral("intake-token"), false},
        {"the sealing key's own name", desktop_vault_transfer_seal_key_ref(), Store::answers, std::nullopt, true},
        {"another program's item", QStringLiteral("vf_sid:ABC"), Store::answers, std::nullopt, true},
        {"the old prefix alone", QStringLiteral("vf_vault_upload_token:"), Store::answers, std::nullopt, true},
        {"the old prefix after a blank", QStringLiteral(" ") + old_ref, Store::answers, std::nullopt, true},
        {"an old-form item that is gone", QStringLiteral("vf_vault_upload_token:gone"), Store::answers,
            std::nullopt, true},
        {"a sealed value of another row", seal_desktop_vault_transfer_secret(*key,
             desktop_vault_upload_prepare_token_binding(QStringLiteral("transfer-2")), QStringLiteral("x")),
            Store::answers, std::nullopt, true},
        {"sealed, the key item gone", sealed, Store::key_gone, std::nullopt, true},
        {"sealed, the keyring refuses the read", sealed, Store::read_fails, std::nullopt, false},
        {"an old-form item, the keyring refuses the read", old_ref, Store::read_fails, std::nullopt, false},
    };
    // Copied before the loop because one case removes the key. Each pass puts this same text back,
    // so the value sealed above can be opened again in later cases.
    const QString key_text = *store.value(desktop_vault_transfer_seal_key_ref());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the key cached by an earlier pass would open the sealed value, and the
        // removed key and the refused read would go unnoticed.
        forget_desktop_vault_transfer_seal_keys();
        store.clear_faults();
        store.put(desktop_vault_transfer_seal_key_ref(), key_text);
        if (c.keyring == Store::key_gone) {
            ASSERT_TRUE(store.remove(desktop_vault_transfer_seal_key_ref(), nullptr));
        }
        // Set last, after the key item has been put in place, so that the fault is met by the read
        // under test and not by the preparation.
        if (c.keyring == Store::read_fails)
            store.fail(test::InMemorySecureStore::Operation::read, QStringLiteral("Keyring is locked."));
        const int writes = store.calls(test::InMemorySecureStore::Operation::write);
        row.upload_prepare_token_ref = c.column;
        // Starts as the opposite of what is expected, so the check passes only if the call really
        // sets the flag, in the success case too.
        bool lost = !c.lost;
        error.clear();
        EXPECT_EQ(read_desktop_vault_upload_prepare_token(store, service, row, &error, &lost), c.token);
        EXPECT_EQ(lost, c.lost);
        if (c.lost) {
            EXPECT_EQ(error, desktop_vault_upload_session_lost_text());
        }
        if (c.keyring == Store::read_fails) {
            EXPECT_EQ(error, QStringLiteral("Keyring is locked."));
        }
        // Reading must not create a key, even when the key item is gone: a new one could not open
        // the sealed value, and would stand in the store as though it belonged to it.
        EXPECT_EQ(store.calls(test::InMemorySecureStore::Operation::write), writes) << "a key was made to read";
    }
    forget_desktop_vault_transfer_seal_keys();
}

TEST_F(VaultUploadCheckpointCustodyTest, InvalidatedRequestsWriteNothing)
{
    // Built before the invalidation, so it holds the earlier generation. The order of these two
    // lines is what makes it stale.
    const DesktopVaultUploadCheckpointRequest stale = request();
    lifetime_->invalidate();
    const QString before = checkpoint_state(*raw_);
    vault::VaultTransferSnapshot progress = checkpoint_snapshot();
    progress.bytes_done = 10;

    struct Case
    {
        const char *name;
        // Wraps the three persist calls in one signature, so the same two refusals can be tried on
        // each. The token and finalize calls share a message; progress has its own.
        std::function<bool(const DesktopVaultUploadCheckpointRequest &, QString *)> run;
        const char *message;
    };
    const char *checkpoint_expired = "Vault upload checkpoint authorization expired.";
    const Case cases[] = {
        { "token",
            [&](const auto &r, QString *e) {
                return persist_desktop_vault_upload_checkpoint(r, checkpoint_snapshot(),
                    Field::UploadPrepareToken, QStringLiteral("token"), nullptr, e, &secrets_);
            },
            checkpoint_expired },
        { "finalize request",
            [&](const auto &r, QString *e) {
                return persist_desktop_vault_upload_checkpoint(r, checkpoint_snapshot(),
                    Field::FinalizeUploadRequest, QStringLiteral("{}"), nullptr, e, &secrets_);
            },
            checkpoint_expired },
        { "progress",
            [&](const auto &r, QString *e) {
                return persist_desktop_vault_upload_progress(r, progress, nullptr, e);
            },
            "Vault progress checkpoint authorization expired." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(c.run(stale, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        // This request has the current generation and fails only for want of a lifetime. A missing
        // lifetime therefore counts as expired and not as permission to write.
        DesktopVaultUploadCheckpointRequest without_lifetime = request();
        without_lifetime.lifetime.reset();
        EXPECT_FALSE(c.run(without_lifetime, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        EXPECT_EQ(checkpoint_state(*raw_), before);
        // The token case must be refused before sealing starts, or the sealing key would already
        // have been written to the store for a request that then fails.
        EXPECT_TRUE(secrets_.keys().isEmpty());
    }
    // A request issued after the invalidation lands.
    QString error;
    EXPECT_TRUE(persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
        Field::FinalizeUploadRequest, QStringLiteral("{}"), nullptr, &error, &secrets_))
        << error.toStdString();
    // A finalize request of blanks is refused although its authorization is current, and it is
    // reported with the same text as an expired one.
    EXPECT_FALSE(persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
        Field::FinalizeUploadRequest, QStringLiteral("  "), nullptr, &error, &secrets_));
    EXPECT_EQ(error, QString::fromLatin1(checkpoint_expired));
}

TEST_F(VaultUploadCheckpointCustodyTest, InvalidateWaitsForTheCommitInProgress)
{
    // A fresh lifetime of the test's own, whose generation starts at 0; the literal 0 passed below
    // is that first generation.
    DesktopVaultCheckpointLifetime lifetime;
    std::atomic<bool> committed { false };
    std::atomic<bool> invalidator_started { false };
    bool committed_when_invalidate_returned = false;
    // Declared outside the callback so that it can be joined after run_if_current() has returned.
    // A join inside would never end, because invalidate() waits for this very callback.
    std::thread invalidator;
    EXPECT_TRUE(lifetime.run_if_current(0, [&] {
        invalidator = std::thread([&] {
            invalidator_started = true;
            lifetime.invalidate();
            committed_when_invalidate_returned = committed.load();
        });
        // Waits until the other thread is running, so that its invalidate() competes with the
        // callback. The flag is set just before that call, so the thread may not have entered it
        // yet; the expected result is the same either way.
        while (!invalidator_started.load())
            std::this_thread::yield();
        committed = true;
        return true;
    }));
    invalidator.join();
    EXPECT_TRUE(committed_when_invalidate_returned);
    EXPECT_EQ(lifetime.generation(), 1u);
    bool ran = false;
    // Generation 0 is past after one invalidation. The callback must not even be called, which ran
    // shows apart from the returned false.
    EXPECT_FALSE(lifetime.run_if_current(0, [&] { return ran = true; }));
    EXPECT_FALSE(ran);
}

// A lane's finalize checkpoint arriving while the runtime's completion group holds the write
// lock is written by that group, as a savepoint inside it, and made durable by its one commit.
TEST_F(VaultUploadCheckpointCustodyTest, ALaneCheckpointJoinsTheWriteGroupThatHoldsTheLock)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t queued = 0;
    std::atomic_int commits { 0 };
    // The hooks are global and their lambdas refer to locals of this test, so they have to go on
    // each way out, including a failed ASSERT. The guard is declared after the locals they use and
    // is therefore destroyed before them.
    struct Restore
    {
        ~Restore()
        {
            state_store::set_grouped_write_queued_hook_for_testing({});
            state_store::set_write_commit_hook_for_testing({});
        }
    } restore;
    state_store::set_grouped_write_queued_hook_for_testing([&](std::size_t count) {
        {
            // The hook can run on the lane's thread while the test waits below, so the count is
            // written under the mutex that the waiting side holds when it checks its condition.
            const std::lock_guard lock(mutex);
            queued = count;
        }
        changed.notify_all();
    });
    state_store::set_write_commit_hook_for_testing([&](const QString &) { ++commits; });
    auto runtime = open_store();
    // From here the runtime's group owns the write lock, so the lane started below cannot commit
    // by itself and has to queue its checkpoint with the group.
    ASSERT_TRUE(runtime->begin_write_group());
    ASSERT_TRUE(runtime->set_setting(QStringLiteral("runtime-row"), QStringLiteral("1")));
    bool saved = false;
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    // The checkpoint call does not finish until the group has committed. It therefore needs its
    // own thread; called here, it would keep this thread from ever reaching the commit it waits
    // for.
    std::thread lane([&] {
        saved = persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
            Field::FinalizeUploadRequest, QStringLiteral("{\"final\":1}"), &receipt, &error, &secrets_);
    });
    bool joined = false;
    {
        std::unique_lock lock(mutex);
        // Bounded so a lane that never queues fails rather than hangs.
        joined = changed.wait_for(lock, std::chrono::seconds(20), [&] { return queued >= 1; });
    }
    QString commit_error;
    // Commits whether or not the lane was seen to queue, and the wait's result is checked only
    // after the join. An early return with the lane still running would destroy a joinable
    // std::thread, which ends the process.
    EXPECT_TRUE(runtime->commit_write_group(&commit_error)) << commit_error.toStdString();
    lane.join();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(saved) << error.toStdString();
    // One commit for two writers: the setting written by the runtime and the finalize request
    // written for the lane became durable together. Two would mean the lane had gone its own way.
    EXPECT_EQ(commits.load(), 1);
    EXPECT_EQ(receipt.finalize_upload_request_json, QStringLiteral("{\"final\":1}"));
    EXPECT_EQ(raw_->scalar(QStringLiteral("select finalize_upload_request_json from vault_resume_transfers")),
        QStringLiteral("{\"final\":1}"));
    EXPECT_EQ(raw_->scalar(QStringLiteral("select value from settings where key = 'runtime-row'")),
        QStringLiteral("1"));
}

// A lane's checkpoint joins a group whose commit comes after the lifetime let it through: the
// invalidation (a quit, a sign-out) must still wait until that commit has ended, and only for
// commits it let through.
TEST_F(VaultUploadCheckpointCustodyTest, InvalidateWaitsForAGroupedCommitToLand)
{
    DesktopVaultCheckpointLifetime lifetime;
    // A callback that returns false lets nothing through, so it leaves nothing to wait for. The
    // next call returns true and leaves one commit outstanding. The single landed() further down
    // must therefore be enough; if the refused call counted as well, the invalidating thread would
    // never return.
    EXPECT_FALSE(lifetime.run_if_current_until_landed(0, [] { return false; }));
    EXPECT_TRUE(lifetime.run_if_current_until_landed(0, [] { return true; }));
    std::atomic<bool> landed { false };
    std::atomic<bool> invalidator_started { false };
    bool landed_when_invalidate_returned = false;
    std::thread invalidator([&] {
        invalidator_started = true;
        lifetime.invalidate();
        landed_when_invalidate_returned = landed.load();
    });
    while (!invalidator_started.load())
        std::this_thread::yield();
    // Set before landed() is called, since that call may release the other thread at once. In the
    // reverse order invalidate() could return and read false although it had waited correctly.
    landed = true;
    lifetime.landed();
    invalidator.join();
    EXPECT_TRUE(landed_when_invalidate_returned);
    // The callback would agree, but generation 0 has expired by now, so the call is refused
    // without leaving a commit to wait for.
    EXPECT_FALSE(lifetime.run_if_current_until_landed(0, [] { return true; }));
}

// Another writer (a pass's queue save, the other lanes' commits) can keep the write lock past
// one busy timeout. The two checkpoints an upload cannot do without wait it out a few times;
// progress, saved again by the next block, does not.
TEST_F(VaultUploadCheckpointCustodyTest, ACheckpointOutlastsAWriterHoldingTheDatabase)
{
    // SQLite waits this long on each try before it reports the database busy. A few milliseconds
    // keep the cases with several tries short.
    state_store::set_busy_timeout_ms_for_testing(20);
    // The timeout and the hook are both global. The hook also refers to variables of one loop
    // pass, so it must not stay installed once the test has ended, however it ends.
    struct Restore
    {
        ~Restore()
        {
            state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
            state_store::set_vault_checkpoint_busy_hook_for_testing({});
        }
    } restore;
    constexpr int kAll = state_store::kCheckpointBeginAttempts;
    enum class Kind { finalize, token, progress };
    // busy_begins says after which failed begin the holder lets go, counted from 1. Were kAll 3, a
    // value of 2 would mean two busy begins and a third that succeeds, so waits is 2 and the save
    // holds. A value of 3 means no begin ever succeeds, and all three are counted.
    struct Case
    {
        const char *name;
        Kind kind;
        int busy_begins; // begins that find the lock held before the holder lets go
        bool saved;
        int waits; // begins that found the database busy
    };
    const Case cases[] = {
        { "finalize, held for one wait", Kind::finalize, 1, true, 1 },
        { "finalize, held for all but the last", Kind::finalize, kAll - 1, true, kAll - 1 },
        { "finalize, held throughout", Kind::finalize, kAll, false, kAll },
        { "token, held for one wait", Kind::token, 1, true, 1 },
        { "token, held for all but the last", Kind::token, kAll - 1, true, kAll - 1 },
        // Let go after its one busy begin, yet not tried again.
        { "progress, held for one wait", Kind::progress, 1, false, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the fresh, unprepared row.
        ASSERT_EQ(raw_->exec(QStringLiteral("update vault_resume_transfers set "
                                            "finalize_upload_request_json = null, "
                                            "upload_prepare_token_ref = null, prepared = 0")),
            QString());
        ASSERT_EQ(raw_->exec(QStringLiteral("delete from secure_store_cleanup")), QString());
        // The store and the cached key are emptied together with the row, so each token case makes
        // its own sealing key again and the check for a single item does not rest on an earlier
        // case.
        for (const QString &key : secrets_.keys())
            secrets_.remove(key, nullptr);
        forget_desktop_vault_transfer_seal_keys();
        const QString before = checkpoint_state(*raw_);
        bool holding = false;
        // "begin immediate" takes SQLite's write lock straight away instead of at the first write.
        // The helper returns the error text, so an empty string means the lock was obtained.
        const auto hold = [&] { holding = raw_->exec(QStringLiteral("begin immediate")).isEmpty(); };
        int waits = 0;
        // Called when a checkpoint's begin has met the lock. Rolling back here, between two tries,
        // decides exactly which try succeeds, without sleeps or a second thread. holding becomes
        // false only if the rollback itself went through.
        state_store::set_vault_checkpoint_busy_hook_for_testing([&](int attempt) {
            ++waits;
            if (attempt >= c.busy_begins && holding)
                holding = !raw_->exec(QStringLiteral("rollback")).isEmpty();
        });
        if (c.busy_begins >= kAll) {
            // Never released by the hook: the holder stays past every wait.
            state_store::set_vault_checkpoint_busy_hook_for_testing([&](int) { ++waits; });
        }
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        bool saved = false;
        switch (c.kind) {
        case Kind::finalize:
            hold();
            saved = persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
                Field::FinalizeUploadRequest, QStringLiteral("{\"final\":1}"), &receipt, &error,
                &secrets_);
            break;
        case Kind::token:
            // The sealed token goes in with its row: the row's commit meets the holder.
            hold();
            saved = persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
                Field::UploadPrepareToken, QStringLiteral("token-one"), &receipt, &error, &secrets_);
            break;
        case Kind::progress:
            hold();
            saved = persist_desktop_vault_upload_progress(
                request(), checkpoint_snapshot(), &receipt, &error);
            break;
        }
        // In the case held throughout, the raw connection still has its transaction open. It has
        // to end before the row is inspected and before the next pass tries to begin another.
        if (holding) {
            ASSERT_EQ(raw_->exec(QStringLiteral("rollback")), QString());
        }
        EXPECT_EQ(saved, c.saved) << error.toStdString();
        EXPECT_EQ(waits, c.waits);
        if (!c.saved) {
            // The caller sees SQLite's own text for a lock held by someone else, so a busy
            // database can be told from a refused authorization.
            EXPECT_TRUE(error.contains(QStringLiteral("database is locked"))) << error.toStdString();
            if (c.kind == Kind::finalize) {
                EXPECT_EQ(checkpoint_state(*raw_), before);
            }
            continue;
        }
        // A saved checkpoint is checked in both places: the receipt given to the caller and the
        // stored column must agree, because later requests are built from the receipt alone.
        if (c.kind == Kind::finalize) {
            EXPECT_EQ(receipt.finalize_upload_request_json, QStringLiteral("{\"final\":1}"));
            EXPECT_EQ(raw_->scalar(QStringLiteral(
                          "select finalize_upload_request_json from vault_resume_transfers")),
                QStringLiteral("{\"final\":1}"));
        } else {
            // Sealed into the row, which holds it alone: only the profile's key is an item.
            EXPECT_EQ(secrets_.keys(), QStringList { desktop_vault_transfer_seal_key_ref() });
            EXPECT_EQ(raw_->scalar(QStringLiteral(
                          "select upload_prepare_token_ref from vault_resume_transfers")),
                receipt.upload_prepare_token_ref);
            EXPECT_EQ(stored_token(), QStringLiteral("token-one"));
            EXPECT_EQ(raw_->scalar(QStringLiteral("select count(*) from secure_store_cleanup")),
                QStringLiteral("0"));
        }
    }
}

TEST_F(VaultUploadCheckpointCustodyTest, ProgressSnapshotMustBelongToTheRequestsTransfer)
{
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    // Stores a checkpoint first, so that the progress requests below continue from a real receipt,
    // as they do in a running upload.
    ASSERT_TRUE(persist_desktop_vault_upload_checkpoint(request(), checkpoint_snapshot(),
        Field::FinalizeUploadRequest, QStringLiteral("{}"), &receipt, &error, &secrets_));

    struct Case
    {
        const char *name;
        std::function<void(DesktopVaultResumeRecord &, vault::VaultTransferSnapshot &)> change;
        bool accepted;
    };
    // The first case has no change and shows that the unaltered snapshot is accepted. Each of the
    // others changes one identifying field of the snapshot, so a refusal can be traced to that
    // field.
    const Case cases[] = {
        { "same transfer", {}, true },
        { "other local path",
            [](auto &, auto &s) { s.local_path = QStringLiteral("/tmp/other.bin"); }, false },
        { "other vault", [](auto &, auto &s) { s.vault_id = QStringLiteral("v2"); }, false },
        { "other transfer", [](auto &, auto &s) { s.transfer_id = QStringLiteral("t2"); }, false },
        { "other authorization generation",
            [](auto &, auto &s) { s.authorization_generation = QStringLiteral("gen-2"); }, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultUploadCheckpointRequest progress = request();
        adopt_desktop_vault_upload_checkpoint(progress.resume_record, receipt);
        vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
        snapshot.bytes_done = 40;
        // The unchanged case holds an empty std::function, and calling one throws
        // std::bad_function_call.
        if (c.change)
            c.change(progress.resume_record, snapshot);
        DesktopVaultUploadCheckpointReceipt out;
        const bool saved = persist_desktop_vault_upload_progress(progress, snapshot, &out, &error);
        EXPECT_EQ(saved, c.accepted) << error.toStdString();
        if (c.accepted) {
            // The count comes from the snapshot: 40 goes in and the receipt reports 40. A receipt
            // that kept the older number would set the caller back when it is adopted.
            EXPECT_EQ(out.bytes_done, 40);
        } else {
            EXPECT_EQ(error, QStringLiteral("Vault progress checkpoint authorization expired."));
        }
    }
}

TEST_F(VaultUploadCheckpointCustodyTest, CommitsRunOnAWorkerThreadsOwnStore)
{
    // A store without an authorization generation takes any the snapshot carries.
    QString error;
    {
        auto store = open_store();
        DesktopVaultResumeRecord record = checkpoint_upload_record();
        // Cleared in the stored row here and in the worker's request below. With the fixture's
        // "gen-1" in place, the snapshot's "gen-7" would be refused as belonging to another
        // authorization.
        record.authorization_generation.clear();
        ASSERT_TRUE(store->save_vault_resume_record(record, &error));
    }
    bool saved = false;
    // Qt allows a database connection to be used only on the thread it belongs to. The request
    // carries just the file's path, so the call can open a connection on whichever thread it runs.
    std::thread worker([&] {
        DesktopVaultUploadCheckpointRequest progress = request();
        progress.resume_record.authorization_generation.clear();
        vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
        snapshot.authorization_generation = QStringLiteral("gen-7");
        snapshot.bytes_done = 5;
        saved = persist_desktop_vault_upload_progress(progress, snapshot, nullptr, &error);
    });
    worker.join();
    EXPECT_TRUE(saved) << error.toStdString();
    EXPECT_EQ(raw_->scalar(QStringLiteral("select bytes_done from vault_resume_transfers")),
        QStringLiteral("5"));
}

// A thread that keeps its own connection commits every checkpoint through it; one whose
// connection cannot be had fails before anything, the token's secret included, is written.
TEST_F(VaultUploadCheckpointCustodyTest, AThreadsKeptConnectionCarriesEveryCheckpoint)
{
    auto kept = open_store();
    int asked = 0;
    bool refuse = false;
    const auto with_kept = [&] {
        DesktopVaultUploadCheckpointRequest r = request();
        // A path that cannot be opened. A save that succeeds must therefore have gone through the
        // connection from thread_database and not through one opened from the path.
        r.database_path = QStringLiteral("/nonexistent/not-this-one.sqlite");
        // The pointer stays owned by kept, which outlives the requests. A null result means the
        // connection cannot be had, and the text set through error is what the persist call must
        // hand on unchanged.
        r.thread_database = [&](QString *error) -> SqliteDesktopStateStore * {
            ++asked;
            if (!refuse)
                return kept.get();
            if (error)
                *error = QStringLiteral("The lane's database is unavailable.");
            return nullptr;
        };
        return r;
    };
    struct Case
    {
        const char *name;
        std::function<bool(const DesktopVaultUploadCheckpointRequest &, QString *)> persist;
    };
    // The order matters for the checks after the loop: finalize comes last, so its byte count is
    // the one that remains, and the token stored first has to survive the two later checkpoints.
    const std::vector<Case> cases {
        {"token", [&](const DesktopVaultUploadCheckpointRequest &r, QString *error) {
             return persist_desktop_vault_upload_checkpoint(r, checkpoint_snapshot(), Field::UploadPrepareToken,
                 QStringLiteral("token-kept"), nullptr, error, &secrets_);
         }},
        {"progress", [&](const DesktopVaultUploadCheckpointRequest &r, QString *error) {
             vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
             snapshot.bytes_done = 7;
             return persist_desktop_vault_upload_progress(r, snapshot, nullptr, error);
         }},
        {"finalize", [&](const DesktopVaultUploadCheckpointRequest &r, QString *error) {
             return persist_desktop_vault_upload_checkpoint(r, checkpoint_snapshot(), Field::FinalizeUploadRequest,
                 QStringLiteral("{\"object_id\":\"o\"}"), nullptr, error, &secrets_);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        refuse = true;
        const QString before = checkpoint_state(*raw_);
        // For the token case this shows that the connection is asked for before sealing: the first
        // refusal comes while no sealing key exists, and none may appear.
        const QStringList secrets_before = secrets_.keys();
        QString error;
        EXPECT_FALSE(c.persist(with_kept(), &error));
        EXPECT_EQ(error, QStringLiteral("The lane's database is unavailable."));
        EXPECT_EQ(checkpoint_state(*raw_), before);
        EXPECT_EQ(secrets_.keys(), secrets_before);
        refuse = false;
        const int before_asks = asked;
        EXPECT_TRUE(c.persist(with_kept(), &error)) << error.toStdString();
        // One save asks for the connection exactly once, so all its steps use the same one and
        // cannot be split between two answers.
        EXPECT_EQ(asked, before_asks + 1);
        // A string_view compares the characters; comparing the two char pointers with == would
        // compare addresses.
        if (std::string_view(c.name) == "progress") {
            EXPECT_EQ(raw_->scalar(QStringLiteral("select bytes_done from vault_resume_transfers")),
                QStringLiteral("7"));
        }
    }
    // The saved finalization counts the whole file as sent.
    EXPECT_EQ(raw_->scalar(QStringLiteral("select bytes_done from vault_resume_transfers")), QStringLiteral("100"));
    // The later requests were built from the fixture's record, which has no token. Their
    // checkpoints still left the stored one alone, so each writes only what belongs to its own
    // step.
    EXPECT_EQ(stored_token(), QStringLiteral("token-kept"));
}

// Qt's warnings while a test runs, such as a connection used off its own thread.
struct QtWarnings
{
    QtWarnings()
    {
        seen().clear();
        // Qt takes a plain function pointer here, so the lambda cannot capture anything. That is
        // why the list and its mutex are static functions and not members of the object. While it
        // is installed, messages are not passed on to the earlier handler.
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            // Debug and info messages are dropped; warnings and anything graver are kept. The
            // tests expect the list to be empty, so ordinary chatter must not enter it.
            if (type != QtDebugMsg && type != QtInfoMsg) {
                std::lock_guard lock(mutex());
                seen().push_back(text);
            }
        });
    }
    // The handler is global to the process, so the earlier one is put back for the tests that
    // follow.
    ~QtWarnings() { qInstallMessageHandler(previous); }
    static QStringList &seen()
    {
        static QStringList list;
        return list;
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    QStringList taken() const
    {
        // Messages may arrive from any thread, so the list is copied under the lock and the caller
        // works on its own copy.
        std::lock_guard lock(mutex());
        return seen();
    }
    QtMessageHandler previous = nullptr;
};

// Progress checkpoints on changing pool threads share one kept connection, taken up by each
// borrower in turn; two borrowers at once never share one.
TEST_F(VaultUploadCheckpointCustodyTest, LentConnectionsPassFromThreadToThreadOneBorrowerAtATime)
{
    // Installed before the first connection is lent, so a complaint from Qt about a connection
    // used on the wrong thread is caught from the start.
    const QtWarnings warnings;
    auto lender = std::make_shared<DesktopVaultCheckpointConnections>(2);
    DesktopVaultUploadCheckpointRequest progress = request();
    progress.lent_databases = lender;
    QString names[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        bool saved = false;
        QString error;
        std::thread pool_thread([&] {
            vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
            snapshot.bytes_done = 3 + i;
            saved = persist_desktop_vault_upload_progress(progress, snapshot, nullptr, &error);
            QString lend_error;
            // The checkpoint just above has already given its connection back. Borrowing again on
            // the same thread and finding none idle shows that this is the connection the
            // checkpoint used, and its name can be recorded.
            auto lease = lender->lend(path(), &lend_error);
            ASSERT_TRUE(lease) << lend_error.toStdString();
            names[i] = lease->database().connection_name();
            EXPECT_EQ(lender->idle_count(), 0u);
        });
        pool_thread.join();
        EXPECT_TRUE(saved) << error.toStdString();
        // The lease ended with the thread's function, so the connection is idle again and ready
        // for a thread that did not open it.
        EXPECT_EQ(lender->idle_count(), 1u);
    }
    // The two passes ran on different threads but saw the same connection name: it was handed
    // over, not opened again.
    EXPECT_EQ(names[0], names[1]);
    EXPECT_EQ(raw_->scalar(QStringLiteral("select bytes_done from vault_resume_transfers")), QStringLiteral("4"));

    QString error;
    auto first = lender->lend(path(), &error);
    auto second = lender->lend(path(), &error);
    ASSERT_TRUE(first && second) << error.toStdString();
    // With the one idle connection already out, the second borrower gets a new one. Sharing would
    // mix the statements of two checkpoints in a single transaction.
    EXPECT_NE(first->database().connection_name(), second->database().connection_name());
    EXPECT_EQ(first->database().connection_name(), names[0]);
    EXPECT_TRUE(second->database().exec_sql(QStringLiteral("select 1"), &error)) << error.toStdString();
    first.reset();
    second.reset();
    EXPECT_EQ(lender->idle_count(), 2u);
    // Kept no more than asked for.
    auto third = lender->lend(path(), &error);
    auto fourth = lender->lend(path(), &error);
    auto fifth = lender->lend(path(), &error);
    // Three are out at once although the lender was made for 2. The number limits how many are
    // kept, not how many are lent: two came from the idle ones, one was opened, and one of the
    // three is closed on return.
    ASSERT_TRUE(third && fourth && fifth);
    third.reset();
    fourth.reset();
    fifth.reset();
    EXPECT_EQ(lender->idle_count(), 2u);
    lender->close();
    EXPECT_EQ(lender->idle_count(), 0u);
    EXPECT_TRUE(warnings.taken().isEmpty()) << warnings.taken().join(QLatin1Char('\n')).toStdString();
}

// Closing while a checkpoint holds a connection: the idle ones close at once, the lent one stays
// usable and closes as it comes back, and nothing is kept afterwards.
TEST_F(VaultUploadCheckpointCustodyTest, ClosingTheLenderWhileACheckpointHoldsAConnection)
{
    const QtWarnings warnings;
    auto lender = std::make_shared<DesktopVaultCheckpointConnections>(4);
    QString error;
    { auto idle = lender->lend(path(), &error); }
    ASSERT_EQ(lender->idle_count(), 1u);
    // The two flags fix the order of events: the lender is closed only once the lease is out, and
    // the checkpoint runs only once the lender is closed. The save is thus sure to use a
    // connection whose lender has already shut.
    std::atomic_bool holding {false};
    std::atomic_bool closed {false};
    bool saved = false;
    std::thread pool_thread([&] {
        auto lease = lender->lend(path(), &error);
        ASSERT_TRUE(lease);
        holding = true;
        while (!closed.load())
            std::this_thread::yield();
        DesktopVaultUploadCheckpointReceipt receipt;
        vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
        snapshot.bytes_done = 6;
        DesktopVaultUploadCheckpointRequest r = request();
        // Hands the checkpoint the leased connection directly, so it neither borrows another nor
        // opens one from the path.
        r.thread_database = [&lease](QString *) { return &lease->database(); };
        saved = persist_desktop_vault_upload_progress(r, snapshot, &receipt, &error);
    });
    while (!holding.load())
        std::this_thread::yield();
    lender->close();
    EXPECT_EQ(lender->idle_count(), 0u);
    closed = true;
    pool_thread.join();
    EXPECT_TRUE(saved) << error.toStdString();
    // The lease has ended by now. Its connection must have been closed and not put back, or a
    // closed lender would hold the file open.
    EXPECT_EQ(lender->idle_count(), 0u);
    EXPECT_EQ(raw_->scalar(QStringLiteral("select bytes_done from vault_resume_transfers")), QStringLiteral("6"));
    // Still lends after closing, but keeps nothing.
    DesktopVaultUploadCheckpointRequest progress = request();
    progress.lent_databases = lender;
    vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
    snapshot.bytes_done = 8;
    EXPECT_TRUE(persist_desktop_vault_upload_progress(progress, snapshot, nullptr, &error)) << error.toStdString();
    EXPECT_EQ(lender->idle_count(), 0u);
    EXPECT_TRUE(warnings.taken().isEmpty()) << warnings.taken().join(QLatin1Char('\n')).toStdString();
}

// A prepare of these statements, triggers and all, cost more than the commit it served: a
// connection keeps them while it passes from borrower to borrower, and a token's commit
// starts its queue row through a kept statement too.
TEST_F(VaultUploadCheckpointCustodyTest, CheckpointStatementsArePreparedOncePerConnectionNotPerCommit)
{
    const QtWarnings warnings;
    // Keeps a single connection, so each pass and each look at the statement counts meets the same
    // one.
    auto lender = std::make_shared<DesktopVaultCheckpointConnections>(1);
    DesktopVaultUploadCheckpointRequest progress = request();
    progress.lent_databases = lender;
    // Runs are counted per statement since its prepare: they add up only if it was kept.
    std::vector<int> runs;
    QString error;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        bool saved = false;
        std::thread pool_thread([&] {
            vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
            snapshot.bytes_done = 3 + i;
            saved = persist_desktop_vault_upload_progress(progress, snapshot, nullptr, &error);
        });
        pool_thread.join();
        ASSERT_TRUE(saved) << error.toStdString();
        // Borrowed to read the count and returned at the end of the pass. The next thread then
        // finds this connection idle; if it were still out, a new one would be opened and its
        // counts would start again.
        auto lease = lender->lend(path(), &error);
        ASSERT_TRUE(lease) << error.toStdString();
        runs.push_back(statement_runs(lease->database(), "update vault_resume_transfers set object_id"));
    }
    ASSERT_GT(runs[0], 0);
    // If one save runs the statement once, the counts read 1, 2, 3. A statement prepared anew for
    // each save would show 1, 1, 1. The check that the first count is above zero keeps three zeros
    // from passing.
    EXPECT_EQ(runs, (std::vector<int> {runs[0], 2 * runs[0], 3 * runs[0]}));

    auto kept = open_store();
    DesktopVaultUploadCheckpointRequest token = request();
    token.thread_database = [&kept](QString *) { return kept.get(); };
    for (const char *value : {"token-one", "token-two"}) {
        ASSERT_TRUE(persist_desktop_vault_upload_checkpoint(token, checkpoint_snapshot(), Field::UploadPrepareToken,
            QLatin1String(value), nullptr, &error, &secrets_))
            << error.toStdString();
    }
    // Two tokens have been saved through the kept connection at this point, so the count stands
    // for two commits and serves as the measure for the third.
    const int after_two = statement_runs(*kept, "update transfer_queue set state = 'running'");
    ASSERT_TRUE(persist_desktop_vault_upload_checkpoint(token, checkpoint_snapshot(), Field::UploadPrepareToken,
        QStringLiteral("token-three"), nullptr, &error, &secrets_))
        << error.toStdString();
    ASSERT_GT(after_two, 0);
    // Three commits should give half as many runs again as two: with 2 after two tokens, 2 * 3 / 2
    // is 3. The multiplication comes first, so integer division does not cut the result short.
    EXPECT_EQ(statement_runs(*kept, "update transfer_queue set state = 'running'"), after_two * 3 / 2);
    EXPECT_EQ(raw_->scalar(QStringLiteral("select state from transfer_queue")), QStringLiteral("running"));
    EXPECT_EQ(stored_token(), QStringLiteral("token-three"));
    EXPECT_TRUE(warnings.taken().isEmpty()) << warnings.taken().join(QLatin1Char('\n')).toStdString();
}

// A connection comes back into keeping only between transactions and only for its own file.
TEST_F(VaultUploadCheckpointCustodyTest, ALentConnectionIsKeptOnlyBetweenTransactionsForItsOwnFile)
{
    auto lender = std::make_shared<DesktopVaultCheckpointConnections>(4);
    QString error;
    {
        auto lease = lender->lend(path(), &error);
        ASSERT_TRUE(lease);
        // The transaction is left open on purpose when the lease ends. Kept in that state, the
        // connection would go on blocking other writers, and the next borrower would start inside
        // a transaction it never began.
        ASSERT_TRUE(lease->database().exec_sql(QStringLiteral("begin immediate"), &error)) << error.toStdString();
    }
    // Closed instead, which ended its transaction: another writer gets the database.
    EXPECT_EQ(lender->idle_count(), 0u);
    auto store = open_store();
    // Asks for the write lock at once, so it succeeds only if the earlier transaction has really
    // ended.
    EXPECT_TRUE(store->exec_sql(QStringLiteral("begin immediate"), &error)) << error.toStdString();
    EXPECT_TRUE(store->exec_sql(QStringLiteral("rollback"), &error)) << error.toStdString();

    QString kept_name;
    {
        auto lease = lender->lend(path(), &error);
        ASSERT_TRUE(lease);
        kept_name = lease->database().connection_name();
    }
    ASSERT_EQ(lender->idle_count(), 1u);
    // Another file in the same directory, so only the path tells the two databases apart.
    const QString other = QFileInfo(path()).absolutePath() + QStringLiteral("/other.sqlite");
    {
        auto lease = lender->lend(other, &error);
        ASSERT_TRUE(lease) << error.toStdString();
        EXPECT_NE(lease->database().connection_name(), kept_name);
        EXPECT_EQ(lease->database().database_path(), other);
    }
    // The first file's connection was closed on the way, not lent for the other file.
    EXPECT_EQ(lender->idle_count(), 1u);
    // The one idle connection belongs to the other file. Asking for the first file again must open
    // a new connection, which the different name confirms.
    auto again = lender->lend(path(), &error);
    ASSERT_TRUE(again);
    EXPECT_NE(again->database().connection_name(), kept_name);
}

TEST(DesktopVaultUploadCheckpointAdopt, CopiesTheReceiptColumnsOnly)
{
    // The numbers run from 11 to 17 without repeats, so two columns copied into each other's place
    // would show up in the comparison below.
    DesktopVaultUploadCheckpointReceipt receipt;
    receipt.source_identity_json = QStringLiteral("{}");
    receipt.object_id = QStringLiteral("obj");
    receipt.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:x");
    receipt.finalize_upload_request_json = QStringLiteral("{\"a\":1}");
    receipt.file_size = 11;
    receipt.file_last_modified_ms = 12;
    receipt.bytes_total = 13;
    receipt.chunk_size = 14;
    receipt.chunk_count = 15;
    receipt.prepared = true;
    receipt.bytes_done = 16;
    receipt.chunks_done = 17;
    receipt.resume_eligible = false;
    receipt.auto_resume = true;
    receipt.last_error = QStringLiteral("err");
    DesktopVaultResumeRecord record = checkpoint_upload_record();
    adopt_desktop_vault_upload_checkpoint(record, receipt);
    // A second receipt, filled from the adopted record, so the text columns can be compared as one
    // joined string. last_error is taken from the record directly.
    DesktopVaultUploadCheckpointReceipt back;
    back.source_identity_json = record.source_identity_json;
    back.object_id = record.object_id;
    back.upload_prepare_token_ref = record.upload_prepare_token_ref;
    back.finalize_upload_request_json = record.finalize_upload_request_json;
    EXPECT_EQ(back.source_identity_json + back.object_id + back.upload_prepare_token_ref
            + back.finalize_upload_request_json + record.last_error,
        receipt.source_identity_json + receipt.object_id + receipt.upload_prepare_token_ref
            + receipt.finalize_upload_request_json + receipt.last_error);
    EXPECT_EQ((std::vector<std::int64_t> { record.file_size, record.file_last_modified_ms,
                  record.bytes_total, record.chunk_size, record.chunk_count, record.bytes_done,
                  record.chunks_done }),
        (std::vector<std::int64_t> { 11, 12, 13, 14, 15, 16, 17 }));
    EXPECT_TRUE(record.prepared);
    EXPECT_FALSE(record.resume_eligible);
    EXPECT_TRUE(record.auto_resume);
    // The receipt has nothing to say about these fields. They identify the transfer and its
    // authorization, and adopting a receipt must leave them as the record had them.
    EXPECT_EQ(record.transfer_id, QStringLiteral("t1"));
    EXPECT_EQ(record.upload_file_key_ref, QStringLiteral("vf_vault_upload_key:t1"));
    EXPECT_EQ(record.authorization_generation, QStringLiteral("gen-1"));
}

// A key made of one repeated byte. Different fill values give keys that are easy to tell apart, so
// a key wrapped for the wrong transfer would be noticed.
vorlen::vault::Key32 key_of(std::uint8_t fill)
{
    vorlen::vault::Key32 key {};
    key.fill(fill);
    return key;
}

TEST(DesktopVaultUploadKeyBundle, CreatesOneStoreItemForTheWholeBatch)
{
    InMemorySecureStore store;
    const std::vector<DesktopVaultUploadKeyBundlePlainEntry> plain = {
        { QStringLiteral(" t1 "), key_of(1) },
        { QStringLiteral("t2"), key_of(2) },
        { QStringLiteral("t3"), key_of(3) },
    };
    DesktopVaultUploadKeyBundle bundle;
    // The output starts with a leftover entry and the error with a stale text. Success must
    // replace both: three entries afterwards, not four, and an empty error.
    bundle.entries.push_back({});
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(create_desktop_vault_upload_key_bundle(store, plain, &bundle, &error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // Three file keys, one store item. The item holds the key that wraps the others, and the
    // wrapped keys are returned in the entries and not written to the store.
    EXPECT_EQ(store.keys(), QStringList { bundle.secret_ref });
    EXPECT_EQ(bundle.secret_ref, desktop_vault_upload_key_bundle_secret_ref(bundle.bundle_id));
    // The length of a UUID written without braces: 32 hex digits and 4 hyphens.
    EXPECT_EQ(bundle.bundle_id.size(), 36);
    const QString stored = *store.value(bundle.secret_ref);
    // 32 key bytes are 256 bits; at 6 bits to a base64 character that makes 43 characters, with
    // the closing "=" left out.
    EXPECT_EQ(stored.size(), 43);

    DesktopVaultUploadKeyBundleKeyCache keys;
    DesktopVaultUploadKeyBundleFailureCache failures;
    const auto bundle_key
        = load_desktop_vault_upload_key_bundle_key(store, bundle.secret_ref, keys, failures, &error);
    ASSERT_TRUE(bundle_key.has_value()) << error.toStdString();
    ASSERT_EQ(bundle.entries.size(), 3u);
    for (std::size_t i = 0; i < bundle.entries.size(); ++i) {
        const DesktopVaultUploadKeyBundleEntry &entry = bundle.entries[i];
        EXPECT_EQ(entry.bundle_id, bundle.bundle_id);
        EXPECT_EQ(entry.secret_ref, bundle.secret_ref);
        // The first id was given as " t1 " and must come back as "t1", in the same position as its
        // input.
        EXPECT_EQ(entry.transfer_id, plain[i].transfer_id.trimmed());
        EXPECT_EQ(entry.updated_at, 0);
        // Unwraps with the key loaded back from the store, so the whole path is covered: what was
        // written there is enough to recover each file key.
        EXPECT_EQ(vault::unwrap_vault_file_key(*bundle_key, entry.wrapped_file_key_b64),
            plain[i].file_key);
    }
}

TEST(DesktopVaultUploadKeyBundle, FailedCreationLeavesNothingBehind)
{
    struct Case
    {
        const char *name;
        std::vector<DesktopVaultUploadKeyBundlePlainEntry> plain;
        bool with_output;
        bool write_fails;
        const char *message;
    };
    const std::vector<DesktopVaultUploadKeyBundlePlainEntry> two
        = { { QStringLiteral("t1"), key_of(1) }, { QStringLiteral("t2"), key_of(2) } };
    // The blank id comes third, behind two valid entries, to show that the whole list is checked
    // before anything is written.
    const Case cases[] = {
        { "no entries", {}, true, false, "Vault upload key bundle entries are required." },
        { "no output", two, false, false, "Vault upload key bundle entries are required." },
        { "blank third transfer id",
            { { QStringLiteral("t1"), key_of(1) }, { QStringLiteral("t2"), key_of(2) },
                { QStringLiteral("  "), key_of(3) } },
            true, false, "Vault upload key bundle transfer metadata is incomplete." },
        { "store refuses", two, true, true, "Keyring is locked." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySecureStore store;
        // The text has blanks around it while the expected message has none: the store's error is
        // trimmed before it is reported.
        if (c.write_fails)
            store.fail(InMemorySecureStore::Operation::write, QStringLiteral(" Keyring is locked. "));
        DesktopVaultUploadKeyBundle bundle;
        // A marker in the caller's bundle. A failed call must leave it as it was, so the caller
        // never holds a half-filled bundle whose key is not in the store.
        bundle.bundle_id = QStringLiteral("kept");
        QString error;
        EXPECT_FALSE(create_desktop_vault_upload_key_bundle(
            store, c.plain, c.with_output ? &bundle : nullptr, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        EXPECT_TRUE(store.keys().isEmpty());
        EXPECT_EQ(bundle.bundle_id, QStringLiteral("kept"));
    }
}

TEST(DesktopVaultUploadKeyBundle, KeyLoadsAreCachedPerCaller)
{
    InMemorySecureStore store;
    const QByteArray raw(32, '\x5a');
    const QString padded = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
    // 43 characters plus one "=" of padding. The bundles made above are stored without the
    // padding, but a key that has it must load as well.
    ASSERT_EQ(padded.size(), 44);
    store.put(QStringLiteral("vf_vault_upload_bundle_key:padded"), padded);
    store.put(QStringLiteral("vf_vault_upload_bundle_key:short"),
        QString::fromLatin1(QByteArray(31, '\x01').toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    // "*" and "!" are not in the base64url alphabet. The 31-byte item before it decodes correctly
    // but is one byte short; both are reported as corrupt, not as missing.
    store.put(QStringLiteral("vf_vault_upload_bundle_key:junk"), QStringLiteral("not*base64!"));

    struct Case
    {
        const char *reference;
        const char *message; // null: the key loads
    };
    const Case cases[] = {
        { " vf_vault_upload_bundle_key:padded ", nullptr },
        { "vf_vault_upload_bundle_key:short", "The Vault upload key bundle is corrupt." },
        { "vf_vault_upload_bundle_key:junk", "The Vault upload key bundle is corrupt." },
        { "vf_vault_upload_bundle_key:gone", "The Vault upload key bundle is missing." },
        { "  ", "The Vault upload key bundle reference is missing." },
    };
    // The caches belong to the caller and are passed to each load, so results last only as long as
    // the caller keeps them, and a new pair starts afresh.
    DesktopVaultUploadKeyBundleKeyCache keys;
    DesktopVaultUploadKeyBundleFailureCache failures;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference);
        const int reads_before = store.calls(InMemorySecureStore::Operation::read);
        // The second pass repeats the load with the same caches and must give the same key or the
        // same message. At most one read is allowed for both; a blank reference need not cause
        // any.
        for (int pass = 0; pass < 2; ++pass) {
            // A stale text goes in so that a successful load has to clear it; the expected error
            // is then an empty string.
            QString error = QStringLiteral("stale");
            const auto key = load_desktop_vault_upload_key_bundle_key(
                store, QString::fromLatin1(c.reference), keys, failures, &error);
            EXPECT_EQ(key.has_value(), c.message == nullptr);
            EXPECT_EQ(error, c.message ? QString::fromLatin1(c.message) : QString());
            if (key) {
                EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(key->data()), 32), raw);
            }
        }
        // Read once per pass of the caller, also when it failed.
        EXPECT_LE(store.calls(InMemorySecureStore::Operation::read) - reads_before, 1);
    }

    // A failing read is reported with the store's own words and cached like the others.
    store.fail(InMemorySecureStore::Operation::read, QStringLiteral("Keyring is locked."));
    QString error;
    // New caches are needed because the first pair already holds this key and would answer without
    // reading, so the fault would never be met.
    DesktopVaultUploadKeyBundleKeyCache fresh_keys;
    DesktopVaultUploadKeyBundleFailureCache fresh_failures;
    EXPECT_FALSE(load_desktop_vault_upload_key_bundle_key(store,
        QStringLiteral("vf_vault_upload_bundle_key:padded"), fresh_keys, fresh_failures, &error));
    EXPECT_EQ(error, QStringLiteral("Keyring is locked."));
    // The failure is stored under the reference with its message, so a caller with many transfers
    // in one bundle can report it for each without asking a locked keyring again.
    EXPECT_EQ(fresh_failures.value(QStringLiteral("vf_vault_upload_bundle_key:padded")),
        QStringLiteral("Keyring is locked."));
}

} // namespace desktop_vault_upload_checkpoint_test
} // namespace vorlen::desktop
