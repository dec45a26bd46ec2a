// Two devices edit the same five files and their uploads race for the names: the device that
// prepares second meets 409. Its edit used to stay on its own disk for good while both roots
// said they were current; now every version ends in the vault (current or a revision) and on
// both disks, as the file or as its conflict copy, and one more pass plans nothing. And a 409
// the vault keeps giving backs off instead of looping.

#include "vault_sync_two_devices.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_race_test {

constexpr int kFiles = 5;
// The crash point after an upload's prepare and its first saved progress, before it finalises.
constexpr auto kAfterPrepare = "vault.upload.progress_saved";

QString file_name(int i)
{
    return QStringLiteral("c%1.txt").arg(i);
}

class VaultSyncRaceTest : public TwoDevicesTest
{
protected:
    // Every race is watched: neither device may say it is current while a version of its own is
    // only on its disk, nor while its folder and the vault differ.
    void SetUp() override
    {
        TwoDevicesTest::SetUp();
        watch_current_status();
    }

    // Both devices running and current with c1 … c5 from A. `b_sign_ins`: the service's
    // sign-ins that B's start opened, so a one-off reply can be aimed at B alone.
    bool paired_with_files(Ledger &ledger, QStringList *b_sign_ins = nullptr)
    {
        if (!QDir().mkpath(a.folder) || !QDir().mkpath(b.folder))
            return false;
        for (int i = 1; i <= kFiles; ++i) {
            if (!ledger.write(a.folder + QLatin1Char('/') + file_name(i), QStringLiteral("base-c%1").arg(i)))
                return false;
        }
        if (!start_device(a) || !enable(a))
            return false;
        const QStringList before_b = host.service().sign_ins(account.username);
        if (!start_device(b) || !enable(b))
            return false;
        if (b_sign_ins) {
            *b_sign_ins = host.service().sign_ins(account.username);
            b_sign_ins->removeIf([&before_b](const QString &sign_in) { return before_b.contains(sign_in); });
        }
        return true;
    }

    // Every file edited on the device, each edit a version of its own ("A-c1", …).
    static bool edit_all(const Device &device, Ledger &ledger)
    {
        for (int i = 1; i <= kFiles; ++i) {
            if (!ledger.write(device.folder + QLatin1Char('/') + file_name(i),
                              QStringLiteral("%1-c%2").arg(device.name).arg(i)))
                return false;
        }
        return true;
    }

    // Both devices edit every file while paused; then A's uploads start and stop at their
    // first block, each holding its name.
    void edit_both_and_start_a_held(Ledger &ledger)
    {
        ASSERT_TRUE(pause(a));
        ASSERT_TRUE(pause(b));
        ASSERT_TRUE(edit_all(a, ledger));
        ASSERT_TRUE(edit_all(b, ledger));
        for (int i = 1; i <= kFiles; ++i)
            ASSERT_TRUE(host.service().vault_blocks_hold(object_at(file_name(i)), 0, QStringLiteral("put"), 0));
        ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.resume"), {{QStringLiteral("sync_root_id"), a.root_id}}));
    }

    // Both devices edit every file: A while paused, B while stopped; B then starts again and
    // dies at `crash_point` in its first pass. `stalled_prepares`: that many of B's prepares
    // never reach the vault.
    void edit_both_with_b_killed(Ledger &ledger, const char *crash_point, int stalled_prepares = 0)
    {
        b.remember_password = true;
        ASSERT_TRUE(paired_with_files(ledger));
        ASSERT_TRUE(pause(a));
        ASSERT_TRUE(edit_all(a, ledger));
        QString error;
        ASSERT_TRUE(b.agent->stop(&error)) << error.toStdString();
        ASSERT_TRUE(edit_all(b, ledger));
        const QString prepare = QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(vault.vault_id);
        devservice::DevFault stalled;
        stalled.stall = true;
        for (int i = 0; i < stalled_prepares; ++i)
            host.service().queue_fault(prepare, stalled);
        ASSERT_TRUE(restart_device(b, QString::fromLatin1(crash_point)));
        ASSERT_TRUE(b.process().wait_for_crash(kSettleMs)) << b.log_tail();
        host.service().clear_faults(prepare);
    }

    // A's uploads go out and settle; then B starts again with what its death left.
    void settle_a_then_start_b(const Ledger &ledger)
    {
        const int a_before = a.passes();
        ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.resume"), {{QStringLiteral("sync_root_id"), a.root_id}}));
        ASSERT_TRUE(settle(a, a_before));
        expect_current_only_when_in_the_vault(a, ledger);
        ASSERT_TRUE(restart_device(b));
    }

    [[nodiscard]] static QByteArray log_of(const Device &device)
    {
        return device.process().fixture().log_bytes();
    }

    // A prepare, refresh, complete or finalize of the device's uploads was answered 409.
    [[nodiscard]] static bool met_409(const Device &device)
    {
        for (const QByteArray &line : log_of(device).split('\n')) {
            if (line.contains("desktop_vault ") && line.contains("_failed ") && line.contains(" status=409 "))
                return true;
        }
        return false;
    }

    // What a device's passes and transfers did, one line each, for a failure to show.
    [[nodiscard]] static std::string sync_story(const Device &device)
    {
        static const char *const kinds[] = {"worker_plan ", "upload_ended ", "download_ended ", "upload_met_vault_change ",
                                            "_failed ", "resume_restore ", "auto_resume ", "watcher_reset ",
                                            "bootstrap_", "Starting Application"};
        std::string story = "\n" + device.name.toStdString() + ":\n";
        for (const QByteArray &line : log_of(device).split('\n')) {
            if (std::any_of(std::begin(kinds), std::end(kinds), [&line](const char *kind) { return line.contains(kind); })) {
                const qsizetype at = line.indexOf(" : ");
                story += line.mid(at < 0 ? 0 : at + 3, 420).toStdString() + '\n';
            }
        }
        return story;
    }

    // The edits' versions: each in the vault, as the file or an earlier revision, and on both
    // disks, as the file or its conflict copy.
    void expect_every_edit_in_the_vault_and_on_both_disks(const Ledger &ledger)
    {
        const Whereabouts found = whereabouts(ledger);
        bool missing = false;
        for (const Ledger::Version &version : ledger.versions()) {
            if (version.label.startsWith(QLatin1String("base-")))
                continue;
            const QStringList places = found.of(version.label);
            const auto on = [&places](const QString &device) {
                return std::any_of(places.begin(), places.end(), [&device](const QString &place) {
                    return place.startsWith(QStringLiteral("current on %1:").arg(device))
                           || place.startsWith(QStringLiteral("conflict copy on %1:").arg(device));
                });
            };
            const bool in_vault = places.contains(QStringLiteral("vault")) || places.contains(QStringLiteral("vault revision"));
            const bool everywhere = in_vault && on(QStringLiteral("A")) && on(QStringLiteral("B"));
            EXPECT_TRUE(everywhere) << version.label.toStdString() << " is at: "
                                    << places.join(QStringLiteral("; ")).toStdString();
            missing = missing || !everywhere;
        }
        if (missing)
            ADD_FAILURE() << "how the devices got there:" << sync_story(a) << sync_story(b);
    }

    // A root that says it is current holds no version of its own that the vault lacks.
    void expect_current_only_when_in_the_vault(const Device &device, const Ledger &ledger)
    {
        if (device.sync().value(QStringLiteral("status_text")).toString() != QLatin1String(kCurrentText))
            return;
        const Whereabouts found = whereabouts(ledger, {&device});
        for (const Ledger::Version &version : ledger.versions_with_prefix(device.name + QLatin1Char('-'))) {
            const QStringList places = found.of(version.label);
            EXPECT_TRUE(places.contains(QStringLiteral("vault")) || places.contains(QStringLiteral("vault revision")))
                << device.name.toStdString() << " says it is current while " << version.label.toStdString()
                << " is only at: " << places.join(QStringLiteral("; ")).toStdString();
        }
    }

    // One more pass on each device plans nothing and writes nothing to the vault.
    void expect_steady()
    {
        host.service().clear_requests();
        for (Device *device : {&a, &b}) {
            std::vector<PlanCounts> planned;
            ASSERT_TRUE(sync_now(*device, &planned));
            ASSERT_FALSE(planned.empty()) << device->name.toStdString() << " ran no pass";
            for (const PlanCounts &counts : planned)
                EXPECT_EQ(plan_changes(counts), QStringList()) << device->name.toStdString();
            EXPECT_EQ(device->sync().value(QStringLiteral("status_text")).toString(), QString::fromLatin1(kCurrentText));
        }
        EXPECT_EQ(vault_writes(), QStringList());
    }

    // Every edit ends everywhere it should, with nothing lost and nothing left to do.
    void expect_settled_everywhere(const Ledger &ledger)
    {
        ASSERT_TRUE(converge());
        expect_equal_folders();
        expect_every_edit_in_the_vault_and_on_both_disks(ledger);
        // Only what the test itself wrote over on both devices may have aged out of the vault.
        QStringList gone = lost(ledger);
        gone.removeIf([](const QString &label) { return label.startsWith(QLatin1String("base-")); });
        EXPECT_EQ(gone, QStringList());
        expect_steady();
    }
};

TEST_F(VaultSyncRaceTest, SimultaneousEditsOfFiveFilesOnBothDevicesEndInTheVaultAndOnBothDisks)
{
    // B opens by the recovery phrase: the bootstrap its sign-in left due runs after that unlock,
    // which once reset B's syncing root and left its edits in its Sync Trash.
    b.remember_password = false;
    Ledger ledger;
    ASSERT_TRUE(paired_with_files(ledger));
    // A's uploads stop at their first block, holding their names, so B's prepares of them
    // certainly come second.
    ASSERT_NO_FATAL_FAILURE(edit_both_and_start_a_held(ledger));
    ASSERT_TRUE(a.process().wait_for([this] { return host.service().vault_blocks_held_count() > 0; }, kSettleMs))
        << a.log_tail();
    const int b_before = b.passes();
    ASSERT_TRUE(sync_request(b, QStringLiteral("vault.sync.resume"), {{QStringLiteral("sync_root_id"), b.root_id}}));
    ASSERT_TRUE(b.process().wait_for([&] { return met_409(b); }, kSettleMs)) << b.log_tail();
    host.service().vault_blocks_disarm();
    host.service().release_held();

    ASSERT_TRUE(settle(b, b_before));
    expect_current_only_when_in_the_vault(b, ledger);
    expect_settled_everywhere(ledger);
}

TEST_F(VaultSyncRaceTest, SimultaneousEditsWithOneDeviceKilledAfterItsPrepareEndInTheVaultAndOnBothDisks)
{
    // B's first pass after the start prepares its uploads and dies with them unfinished.
    Ledger ledger;
    ASSERT_NO_FATAL_FAILURE(edit_both_with_b_killed(ledger, kAfterPrepare));
    ASSERT_NO_FATAL_FAILURE(settle_a_then_start_b(ledger));
    expect_settled_everywhere(ledger);
}

TEST_F(VaultSyncRaceTest, SimultaneousEditsWithOneDeviceKilledAfterOneOfItsPreparesEndInTheVaultAndOnBothDisks)
{
    // Only one of B's prepares reaches the vault before B dies: A takes the other four names,
    // and B's resumed uploads of them meet 409 while its first pass plans around them.
    Ledger ledger;
    ASSERT_NO_FATAL_FAILURE(edit_both_with_b_killed(ledger, kAfterPrepare, kFiles - 1));
    ASSERT_NO_FATAL_FAILURE(settle_a_then_start_b(ledger));
    expect_settled_everywhere(ledger);
}

TEST_F(VaultSyncRaceTest, SimultaneousEditsWithOneDeviceKilledBeforeItsPreparesEndInTheVaultAndOnBothDisks)
{
    // B dies once its uploads are queued, before any prepare: A takes every name.
    Ledger ledger;
    ASSERT_NO_FATAL_FAILURE(edit_both_with_b_killed(ledger, "vault_sync.queue.saved"));
    ASSERT_NO_FATAL_FAILURE(settle_a_then_start_b(ledger));
    expect_settled_everywhere(ledger);
}

// The open workspace as the next list says it, changed so that B's vault is opened again and
// its root reset: its rights, or the scope it searches.
struct ResetDuring409
{
    const char *name;
    std::function<void(QJsonObject &record)> change;
    // B takes no change to the vault until the list gives it back.
    bool read_only;
};

class VaultSyncResetDuring409Test : public VaultSyncRaceTest, public ::testing::WithParamInterface<ResetDuring409>
{
protected:
    [[nodiscard]] static int vault_created_resets(const Device &device)
    {
        int count = 0;
        for (const QByteArray &line : log_of(device).split('\n'))
            count += line.contains("vault_sync watcher_reset generation=") && line.contains(" reason=vault-created ");
        return count;
    }

    // The bootstraps the device's sign-in and unlock asked for have ended: a list of workspaces
    // of theirs would take the list the test means for the refresh. An unlock that lands while
    // another bootstrap runs is folded into it and may end under that one's reason: any end
    // after the unlock counts. A sign-in's bootstrap put off runs later as a retry and lists the
    // workspaces then, unless a bootstrap that began meanwhile (the unlock's) took its place,
    // which that one says in the retry's name once it has ended.
    static ::testing::AssertionResult unlock_bootstrap_ended(Device &device)
    {
        // A bootstrap put off counts as ended only for the unlock's: its retry is what follows.
        const auto end_after = [](const QString &log, qsizetype from, const QString &reason) {
            QStringList ends{QStringLiteral("vault_sync bootstrap_done ") + reason,
                             QStringLiteral("vault_sync bootstrap_skipped ") + reason,
                             QStringLiteral("vault remembered_unlock_invalid "),
                             QStringLiteral("vault remembered_unlock_discarded ")};
            if (reason.isEmpty())
                ends.append(QStringLiteral("vault_sync bootstrap_deferred_for_ipc "));
            return std::any_of(ends.begin(), ends.end(),
                               [&](const QString &line) { return log.indexOf(line, from) >= 0; });
        };
        const bool ended = device.process().wait_for(
            [&] {
                const QString log = device.agent->log_text();
                const qsizetype unlocked = log.lastIndexOf(QLatin1String("desktop_agent vault key_material_unlock_ok "));
                if (unlocked < 0 || !end_after(log, unlocked, QString()))
                    return false;
                const qsizetype put_off = log.lastIndexOf(QLatin1String("vault_sync bootstrap_deferred_for_ipc "));
                return put_off < 0 || end_after(log, put_off, QStringLiteral("reason=retry "));
            },
            kSettleMs);
        QString error;
        if (ended && device.agent->wait_for_deferred_bootstrap(&error))
            return ::testing::AssertionSuccess();
        // What the agent did about its bootstraps, which the log's tail has long scrolled past.
        QStringList lines;
        for (const QString &line : device.agent->log_text().split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("vault_sync bootstrap")) || line.contains(QLatin1String("remembered_unlock"))
                || line.contains(QLatin1String("key_material_unlock")) || line.contains(QLatin1String("refresh_workspaces")))
                lines.append(line);
        }
        return ::testing::AssertionFailure() << device.name.toStdString() << "'s unlock bootstrap did not end "
                                             << (ended ? error.toStdString() : std::string()) << "; its lines:\n"
                                             << lines.join(QLatin1Char('\n')).toStdString() << "\n";
    }

    // The device's workspace lists and root resets, which its log's tail no longer shows.
    [[nodiscard]] static QByteArray lists_and_resets(const Device &device)
    {
        QByteArrayList lines;
        for (const QByteArray &line : log_of(device).split('\n')) {
            if (line.contains("op=list_workspaces ") || line.contains("refresh_workspaces_ok")
                || line.contains("vault_sync watcher_reset ") || line.contains("vault_sync bootstrap"))
                lines.append(line);
        }
        return lines.join('\n');
    }

    // B asks for a pass and it ends, with no follow-up due: a read-only root never says
    // "current", so settle() cannot tell.
    bool pass_of_b()
    {
        const int before = b.passes();
        if (!sync_request(b, QStringLiteral("vault.sync.now")))
            return false;
        return b.process().wait_for(
            [&] {
                return b.passes() > before && vf::test_support::vault_sync_last_result_taken(log_of(b), b.root_id)
                       && !b.follow_up_due();
            },
            kSettleMs);
    }

    // B's workspace list answered as `record` (the service's own answer when empty); true once
    // that reset B's root, the root is back and a pass of it ended. A's own lists (its browser
    // refreshes after a pass) once took the reply meant for B: it names B's sign-in.
    bool reopen_b(const std::optional<QJsonObject> &record)
    {
        if (record) {
            EXPECT_EQ(b_sign_ins_.size(), 1) << b_sign_ins_.join(QLatin1Char(' ')).toStdString();
            if (b_sign_ins_.size() != 1)
                return false;
            devservice::DevFault listed;
            listed.status = 200;
            listed.body = QJsonDocument(QJsonArray{*record}).toJson(QJsonDocument::Compact);
            listed.sign_in = b_sign_ins_.front();
            host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), listed);
        }
        const int resets = vault_created_resets(b);
        const int a_lists = log_of(a).count("op=list_workspaces ");
        const int b_lists = log_of(b).count("op=list_workspaces ");
        if (!b.agent->request(QStringLiteral("vault.refreshWorkspaces")).valid)
            return false;
        if (!b.process().wait_for([&] { return vault_created_resets(b) > resets; }, kSettleMs)) {
            // The queued list goes to whichever device asks first: A's own refresh may take it.
            ADD_FAILURE() << "B's root was not reset; workspace lists since the list was queued: A "
                          << log_of(a).count("op=list_workspaces ") - a_lists << ", B "
                          << log_of(b).count("op=list_workspaces ") - b_lists << "\nB's lists and resets:\n"
                          << lists_and_resets(b).toStdString() << "\nA's log:\n" << a.log_tail();
            return false;
        }
        return b.agent->wait_for_sync(
                   [&](const QJsonObject &sync) {
                       return sync.value(QStringLiteral("enabled")).toBool()
                              && sync.value(QStringLiteral("root"))[QStringLiteral("sync_root_id")].toString() == b.root_id;
                   },
                   kSettleMs)
               && pass_of_b();
    }

    // B's snapshot comes to say the root is read-only, or writable. The pass that decided it is
    // seen ended in B's log before the snapshot carrying its result reaches the test.
    ::testing::AssertionResult b_says_read_only(bool read_only)
    {
        if (b.agent->wait_for_sync(
                [&](const QJsonObject &sync) { return sync.value(QStringLiteral("read_only")).toBool() == read_only; },
                kSettleMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "B's snapshot still says read_only="
                                             << b.sync().value(QStringLiteral("read_only")).toBool() << "\n"
                                             << b.log_tail();
    }

    // No version of B's lies only in B's Sync Trash: it is in the vault, or on B's disk as the
    // file or a conflict copy.
    void expect_no_edit_only_in_the_sync_trash(const Ledger &ledger)
    {
        const Whereabouts found = whereabouts(ledger, {&b});
        for (const Ledger::Version &version : ledger.versions_with_prefix(QStringLiteral("B-"))) {
            const QStringList places = found.of(version.label);
            const bool kept = std::any_of(places.begin(), places.end(), [](const QString &place) {
                return place.startsWith(QLatin1String("current on B:"))
                       || place.startsWith(QLatin1String("conflict copy on B:")) || place.startsWith(QLatin1String("vault"));
            });
            EXPECT_TRUE(kept) << version.label.toStdString() << " is only at: " << places.join(QStringLiteral("; ")).toStdString();
        }
    }

    QStringList b_sign_ins_;
};

// A's uploads of the five names are under way when B's meet 409, and B's vault is opened again
// (its rights or scope changed) before B's next pass. Write access taken away once let B's
// read-only pass take its edits for the synced copies: A's versions then replaced them, B's
// edits ended only in B's Sync Trash and never reached A, and B said it was current.
TEST_P(VaultSyncResetDuring409Test, AResetWhileTheVaultRefusesBsEditsKeepsThemAsConflictCopies)
{
    const ResetDuring409 &reset = GetParam();
    b.remember_password = false;
    // A bootstrap that is skipped or put off says so only in debug lines.
    for (Device *device : {&a, &b})
        device->agent->set_environment_value(QStringLiteral("VORLENFILE_DESKTOP_LOG_DEBUG"), QStringLiteral("1"));
    Ledger ledger;
    ASSERT_TRUE(paired_with_files(ledger, &b_sign_ins_));
    ASSERT_TRUE(unlock_bootstrap_ended(a)) << a.log_tail();
    ASSERT_TRUE(unlock_bootstrap_ended(b)) << b.log_tail();
    ASSERT_NO_FATAL_FAILURE(edit_both_and_start_a_held(ledger));
    // Every one of A's uploads holds its name before B asks: B meets 409 on all five.
    ASSERT_TRUE(a.process().wait_for([this] { return host.service().vault_blocks_held_count() >= kFiles; }, kSettleMs))
        << a.log_tail();
    ASSERT_TRUE(sync_request(b, QStringLiteral("vault.sync.resume"), {{QStringLiteral("sync_root_id"), b.root_id}}));
    ASSERT_TRUE(b.process().wait_for([&] { return met_409(b); }, kSettleMs)) << b.log_tail();

    // The reset lands while A's versions are still on their way: B's first pass after it sees
    // the vault as B last synced it.
    QJsonObject changed = seed_vault_list_record(vault);
    reset.change(changed);
    ASSERT_TRUE(reopen_b(changed)) << b.log_tail();
    EXPECT_TRUE(b_says_read_only(reset.read_only));
    expect_current_only_when_in_the_vault(b, ledger);

    // A's versions reach the vault; B meets them still as the list left it.
    host.service().vault_blocks_disarm();
    host.service().release_held();
    ASSERT_TRUE(converge({&a}));
    ASSERT_TRUE(pass_of_b()) << b.log_tail();
    expect_no_edit_only_in_the_sync_trash(ledger);
    expect_current_only_when_in_the_vault(b, ledger);

    // The list as the service has it again: B may write again, and every version ends up
    // everywhere.
    ASSERT_TRUE(reopen_b(std::nullopt)) << b.log_tail();
    EXPECT_TRUE(b_says_read_only(false));
    expect_settled_everywhere(ledger);
}

INSTANTIATE_TEST_SUITE_P(
    Resets, VaultSyncResetDuring409Test,
    ::testing::Values(
        ResetDuring409{"WriteAccessTaken", [](QJsonObject &r) { r.insert(QStringLiteral("can_write"), false); }, true},
        ResetDuring409{"AnotherSearchScope",
                       [](QJsonObject &r) { r.insert(QStringLiteral("search_scope_object_id"), QStringLiteral("elsewhere")); },
                       false}),
    [](const ::testing::TestParamInfo<ResetDuring409> &info) { return std::string(info.param.name); });

// A 409 of a code nobody knows, and again on each retry: no loop of requests. The first one
// plans the root again at once, each further one waits twice as long and says so; the root never
// says it is current meanwhile, and once the vault stops refusing the edit reaches A.
TEST_F(VaultSyncRaceTest, A409OfAnUnknownCodeOnEveryRetryBacksOffAndTheEditGoesUpOnceItStops)
{
    Ledger ledger;
    ASSERT_TRUE(paired_with_files(ledger));
    const QString prepare = QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(vault.vault_id);
    // More refusals than the test waits for: the vault refuses until the test lifts them.
    for (int i = 0; i < 20; ++i) {
        devservice::DevFault fault;
        fault.status = 409;
        fault.body = R"({"error":"vault_upload_reconsidered","message":"Try later."})";
        host.service().queue_fault(prepare, fault);
    }
    host.service().clear_requests();
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/c1.txt"), QStringLiteral("B-c1")));
    ASSERT_TRUE(sync_request(b, QStringLiteral("vault.sync.now")));

    const QByteArray refused_again = "changed_upload_backoff " + vf::test_support::sync_root_log_field(b.root_id);
    // The first refusal, then two that waited 2 and 4 seconds before they were asked.
    ASSERT_TRUE(b.process().wait_for([&] { return log_of(b).count(refused_again) >= 2; }, kSettleMs)) << b.log_tail();
    ASSERT_TRUE(b.agent->wait_for_sync(
        [](const QJsonObject &sync) {
            return sync.value(QStringLiteral("status_text")).toString() == QLatin1String("1 upload(s) waiting for the vault");
        },
        kSettleMs))
        << b.sync().value(QStringLiteral("status_text")).toString().toStdString();
    bool said = false;
    QStringList shown;
    for (const DesktopVaultSyncCondition &condition : b.agent->conditions(b.root_id)) {
        shown.append(condition.relative_path + QStringLiteral(": ") + condition.message);
        said = said
               || (condition.relative_path == QLatin1String("c1.txt")
                   && condition.message
                          == QLatin1String("The vault changed again while this file was uploaded; Vault Sync offers it again later."));
    }
    EXPECT_TRUE(said) << shown.join(QStringLiteral("; ")).toStdString();
    // No loop: each prepare after the second came at least twice as late as the one before.
    std::vector<std::int64_t> asked;
    for (const devservice::DevRequest &request : host.service().requests()) {
        if (request.method == "POST" && request.path == prepare)
            asked.push_back(request.received_ms);
    }
    ASSERT_GE(asked.size(), 3u);
    for (std::size_t i = 2; i < asked.size(); ++i)
        EXPECT_GE(asked[i] - asked[i - 1], std::int64_t{1000} << (i - 1)) << "prepare " << i;

    // The vault stops refusing; Sync now offers the edit at once.
    host.service().clear_faults(prepare);
    ASSERT_TRUE(sync_now(b));
    EXPECT_EQ(b.sync().value(QStringLiteral("status_text")).toString(), QString::fromLatin1(kCurrentText));
    expect_current_only_when_in_the_vault(b, ledger);
    ASSERT_TRUE(converge());
    expect_equal_folders();
    EXPECT_TRUE(whereabouts(ledger).of(QStringLiteral("B-c1")).contains(QStringLiteral("current on A: c1.txt")));
    expect_steady();
}

// A renames a folder whose file B has just edited, moves a file into another folder and deletes
// a third; the vault answers the first rename or move and the Vault Trash move with 409, as when
// another device got there first. Each refusal plans A again at once, not at the poll a minute
// later; both devices end equal with every version kept, and A never says it is current while
// a version is only on its disk.
TEST_F(VaultSyncRaceTest, ARenameMoveOrTrashMoveAnswered409PlansAgainAtOnceAndKeepsEveryVersion)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return QDir().mkpath(root + QStringLiteral("/m"))
               && ledger.write(root + QStringLiteral("/r/x.txt"), QStringLiteral("base-x"))
               && ledger.write(root + QStringLiteral("/f.txt"), QStringLiteral("base-f"))
               && ledger.write(root + QStringLiteral("/t.txt"), QStringLiteral("base-t"));
    }));
    ASSERT_TRUE(pause(a));
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/r/x.txt"), QStringLiteral("B-x")));
    ASSERT_TRUE(sync_now(b));
    ASSERT_TRUE(rename_path(a.folder + QStringLiteral("/r"), a.folder + QStringLiteral("/r2")));
    ASSERT_TRUE(rename_path(a.folder + QStringLiteral("/f.txt"), a.folder + QStringLiteral("/m/f.txt")));
    ASSERT_TRUE(QFile::remove(a.folder + QStringLiteral("/t.txt")));
    for (const char *path : {"/api/v1/vaults/%1/folders", "/api/v1/vaults/%1/objects"}) {
        devservice::DevFault fault;
        fault.status = 409;
        fault.body = R"({"error":"sync_mutation_precondition_failed","message":"the object is not in the expected state"})";
        host.service().queue_fault(QString::fromLatin1(path).arg(vault.vault_id), fault);
    }

    // The log after each of A's renames, moves or Vault Trash moves the vault answered 409.
    const auto after_refusals = [this] {
        const QByteArray log = log_of(a);
        QList<QByteArray> after;
        qsizetype at = 0;
        for (const QByteArray &line : log.split('\n')) {
            at += line.size() + 1;
            if (line.contains("desktop_vault http op=") && line.contains(" status=409 ")
                && (line.contains("op=rename_object ") || line.contains("op=move_object ")
                    || line.contains("op=delete_object ")))
                after.append(log.mid(at));
        }
        return after;
    };
    const int a_before = a.passes();
    ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.resume"), {{QStringLiteral("sync_root_id"), a.root_id}}));
    ASSERT_TRUE(a.process().wait_for_unasked([&] { return after_refusals().size() >= 2; }, kSettleMs)) << a.log_tail();
    // The pass after the last refusal comes within seconds, unasked: the poll is a minute away.
    EXPECT_TRUE(a.process().wait_for_unasked(
        [&] { return vf::test_support::vault_sync_passes_started(after_refusals().constLast(), a.root_id) > 0; },
        30000))
        << a.log_tail();
    ASSERT_TRUE(settle(a, a_before));
    expect_current_only_when_in_the_vault(a, ledger);
    // B keeps t.txt while it is in Vault Trash; emptied, it goes to B's Sync Trash.
    ASSERT_TRUE(converge());
    EXPECT_EQ(empty_vault_trash(), 1);
    expect_settled_everywhere(ledger);
    for (const char *path : {"r2/x.txt", "m/f.txt"})
        EXPECT_TRUE(QFileInfo::exists(b.folder + QLatin1Char('/') + QLatin1String(path))) << path;
    EXPECT_EQ(whereabouts(ledger).of(QStringLiteral("B-x")).contains(QStringLiteral("current on A: r2/x.txt")), true)
        << whereabouts(ledger).of(QStringLiteral("B-x")).join(QStringLiteral("; ")).toStdString();
}

} // namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_race_test
