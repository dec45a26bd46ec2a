// The safety gate: passes over real folders with tracked rows against the devservice, each
// root a vault folder of its own; the review's fingerprint against the vectors of
// tools/vault_sync_vectors; and the gate's coverage rule over plans made by hand.

#include "../vault_sync_synced_root.h"

#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"
#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>

namespace vorlen::desktop::vault_sync::testing {
namespace {

class VaultSyncSafetyGateTest : public VaultSyncSyncedRootTest
{
protected:
    // The emptied tree of a.txt, b.txt and docs/c.txt ended in Vault Trash: the two files and the
    // folder with its file, each sent once, and nothing came back to the folder.
    void expect_tree_in_vault_trash(const SyncedRoot &made)
    {
        EXPECT_EQ(vault_trash_requests(), 3);
        EXPECT_EQ(pending_deletions(made), 4);
        EXPECT_TRUE(QDir(made.local_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
};

const QString kReviewTitle = QStringLiteral("Review empty sync folder");
const QString kReviewMessage = QStringLiteral(
    "Vault Sync found no local files or folders, but this device has prior sync state. Inspect before "
    "continuing so existing Vault files are restored to the expected folder.");

void expect_review(const VaultSyncWorkerResult &r, const SyncedRoot &made)
{
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(r.paused);
    EXPECT_TRUE(r.root.paused);
    EXPECT_EQ(r.message, kReviewMessage);
    EXPECT_TRUE(r.watch_directories.isEmpty());
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_TRUE(r.download_specs.isEmpty());
    // Only a completed pass reports what it saw.
    EXPECT_EQ(r.local_files, 0);
    EXPECT_EQ(r.local_dirs, 0);
    EXPECT_EQ(r.remote_items, 0);
    ASSERT_TRUE(r.safety_event.has_value());
    const DesktopVaultSyncSafetyEvent &e = *r.safety_event;
    EXPECT_TRUE(e.pending);
    EXPECT_EQ(e.reason, QStringLiteral("empty-tracked-local-scan"));
    EXPECT_EQ(e.title, kReviewTitle);
    EXPECT_EQ(e.message, kReviewMessage);
    EXPECT_EQ(e.sync_root_id, made.sync_root_id);
    EXPECT_EQ(e.scope_object_id, made.scope_object_id);
    EXPECT_EQ(e.local_path, made.local_root);
    EXPECT_EQ(e.local_files, 0);
    EXPECT_EQ(e.local_dirs, 0);
    EXPECT_EQ(e.planned_remote_deletions, r.remote_deletes);
    EXPECT_EQ(e.tracked_file_items, r.tracked_file_items);
    EXPECT_EQ(e.remote_items, static_cast<int>(made.rows.size()));
    EXPECT_EQ(e.fingerprint.size(), 64);
    EXPECT_GT(e.created_at, 0);
    QStringList paths;
    for (const DesktopVaultSyncItem &row : made.rows)
        paths.append(row.relative_path);
    std::sort(paths.begin(), paths.end(),
        [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    EXPECT_EQ(e.affected_paths, paths);
    EXPECT_EQ(e.affected_count, std::max<int>(paths.size(), r.tracked_file_items));
}

// One case of the gate: a synced root, what happened to its folder, and what the pass must do.
struct GateCase
{
    const char *name;
    QStringList folders;
    QStringList files;
    std::function<void(VaultSyncSafetyGateTest &, const SyncedRoot &, VaultSyncWorkerContext &)> change;
    bool paused;
    std::function<void(VaultSyncSafetyGateTest &, const SyncedRoot &, const VaultSyncWorkerResult &)> expect;
};

TEST_F(VaultSyncSafetyGateTest, AnEmptiedFolderIsReviewedOnlyWhenItWouldLoseTrackedItems)
{
    const QStringList three = {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("docs/c.txt")};
    QStringList many;
    for (int i = 0; i < 200; ++i)
        many.append(QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0')));
    const GateCase cases[] = {
        {"emptied", {"docs"}, three, [](auto &, const auto &m, auto &) { empty_local(m); }, true,
            // What the review holds back: the plan would move the tracked items to Vault Trash.
            [](auto &, const auto &, const VaultSyncWorkerResult &r) { EXPECT_GT(r.remote_deletes, 0); }},
        {"emptied with an unknown decision", {"docs"}, three,
            [](auto &, const auto &m, auto &) {
                empty_local(m);
                // A decision stored for another fingerprint, and junk for none at all.
                EXPECT_TRUE(store_decision(m, QString(64, QLatin1Char('0')), QStringLiteral("apply")));
            },
            true, {}},
        {"an emptied folder with only a tracked folder", {"docs"}, {},
            [](auto &, const auto &m, auto &) { empty_local(m); }, true, {}},
        {"a new empty folder in the root's place", {"docs"}, three,
            [](auto &, const auto &m, auto &) {
                EXPECT_TRUE(QDir(m.local_root).removeRecursively());
                EXPECT_TRUE(QDir().mkpath(m.local_root));
            },
            true, {}},
        {"switched off", {"docs"}, three,
            [](auto &, const auto &m, auto &c) {
                empty_local(m);
                c.pause_on_empty_scan = false;
            },
            false,
            [this](auto &, const auto &, const VaultSyncWorkerResult &r) {
                EXPECT_TRUE(r.ok) << r.message.toStdString();
                EXPECT_GT(r.remote_deletes, 1);
                // One Vault Trash per pass, then a pass against a fresh snapshot.
                EXPECT_EQ(r.deletions, 1);
                EXPECT_TRUE(r.replan_requested);
                EXPECT_EQ(vault_trash_requests(), 1);
            }},
        {"one file left", {"docs"}, three,
            [](auto &, const auto &m, auto &) {
                gone(m, {QStringLiteral("docs"), QStringLiteral("docs/c.txt"), QStringLiteral("b.txt")});
            },
            false,
            [this](auto &, const auto &, const VaultSyncWorkerResult &r) {
                // The folder with its file and the other file: the first goes to Vault Trash now.
                EXPECT_TRUE(r.ok) << r.message.toStdString();
                EXPECT_EQ(r.remote_deletes, 2);
                EXPECT_EQ(r.deletions, 1);
                EXPECT_EQ(vault_trash_requests(), 1);
            }},
        {"one empty folder left", {"docs"}, three,
            [](auto &, const auto &m, auto &) {
                gone(m, {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("docs/c.txt")});
            },
            false, {}},
        {"180 of 200 files gone", {}, many,
            [many](auto &, const auto &m, auto &) { gone(m, many.mid(20)); },
            false,
            [this](auto &, const auto &, const VaultSyncWorkerResult &r) {
                EXPECT_TRUE(r.ok) << r.message.toStdString();
                EXPECT_EQ(r.remote_deletes, 180);
                EXPECT_EQ(r.deletions, 1);
                EXPECT_EQ(vault_trash_requests(), 1);
            }},
        {"a renamed folder", {"docs"}, {"docs/c.txt", "docs/d.txt"},
            [](auto &, const auto &m, auto &) {
                EXPECT_TRUE(QDir().rename(m.local_root + QStringLiteral("/docs"), m.local_root + QStringLiteral("/papers")));
            },
            false,
            [this](auto &, const auto &m, const VaultSyncWorkerResult &r) {
                // A rename in the vault, not two deletions and two uploads.
                EXPECT_TRUE(r.ok) << r.message.toStdString();
                EXPECT_EQ(r.remote_deletes, 0);
                EXPECT_TRUE(r.upload_specs.isEmpty());
                EXPECT_EQ(vault_trash_requests(), 0);
                const auto renamed = peer().object(m.ids.value(QStringLiteral("docs")));
                ASSERT_TRUE(renamed.has_value());
                EXPECT_EQ(renamed->metadata.value(QStringLiteral("name")).toString(), QStringLiteral("papers"));
            }},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        const SyncedRoot made = synced_root(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')),
            c.folders, c.files);
        VaultSyncWorkerContext ctx = context_of(made);
        c.change(*this, made, ctx);
        host.service().clear_requests();
        const VaultSyncWorkerResult r = run_vault_sync_worker(ctx, {});
        EXPECT_EQ(r.paused, c.paused) << r.message.toStdString();
        EXPECT_EQ(r.safety_event.has_value(), c.paused);
        EXPECT_EQ(r.tracked_file_items, static_cast<int>(c.files.size()));
        if (c.paused) {
            expect_review(r, made);
            EXPECT_EQ(vault_writes(), QStringList());
        }
        if (c.expect)
            c.expect(*this, made, r);
    }
}

// Files whose local copies are only missing because their downloads replace them are excused.
TEST_F(VaultSyncSafetyGateTest, AnEmptyFolderOfPendingDownloadReplacementsGoesOn)
{
    const SyncedRoot made = synced_root(QStringLiteral("replacing"), {}, {QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    {
        SqliteDesktopStateStore store(made.database);
        ASSERT_TRUE(store.open());
        for (const DesktopVaultSyncItem &row : made.rows) {
            DesktopVaultSyncMutationIntent intent;
            intent.intent_id = QStringLiteral("download_replacement:%1:%2").arg(made.sync_root_id, row.object_id);
            intent.sync_root_id = made.sync_root_id;
            intent.mutation_kind = QString::fromUtf8(vault_sync_intent_kind_download_replacement);
            intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_prepared);
            intent.object_id = row.object_id;
            intent.source_relative_path = row.relative_path;
            intent.source_local_relative_path = row.local_relative_path;
            intent.destination_native_identity = row.local_native_identity;
            intent.expected_object_version = row.object_version + 1;
            intent.request_payload_version = 1;
            intent.request_payload_json = QStringLiteral("{\"root_native_identity\":\"%1\"}")
                                              .arg(vault_sync_native_path_identity_string(
                                                  *vault_sync_native_path_identity(made.local_root)));
            QString error;
            ASSERT_TRUE(store.save_vault_sync_mutation_intent(intent, &error)) << error.toStdString();
        }
    }
    empty_local(made);
    const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    EXPECT_FALSE(r.paused) << r.message.toStdString();
    EXPECT_FALSE(r.safety_event.has_value());
    EXPECT_EQ(r.remote_deletes, 0);
    EXPECT_EQ(vault_writes(), QStringList());

    // One row without its replacement makes the folder an emptied one again.
    SqliteDesktopStateStore store(made.database);
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.remove_vault_sync_mutation_intent(
        QStringLiteral("download_replacement:%1:%2").arg(made.sync_root_id, made.rows.front().object_id)));
    const VaultSyncWorkerResult again = run_vault_sync_worker(context_of(made), {});
    EXPECT_TRUE(again.paused) << again.message.toStdString();
    EXPECT_TRUE(again.safety_event.has_value());
}

// The review is bound to the tracked state: the same empty folder gives the same fingerprint in
// every pass, one changed version a new one, and a decision stored for one never answers another.
TEST_F(VaultSyncSafetyGateTest, TheReviewsFingerprintFollowsTheTrackedState)
{
    const SyncedRoot made = synced_root(QStringLiteral("prints"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("docs/c.txt")});
    empty_local(made);
    const VaultSyncWorkerResult first = run_vault_sync_worker(context_of(made), {});
    const VaultSyncWorkerResult second = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(first.safety_event && second.safety_event);
    EXPECT_EQ(first.safety_event->fingerprint, second.safety_event->fingerprint);

    // A decision for that fingerprint that is neither "apply" nor "revert" still asks.
    ASSERT_TRUE(store_decision(made, first.safety_event->fingerprint, QStringLiteral("maybe")));
    const VaultSyncWorkerResult junk = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(junk.safety_event);
    EXPECT_EQ(junk.safety_event->fingerprint, first.safety_event->fingerprint);

    SqliteDesktopStateStore store(made.database);
    ASSERT_TRUE(store.open());
    DesktopVaultSyncItem changed = made.rows.back();
    changed.object_version += 1;
    ASSERT_TRUE(store.save_vault_sync_item(changed));
    const VaultSyncWorkerResult third = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(third.safety_event);
    EXPECT_NE(third.safety_event->fingerprint, first.safety_event->fingerprint);
}

// A stored "apply" lets the planned deletions through, one Vault Trash per pass; "revert" plans
// again with the deletions restored from the vault.
TEST_F(VaultSyncSafetyGateTest, StoredDecisionsApplyOrRevertTheEmptiedFolder)
{
    const QStringList files = {QStringLiteral("a.txt"), QStringLiteral("b.txt")};
    for (const QString &decision : {QStringLiteral(" Apply "), QStringLiteral("REVERT")}) {
        SCOPED_TRACE(decision.toStdString());
        const SyncedRoot made = synced_root(QStringLiteral("decided-") + decision.trimmed().toLower(), {}, files);
        empty_local(made);
        const VaultSyncWorkerResult review = run_vault_sync_worker(context_of(made), {});
        ASSERT_TRUE(review.safety_event);
        ASSERT_TRUE(store_decision(made, review.safety_event->fingerprint, decision));
        host.service().clear_requests();

        const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
        EXPECT_FALSE(r.paused) << r.message.toStdString();
        EXPECT_FALSE(r.safety_event.has_value());
        EXPECT_EQ(r.tracked_file_items, 2);
        if (decision.trimmed().toLower() == QLatin1String("revert")) {
            // Everything the folder lost comes back from the vault; nothing goes to Vault Trash.
            EXPECT_TRUE(r.ok) << r.message.toStdString();
            EXPECT_EQ(r.remote_deletes, 0);
            EXPECT_EQ(r.deletions, 0);
            EXPECT_EQ(vault_writes(), QStringList());
            QStringList downloaded;
            for (const VaultSyncDownloadQueueSpec &spec : r.download_specs) {
                downloaded.append(spec.relative_path);
                EXPECT_EQ(spec.local_path, made.local_root + QLatin1Char('/') + spec.relative_path);
                EXPECT_EQ(spec.item.object_id, made.ids.value(spec.relative_path));
                // The second plan's items carry their whole envelopes too, read back for it.
                EXPECT_FALSE(spec.item.envelope_texts_apart);
                EXPECT_FALSE(spec.item.encrypted_metadata->ciphertext_b64.isEmpty());
                EXPECT_FALSE(spec.item.encrypted_metadata->nonce_b64.isEmpty());
                EXPECT_FALSE(spec.replaces_local_file);
            }
            downloaded.sort();
            EXPECT_EQ(downloaded, files);
            // The user's choice was for this pass: the stored setting stays off.
            EXPECT_FALSE(context_of(made).restore_local_deletes);
        } else {
            EXPECT_TRUE(r.ok) << r.message.toStdString();
            EXPECT_EQ(r.remote_deletes, review.remote_deletes);
            EXPECT_EQ(r.deletions, 1);
            EXPECT_TRUE(r.replan_requested);
            EXPECT_EQ(vault_trash_requests(), 1);
            EXPECT_EQ(pending_deletions(made), 1);
            // Passes go on until the folder's items are all in Vault Trash, one per pass. A
            // review comes back only for a tracked state not answered yet; the user applies it.
            QStringList asked = {review.safety_event->fingerprint};
            int passes = 0;
            for (qsizetype sent = vault_trash_requests(); passes < 10; ++passes) {
                const VaultSyncWorkerResult next = run_vault_sync_worker(context_of(made), {});
                EXPECT_LE(vault_trash_requests() - sent, 1);
                sent = vault_trash_requests();
                if (next.safety_event) {
                    EXPECT_FALSE(asked.contains(next.safety_event->fingerprint));
                    asked.append(next.safety_event->fingerprint);
                    ASSERT_TRUE(store_decision(made, next.safety_event->fingerprint, QStringLiteral("apply")));
                    continue;
                }
                ASSERT_TRUE(next.ok) << next.message.toStdString();
                if (!next.replan_requested)
                    break;
            }
            EXPECT_LT(passes, 10);
            EXPECT_EQ(vault_trash_requests(), 2);
            EXPECT_EQ(pending_deletions(made), 2);
        }
    }
}

// Files emptied right after their own uploads (rows still awaiting the vault's revision): the
// first pass only notes them missing, and saving that rewrites the rows the fingerprint covers.
// One "apply" still carries every deletion it showed into Vault Trash without asking again.
TEST_F(VaultSyncSafetyGateTest, OneAnswerCarriesAFreshlyUploadedFolderIntoVaultTrash)
{
    const SyncedRoot made = synced_root(QStringLiteral("fresh"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("docs/c.txt")});
    {
        SqliteDesktopStateStore store(made.database);
        ASSERT_TRUE(store.open());
        for (DesktopVaultSyncItem row : made.rows) {
            if (row.object_kind != QLatin1String("file"))
                continue;
            row.object_version = 0;
            ASSERT_TRUE(store.save_vault_sync_item(row));
        }
    }
    for (const QString &entry : QDir(made.local_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        remove_local(made, entry);
    const VaultSyncWorkerResult review = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(review.safety_event) << review.message.toStdString();
    EXPECT_EQ(vault_writes(), QStringList());
    ASSERT_TRUE(store_decision(made, review.safety_event->fingerprint, QStringLiteral("apply")));

    // Each pass after the answer; the time an item has been missing is moved back instead of
    // waited for, which leaves every field the fingerprint covers as the pass saved it.
    const auto missing_long_enough = [&made] {
        SqliteDesktopStateStore store(made.database);
        ASSERT_TRUE(store.open());
        for (DesktopVaultSyncItem row : store.vault_sync_items(made.sync_root_id)) {
            if (row.local_missing_since_ms <= 0)
                continue;
            row.local_missing_since_ms = QDateTime::currentMSecsSinceEpoch() - 60000;
            ASSERT_TRUE(store.save_vault_sync_item(row));
        }
    };
    int passes = 0;
    for (; passes < 12; ++passes) {
        const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
        ASSERT_FALSE(r.safety_event.has_value()) << "asked again after pass " << passes;
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        ASSERT_NO_FATAL_FAILURE(missing_long_enough());
        if (!r.replan_requested)
            break;
    }
    EXPECT_LT(passes, 12);
    expect_tree_in_vault_trash(made);
    // The saves did change what the review was about: the two top files now hold the vault's
    // revision (the file inside the folder goes with it and is never noted on its own).
    for (const DesktopVaultSyncItem &row : stored_tracking_rows(made.database, made.sync_root_id)) {
        if (row.relative_path == QLatin1String("a.txt") || row.relative_path == QLatin1String("b.txt")) {
            EXPECT_GE(row.object_version, 1) << row.relative_path.toStdString();
        }
    }
}

// The answer goes with the rows a pass left only when that pass went ahead on it and every row
// left is of an item the user answered for; anything else is a new question.
TEST_F(VaultSyncSafetyGateTest, AnAnswerCoversOnlyTheItemsItWasGivenFor)
{
    const SyncedRoot made = synced_root(QStringLiteral("carry"), {}, {QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    const auto fingerprint_of = [&made, this](const std::vector<DesktopVaultSyncItem> &rows) {
        int files = 0;
        for (const DesktopVaultSyncItem &row : rows)
            files += row.object_kind == QLatin1String("file") ? 1 : 0;
        return build_vault_sync_safety_event(QStringLiteral("empty-tracked-local-scan"), root_of(made),
            context().workspace, rows, 0, 0, 0, 0, files)
            .fingerprint;
    };
    const std::vector<DesktopVaultSyncItem> answered = made.rows;
    DesktopVaultSyncItem confirmed = answered.front();
    confirmed.object_version += 1;
    DesktopVaultSyncItem other = answered.front();
    other.relative_path = other.local_relative_path = QStringLiteral("other.txt");
    other.object_id = QStringLiteral("an-item-never-answered");
    const struct
    {
        const char *name;
        bool applied;
        std::vector<DesktopVaultSyncItem> left;
        bool carried;
    } cases[] = {
        {"a row rewritten by the pass", true, {confirmed, answered.back()}, true},
        {"an item of the answer gone", true, {confirmed}, true},
        {"another item tracked", true, {confirmed, answered.back(), other}, false},
        {"the pass went ahead without an answer", false, {confirmed, answered.back()}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            SqliteDesktopStateStore store(made.database);
            ASSERT_TRUE(store.open());
            ASSERT_TRUE(store.clear_vault_sync_items(made.sync_root_id));
            ASSERT_TRUE(store.save_vault_sync_items(c.left));
        }
        auto pass = pass_for(context_of(made));
        pass->root = root_of(made);
        pass->tracked_items = VaultSyncTrackedTable(answered.cbegin(), answered.cend());
        if (c.applied)
            pass->applied_safety_fingerprint = fingerprint_of(answered);
        vault_sync_carry_safety_decision(*pass);
        const QString key = vault_sync_safety_decision_key(made.sync_root_id, fingerprint_of(c.left));
        const std::optional<QString> stored = pass->store->setting(key);
        EXPECT_EQ(stored.value_or(QString()), c.carried ? QStringLiteral("apply") : QString());
        if (stored) {
            ASSERT_TRUE(pass->store->remove_setting(key));
        }
    }
}

// With the review switched off an emptied folder's tracked items go to Vault Trash, one per
// pass, with no event; nothing comes back to the folder.
TEST_F(VaultSyncSafetyGateTest, SwitchedOffTheEmptiedFolderGoesToVaultTrashOnePerPass)
{
    const SyncedRoot made = synced_root(QStringLiteral("off"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("docs/c.txt")});
    empty_local(made);
    VaultSyncWorkerContext c = context_of(made);
    c.pause_on_empty_scan = false;
    int passes = 0;
    for (qsizetype sent = 0; passes < 12; ++passes) {
        const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        EXPECT_FALSE(r.paused);
        EXPECT_FALSE(r.safety_event.has_value());
        EXPECT_TRUE(r.download_specs.isEmpty());
        EXPECT_LE(vault_trash_requests() - sent, 1);
        sent = vault_trash_requests();
        if (!r.replan_requested)
            break;
    }
    EXPECT_LT(passes, 12);
    expect_tree_in_vault_trash(made);
}

// A cancel noticed while planning ends the pass there: no review, nothing applied.
TEST_F(VaultSyncSafetyGateTest, ACancelWhilePlanningEndsThePassWithoutAReview)
{
    const SyncedRoot made = synced_root(QStringLiteral("cancelled"), {}, {QStringLiteral("a.txt")});
    empty_local(made);
    auto pass = pass_for(context_of(made));
    for (auto phase : {vault_sync_load_remote_snapshot, vault_sync_load_tracked_state, vault_sync_build_remote_tree,
             vault_sync_scan_local_folder, vault_sync_recover_mutation_intents, vault_sync_compare_content})
        ASSERT_FALSE(phase(*pass));
    pass->context.cancel_flag->store(true);
    const VaultSyncPhaseExit exit = vault_sync_plan_changes(*pass);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->cancelled);
    EXPECT_EQ(exit->message, QStringLiteral("Vault Sync canceled"));
    EXPECT_FALSE(exit->paused);
    EXPECT_FALSE(exit->safety_event.has_value());
    EXPECT_EQ(vault_writes(), QStringList());
}

// The planner reads none of the scan's identities, so a large folder's wait in a file while it
// plans, and come back whole for the uploads it plans: each still the one its scan proved.
TEST_F(VaultSyncSafetyGateTest, ALargeFoldersScanIdentitiesComeBackWholeAfterPlanning)
{
    const SyncedRoot made = synced_root(QStringLiteral("large"), {}, {QStringLiteral("a.txt")});
    constexpr int kNewFiles = 2100;
    const auto name = [](int i) { return QStringLiteral("new-%1.txt").arg(i); };
    for (int i = 0; i < kNewFiles; ++i) {
        QFile file(made.local_root + QLatin1Char('/') + name(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray::number(i)), QByteArray::number(i).size());
    }
    auto pass = pass_for(context_of(made));
    for (auto phase : { vault_sync_load_remote_snapshot, vault_sync_load_tracked_state,
             vault_sync_build_remote_tree, vault_sync_scan_local_folder,
             vault_sync_recover_mutation_intents, vault_sync_compare_content })
        ASSERT_FALSE(phase(*pass));
    const qsizetype proven = pass->scan_source_identities.size();
    ASSERT_GE(proven, kNewFiles);
    std::vector<std::optional<DesktopUploadSourceIdentity>> before;
    for (qsizetype i = 0; i < pass->local_files.size(); ++i)
        before.push_back(pass->scan_source_identities.at(i));
    ASSERT_FALSE(vault_sync_plan_changes(*pass));
    EXPECT_FALSE(pass->scan_source_identities.aside());
    EXPECT_EQ(pass->scan_source_identities.size(), proven);
    for (qsizetype i = 0; i < pass->local_files.size(); ++i) {
        const std::optional<DesktopUploadSourceIdentity> after = pass->scan_source_identities.at(i);
        ASSERT_EQ(after.has_value(), before[std::size_t(i)].has_value()) << i;
        if (after) {
            EXPECT_TRUE(desktop_upload_source_identity_matches(*after, *before[std::size_t(i)])) << i;
        }
    }
    EXPECT_GT(pass->plan.actions.size() + pass->plan.deferred_uploads, 0);
    // Nothing of them is left in the agent's folder.
    const QStringList left = QDir(QFileInfo(made.database).absolutePath())
                                 .entryList({ QStringLiteral(".vault-sync-aside-*") }, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty());
}

// Planning is when the pass holds the most: what no later phase reads is let go before it (the
// vault tree by object id, once content comparison is done), and its input shares the pass's
// tables instead of copying them.
TEST_F(VaultSyncSafetyGateTest, PlanningHoldsNoSecondCopyOfThePassTables)
{
    const SyncedRoot made = synced_root(QStringLiteral("released"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("docs/b.txt")});
    auto pass = pass_for(context_of(made));
    for (auto phase : { vault_sync_load_remote_snapshot, vault_sync_load_tracked_state,
             vault_sync_build_remote_tree, vault_sync_scan_local_folder,
             vault_sync_recover_mutation_intents })
        ASSERT_FALSE(phase(*pass));
    EXPECT_EQ(pass->remote_paths_by_object_id.size(), 3);
    ASSERT_FALSE(vault_sync_compare_content(*pass));
    EXPECT_TRUE(pass->remote_paths_by_object_id.isEmpty());
    ASSERT_FALSE(vault_sync_plan_changes(*pass));
    EXPECT_EQ(pass->remote_nodes.size(), 3);
    EXPECT_EQ(pass->tracked_items.size(), 3);
    EXPECT_TRUE(pass->plan_input.tracked_items.isSharedWith(pass->tracked_items));
    EXPECT_TRUE(pass->plan_input.local_files.isSharedWith(pass->local_files));
    EXPECT_TRUE(pass->plan.actions.isEmpty());
    EXPECT_EQ(vault_writes(), QStringList());
}

// The scan's index by path is the apply phase's and the held uploads' save's: the planner builds
// its own, so the pass lets it go while the planner runs. A plan with actions, or one that holds
// uploads for later batches (a full transfer queue leaves it no action at all), gets it back as
// recovery left it; one with neither never reads it again.
TEST_F(VaultSyncSafetyGateTest, TheScansIndexByPathWaitsOutPlanningAndComesBackOnlyForAPlanWithActions)
{
    const struct
    {
        const char *name;
        bool edited;
        // The transfer queue's room; negative: no limit.
        std::int32_t admission_limit;
        bool actions;
    } cases[] = {
        {"in step", false, -1, false},
        {"a new file to upload", true, -1, true},
        {"a new file held by a full queue", true, 0, false},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.name);
        const SyncedRoot made = synced_root(QStringLiteral("index ") + QString::fromLatin1(one.name),
            {QStringLiteral("docs")}, {QStringLiteral("a.txt"), QStringLiteral("docs/b.txt")});
        if (one.edited) {
            QFile file(made.local_root + QStringLiteral("/docs/new.txt"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write("new"), 3);
        }
        VaultSyncWorkerContext context = context_of(made);
        context.transfer_admission_limit = one.admission_limit;
        auto pass = pass_for(context);
        for (auto phase : {vault_sync_load_remote_snapshot, vault_sync_load_tracked_state,
                 vault_sync_build_remote_tree, vault_sync_scan_local_folder,
                 vault_sync_recover_mutation_intents, vault_sync_compare_content})
            ASSERT_FALSE(phase(*pass));
        const QHash<QString, VaultSyncLocalNodeIndex> recovered = pass->local_nodes_by_path;
        ASSERT_EQ(recovered.size(), one.edited ? 4 : 3);
        ASSERT_FALSE(vault_sync_plan_changes(*pass));
        EXPECT_EQ(pass->plan.actions.isEmpty(), !one.actions);
        EXPECT_EQ(pass->plan.deferred_upload_list.size(), one.admission_limit == 0 ? 1u : 0u);
        if (!one.edited) {
            EXPECT_TRUE(pass->local_nodes_by_path.isEmpty());
            continue;
        }
        ASSERT_EQ(pass->local_nodes_by_path.size(), recovered.size());
        for (auto it = recovered.cbegin(); it != recovered.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            EXPECT_EQ(pass->local_node_at(it.key()),
                vault_sync_local_node_at(pass->local_dirs, pass->local_files, recovered, it.key()));
            EXPECT_NE(pass->local_node_at(it.key()), nullptr);
        }
        EXPECT_TRUE(pass->scan_source_identity(QStringLiteral("docs/new.txt")));
    }
}

// A scanned entry the vault holds at its path under the same name keeps the vault node's copy of
// that name through planning; any other keeps its own. Each still reads as it was listed.
TEST_F(VaultSyncSafetyGateTest, AScannedNameTheVaultHoldsAtItsPathIsKeptOnce)
{
    const SyncedRoot made = synced_root(QStringLiteral("names"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("docs/b.txt"), QStringLiteral("docs/c.txt")});
    struct Case
    {
        QString path;
        bool shares_vault_name;
    };
    const std::vector<Case> cases{
        {QStringLiteral("docs"), true},
        {QStringLiteral("a.txt"), true},
        {QStringLiteral("docs/b.txt"), true},
        // Edited here: the vault still holds it at that path under that name.
        {QStringLiteral("docs/c.txt"), true},
        {QStringLiteral("new.txt"), false},
        {QStringLiteral("docs/new folder"), false},
    };
    for (const auto &[path, bytes] : {std::pair{"/docs/c.txt", "edited here"}, std::pair{"/new.txt", "new"}}) {
        QFile file(made.local_root + QLatin1String(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), static_cast<qint64>(qstrlen(bytes)));
    }
    ASSERT_TRUE(QDir().mkpath(made.local_root + QStringLiteral("/docs/new folder")));
    auto pass = pass_for(context_of(made));
    for (auto phase : {vault_sync_load_remote_snapshot, vault_sync_load_tracked_state, vault_sync_build_remote_tree,
             vault_sync_scan_local_folder, vault_sync_recover_mutation_intents, vault_sync_compare_content})
        ASSERT_FALSE(phase(*pass));
    const auto local_of = [&pass](const QString &path) -> const LocalNode * {
        for (const QList<LocalNode> *nodes : {&pass->local_dirs, &pass->local_files}) {
            for (const LocalNode &node : *nodes) {
                if (node.relative_path() == path)
                    return &node;
            }
        }
        return nullptr;
    };
    for (const Case &c : cases)
        ASSERT_NE(local_of(c.path), nullptr) << c.path.toStdString();
    ASSERT_FALSE(vault_sync_plan_changes(*pass));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const LocalNode *local = local_of(c.path);
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->name(), c.path.section(QLatin1Char('/'), -1));
        const auto remote = pass->remote_nodes.constFind(c.path);
        EXPECT_EQ(remote != pass->remote_nodes.cend() && remote->name.isSharedWith(local->name()),
            c.shares_vault_name);
    }
}

// The comparison's tables come on top of both trees, when the pass holds nearly as much as when
// it plans: by then a scanned name the vault holds at its path is already kept once. Where the
// rows know the entries, both trees take their names from the rows' paths even before.
TEST_F(VaultSyncSafetyGateTest, AScannedNameTheVaultHoldsIsKeptOnceFromTheComparisonOn)
{
    const SyncedRoot made = synced_root(QStringLiteral("early names"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("docs/b.txt")});
    ASSERT_TRUE(QDir().mkpath(made.local_root + QStringLiteral("/docs/new folder")));
    auto pass = pass_for(context_of(made));
    for (auto phase : {vault_sync_load_remote_snapshot, vault_sync_load_tracked_state, vault_sync_build_remote_tree,
             vault_sync_scan_local_folder, vault_sync_recover_mutation_intents})
        ASSERT_FALSE(phase(*pass));
    const auto shared_names = [&pass] {
        QStringList shared;
        for (const QList<LocalNode> *nodes : {&pass->local_dirs, &pass->local_files}) {
            for (const LocalNode &node : *nodes) {
                const auto remote = pass->remote_nodes.constFind(node.relative_path());
                if (remote != pass->remote_nodes.cend() && remote->name.isSharedWith(node.name()))
                    shared << node.relative_path();
            }
        }
        shared.sort();
        return shared;
    };
    EXPECT_EQ(shared_names(),
        (QStringList{QStringLiteral("a.txt"), QStringLiteral("docs"), QStringLiteral("docs/b.txt")}));
    ASSERT_FALSE(vault_sync_compare_content(*pass));
    EXPECT_EQ(shared_names(),
        (QStringList{QStringLiteral("a.txt"), QStringLiteral("docs"), QStringLiteral("docs/b.txt")}));
}

// The gate's coverage rule: a planned local trash that covers every tracked row means the empty
// folder is what the vault asked for, so there is nothing to review.
TEST_F(VaultSyncSafetyGateTest, PlannedLocalTrashThatCoversEveryRowIsNoEmptiedFolder)
{
    const auto row = [](const QString &path, const QString &kind, const QString &local = {}) {
        DesktopVaultSyncItem item;
        item.sync_root_id = QStringLiteral("root-1");
        item.relative_path = path;
        item.local_relative_path = local;
        item.object_id = QStringLiteral("id:") + path;
        item.object_kind = kind;
        return item;
    };
    const auto action = [](ActionKind kind, const QString &path, const QString &local = {}) {
        Action a;
        a.kind = kind;
        a.relative_path = path;
        a.local_relative_path = local;
        return a;
    };
    const struct
    {
        const char *name;
        std::vector<DesktopVaultSyncItem> rows;
        QList<Action> actions;
        bool paused;
    } cases[] = {
        // Nothing would change: the pass that plans the first change asks.
        {"no plan", {row("docs", "folder"), row("docs/a.txt", "file")}, {}, false},
        {"the tree trashed", {row("docs", "folder"), row("docs/a.txt", "file")},
            {action(ActionKind::TrashLocalTree, "docs")}, false},
        {"the tree trashed by its local path", {row("docs", "folder", "Docs"), row("docs/a.txt", "file", "Docs/a.txt")},
            {action(ActionKind::TrashLocalTree, "elsewhere", "Docs")}, false},
        {"only the file trashed", {row("docs", "folder"), row("docs/a.txt", "file")},
            {action(ActionKind::TrashLocalFile, "docs/a.txt")}, true},
        {"every file trashed", {row("a.txt", "file"), row("./b.txt", "file")},
            {action(ActionKind::TrashLocalFile, "b.txt"), action(ActionKind::TrashLocalFile, "a.txt")}, false},
        {"a sibling tree is no cover", {row("docs", "folder"), row("docs2/a.txt", "file")},
            {action(ActionKind::TrashLocalTree, "docs")}, true},
        {"other actions cover nothing", {row("a.txt", "file")},
            {action(ActionKind::DeleteRemote, "a.txt"), action(ActionKind::Download, "a.txt")}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto pass = pass_for(context());
        pass->tracked_items = VaultSyncTrackedTable(c.rows.cbegin(), c.rows.cend());
        pass->plan.actions = c.actions;
        const VaultSyncPhaseExit exit = vault_sync_check_safety(*pass);
        EXPECT_EQ(exit.has_value(), c.paused);
        if (exit) {
            EXPECT_TRUE(exit->paused);
            EXPECT_TRUE(exit->safety_event.has_value());
        }
        // Any local entry at all ends the question, covered or not.
        LocalNode left;
        left.set_relative_path(QStringLiteral("left.txt"));
        pass->local_files.append(left);
        EXPECT_FALSE(vault_sync_check_safety(*pass).has_value());
    }
}

// ---- the review's fingerprint against the vectors ----

QJsonArray vector_section(const char *name)
{
    QFile file(QStringLiteral(VF_VAULT_SYNC_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << VF_VAULT_SYNC_VECTORS;
    const QJsonArray entries
        = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(name)).toArray();
    EXPECT_FALSE(entries.isEmpty()) << name;
    return entries;
}

QJsonArray safety_vectors()
{
    return vector_section("safety_fingerprints");
}

TEST(VaultSyncSafetyVectors, DownloadReplacementIntentIdsMatchTheGenerator)
{
    for (const QJsonValue &value : vector_section("download_replacement_intent_ids")) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(vault_sync_download_replacement_intent_id(entry.value(QStringLiteral("sync_root_id")).toString(),
                      entry.value(QStringLiteral("object_id")).toString()),
            entry.value(QStringLiteral("intent_id")).toString())
            << QJsonDocument(entry).toJson(QJsonDocument::Compact).toStdString();
    }
}

TEST(VaultSyncSafetyVectors, FingerprintTextsHashesAndEventsMatchTheGenerator)
{
    QHash<QString, QString> by_name;
    for (const QJsonValue &value : safety_vectors()) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        SCOPED_TRACE(name.toStdString());
        const QJsonObject r = entry.value(QStringLiteral("root")).toObject();
        DesktopVaultSyncRoot root;
        root.sync_root_id = r.value(QStringLiteral("sync_root_id")).toString();
        root.workspace_id = r.value(QStringLiteral("workspace_id")).toString();
        root.vault_id = r.value(QStringLiteral("vault_id")).toString();
        root.scope_object_id = r.value(QStringLiteral("scope_object_id")).toString();
        root.local_path = r.value(QStringLiteral("local_path")).toString();
        const QJsonObject w = entry.value(QStringLiteral("workspace")).toObject();
        vault::VaultWorkspace workspace;
        workspace.is_shared_scope = w.value(QStringLiteral("is_shared_scope")).toBool();
        workspace.root_object_id = w.value(QStringLiteral("root_object_id")).toString();
        std::vector<DesktopVaultSyncItem> rows;
        for (const QJsonValue &row_value : entry.value(QStringLiteral("tracked_items")).toArray()) {
            const QJsonObject o = row_value.toObject();
            DesktopVaultSyncItem row;
            row.relative_path = o.value(QStringLiteral("relative_path")).toString();
            row.local_relative_path = o.value(QStringLiteral("local_relative_path")).toString();
            row.object_id = o.value(QStringLiteral("object_id")).toString();
            row.object_kind = o.value(QStringLiteral("object_kind")).toString();
            row.object_version = o.value(QStringLiteral("object_version")).toInt();
            row.deleted = o.value(QStringLiteral("deleted")).toBool();
            rows.push_back(row);
        }
        const QString reason = entry.value(QStringLiteral("reason")).toString();
        const int files = entry.value(QStringLiteral("tracked_file_items")).toInt();
        EXPECT_EQ(vault_sync_safety_fingerprint_text(reason, root, rows, files),
            entry.value(QStringLiteral("text")).toString());
        const DesktopVaultSyncSafetyEvent event = build_vault_sync_safety_event(reason, root, workspace, rows, 3, 4, 5, 6, files);
        const QString fingerprint = entry.value(QStringLiteral("fingerprint")).toString();
        EXPECT_EQ(event.fingerprint, fingerprint);
        const QJsonObject e = entry.value(QStringLiteral("event")).toObject();
        EXPECT_EQ(event.sync_root_id, e.value(QStringLiteral("sync_root_id")).toString());
        EXPECT_EQ(event.workspace_id, e.value(QStringLiteral("workspace_id")).toString());
        EXPECT_EQ(event.vault_id, e.value(QStringLiteral("vault_id")).toString());
        EXPECT_EQ(event.scope_object_id, e.value(QStringLiteral("scope_object_id")).toString());
        EXPECT_EQ(event.reason, e.value(QStringLiteral("reason")).toString());
        EXPECT_EQ(event.affected_count, e.value(QStringLiteral("affected_count")).toInt());
        QStringList paths;
        for (const QJsonValue &path : e.value(QStringLiteral("affected_paths")).toArray())
            paths.append(path.toString());
        EXPECT_EQ(event.affected_paths, paths);
        EXPECT_TRUE(event.pending);
        EXPECT_EQ(event.title, kReviewTitle);
        EXPECT_EQ(event.message, kReviewMessage);
        EXPECT_EQ(event.local_path, root.local_path);
        EXPECT_EQ(event.local_files, 3);
        EXPECT_EQ(event.local_dirs, 4);
        EXPECT_EQ(event.remote_items, 5);
        EXPECT_EQ(event.planned_remote_deletions, 6);
        EXPECT_EQ(event.tracked_file_items, files);
        by_name.insert(name, fingerprint);
    }
    // The generator's cases that must agree, and the one that must not.
    const QString three = by_name.value(QStringLiteral("three rows"));
    ASSERT_FALSE(three.isEmpty());
    EXPECT_EQ(by_name.value(QStringLiteral("three rows reordered and repeated: same as three rows")), three);
    EXPECT_NE(by_name.value(QStringLiteral("one version changed")), three);
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
