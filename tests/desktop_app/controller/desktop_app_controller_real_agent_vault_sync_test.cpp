// Vault Sync through the window's controller against the real agent and the devservice over
// real sockets, with a real folder under real inotify: enabling with a folder URL shows the
// first pass running and then current; an emptied folder raises the safety review (badge,
// one alert, the dialog's texts); "Restore From Vault" brings the files back and "Continue
// Sync" carries the deletions out into Vault Trash without asking again; a failed transfer is
// listed as a condition and cleared; pause, resume and the settings switches show their new
// values once the agent publishes them. One agent serves the whole walk.

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_real_agent_support.h"
#include "desktop_app_controller_test_access.h"

#include "desktop_app/launch/desktop_application_badge.h"
#include "desktop_app/models/transfer_queue_list_model.h"
#include "desktop_app/models/vault_sync_condition_list_model.h"
#include "desktop_app/models/vault_workspace_list_model.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "support/agent_process_fixture.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

#include <functional>

#include <gtest/gtest.h>

#include <iostream>

namespace desktop_app_controller_real_agent_vault_sync_test {

using vf::test_support::wait_until;
using vorlen::desktop::testing::AgentProcessFixture;

constexpr int kPassMs = 120000;

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The regular files under `root`, relative, sorted; the agent's control folder is left out.
QStringList files_under(const QString &root)
{
    QStringList out;
    const QDir dir(root);
    for (const QFileInfo &info :
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (info.fileName().startsWith(QLatin1String(".VorlenFile")))
            continue;
        if (info.isDir()) {
            for (const QString &inner : files_under(info.filePath()))
                out.append(info.fileName() + QLatin1Char('/') + inner);
        } else {
            out.append(info.fileName());
        }
    }
    out.sort();
    return out;
}

// The agent's state database under its data folder.
QString state_database(const QString &data_dir)
{
    QDirIterator it(data_dir, { QStringLiteral("vorlenfile-desktop.sqlite") }, QDir::Files,
        QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// The path has a live tracking row of the root, read on a connection of our own.
bool tracked(const QString &database, const QString &root_id, const QString &relative_path)
{
    vorlen::desktop::SqliteDesktopStateStore store(database);
    if (!store.open())
        return false;
    for (const vorlen::desktop::DesktopVaultSyncItem &item : store.vault_sync_items(root_id))
        if (item.relative_path == relative_path && !item.deleted)
            return true;
    return false;
}

TEST(DesktopAppControllerRealAgentVaultSync, EnableReviewRestoreContinueAndTheSettings)
{
    QElapsedTimer wall;
    wall.start();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed { host };
    vorlen::desktop::vault::testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    const auto vault = seed.first_personal_vault(ada, QStringLiteral("Household"));
    ASSERT_TRUE(vault) << seed.last_error().toStdString();
    host.service().set_entitlements(QString(),
        QJsonObject { { QStringLiteral("plan"), QStringLiteral("Brenmoor") },
            { QStringLiteral("vault_sync_enabled"), true },
            { QStringLiteral("resume_enabled"), true } });

    vorlen::desktop::testing::AgentProcessOptions options;
    options.profile = QStringLiteral("controller-real-vault-sync");
    options.config = vorlen::desktop::testing::RelayAgentProcess::service_config(host.service());
    AgentProcessFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    const auto store = vorlen::desktop::make_platform_secure_store(
        vorlen::desktop::desktop_secure_store_service_name(fixture.profile()), 5000);
    real_agent_support::RealAgentController window_controller(host, fixture, store.get());
    DesktopAppController &controller = window_controller.controller();
    DesktopAppControllerTestAccess access(controller);
    QWindow window;
    QList<QWindow *> alerts;
    access.set_window_alerter([&](QWindow *w) { alerts.append(w); });
    controller.setMainWindowForAttention(&window);
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();

    // Signed in through the browser step, the seeded vault opened with its password.
    ASSERT_TRUE(
        window_controller.sign_in(ada.username, QStringLiteral("sign-in password of ada"), &error))
        << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultWorkspaceCount() >= 1 && !access.vault_pending(); }, 30000))
        << controller.vaultError().toStdString();
    auto *workspaces = qobject_cast<QAbstractItemModel *>(controller.vaultWorkspaces());
    QString workspaceId;
    for (int row = 0; row < workspaces->rowCount(); ++row) {
        const QModelIndex index = workspaces->index(row, 0);
        if (index.data(VaultWorkspaceListModel::VaultIdRole).toString() == vault->vault_id)
            workspaceId = index.data(VaultWorkspaceListModel::WorkspaceIdRole).toString();
    }
    ASSERT_FALSE(workspaceId.isEmpty());
    if (controller.vaultActiveWorkspaceId() != workspaceId) {
        ASSERT_TRUE(controller.vaultSelectWorkspace(workspaceId));
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    }
    ASSERT_TRUE(
        controller.vaultUnlockKeyMaterial(ada.password, QStringLiteral("passphrase"), false));
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultUnlocked() && controller.vaultSyncAvailable(); }, 30000))
        << controller.vaultUnlockError().toStdString() << " / "
        << controller.vaultSyncStatusText().toStdString();
    EXPECT_EQ(controller.vaultSyncStatusText(),
        QStringLiteral("Choose a local folder to sync this Vault"));
    EXPECT_EQ(controller.vaultSyncTrashSummary(), QStringLiteral("Sync trash unavailable"));

    // A web address is no folder: refused here, nothing reaches the agent.
    EXPECT_FALSE(controller.vaultEnableSync(QUrl(QStringLiteral("https://x"))));
    EXPECT_EQ(controller.vaultSyncError(), QStringLiteral("Choose a local folder for Vault Sync."));

    // The first pass, held at its remote snapshot, shows as running.
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("Sync"));
    const QByteArray first = "first file of the folder\n";
    const QByteArray second = "second file, in a subfolder\n";
    ASSERT_TRUE(write_file(folder + QStringLiteral("/a.txt"), first));
    ASSERT_TRUE(write_file(folder + QStringLiteral("/notes/b.txt"), second));
    vorlen::devservice::DevFault held;
    held.hold_reply = true;
    const QString snapshotPath
        = QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault->vault_id);
    host.service().queue_fault(snapshotPath, held);
    ASSERT_TRUE(controller.vaultEnableSync(QUrl::fromLocalFile(folder)));
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultSyncBusy() && access.sync_progress().active; }, kPassMs))
        << controller.vaultSyncStatusText().toStdString();
    EXPECT_TRUE(controller.vaultSyncEnabled());
    EXPECT_EQ(controller.vaultSyncLocalPath(), folder);
    EXPECT_FALSE(controller.vaultSyncStatusText().isEmpty());
    EXPECT_TRUE(controller.vaultSyncError().isEmpty());
    EXPECT_EQ(access.sync_progress().syncRootId, access.sync_root()->sync_root_id);
    ASSERT_TRUE(
        wait_until([&] { return !host.service().requests_to(snapshotPath).isEmpty(); }, kPassMs));
    host.service().release_held();
    const auto current = [&] {
        return !controller.vaultSyncBusy()
            && controller.vaultSyncStatusText() == QLatin1String("Vault Sync is current");
    };
    ASSERT_TRUE(wait_until(current, kPassMs)) << controller.vaultSyncStatusText().toStdString();
    EXPECT_EQ(controller.vaultSyncTrashSummary(), QStringLiteral("Sync trash empty"));
    // The folder keeps its one row in Transfers once its transfers are done; it went with them.
    auto *queue = qobject_cast<QAbstractItemModel *>(controller.transferQueue());
    ASSERT_NE(queue, nullptr);
    const QString syncRowId = QStringLiteral("sync:") + access.sync_root()->sync_root_id;
    const auto sync_rows = [&] {
        QList<QModelIndex> rows;
        for (int row = 0; row < queue->rowCount(); ++row) {
            const QModelIndex index = queue->index(row, 0);
            if (index.data(TransferQueueListModel::ProductRole).toString() == QLatin1String("sync"))
                rows.append(index);
        }
        return rows;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            const QList<QModelIndex> rows = sync_rows();
            return rows.size() == 1
                && rows.front().data(TransferQueueListModel::StateRole).toString()
                == QLatin1String("completed");
        },
        30000))
        << sync_rows().size();
    {
        const QModelIndex row = sync_rows().front();
        EXPECT_EQ(row.data(TransferQueueListModel::QueueIdRole).toString(), syncRowId);
        EXPECT_EQ(row.data(TransferQueueListModel::StateTextRole).toString(), QStringLiteral("Current"));
        EXPECT_EQ(row.data(TransferQueueListModel::DetailTextRole).toString(),
            QStringLiteral("Vault Sync is current"));
        EXPECT_FALSE(row.data(TransferQueueListModel::IndeterminateRole).toBool());
        EXPECT_FALSE(row.data(TransferQueueListModel::CanCancelRole).toBool());
    }
    // The agent quietens its watcher after its own passes, so a change right after one may wait
    // for the next poll: "Sync now" asks for the pass (a few at most, each once the last ended).
    int nudges = 0;
    const auto nudge = [&] {
        if (nudges < 3 && !controller.vaultSyncBusy() && !access.vault_pending()) {
            ++nudges;
            EXPECT_TRUE(controller.vaultSyncNow());
        }
    };
    const auto wait_nudging = [&](const std::function<bool()> &done) {
        nudges = 0;
        return wait_until(
            [&] {
                if (done())
                    return true;
                nudge();
                return false;
            },
            kPassMs);
    };

    EXPECT_EQ(application_badge_number(), 0);
    EXPECT_TRUE(alerts.isEmpty());

    // A switch of the settings shows its new value once the agent publishes it.
    QSignalSpy settings(&controller, &DesktopAppController::appSettingsChanged);
    ASSERT_TRUE(controller.setVaultSyncTrashRetentionDays(30));
    ASSERT_TRUE(wait_until([&] { return controller.vaultSyncTrashRetentionDays() == 30; }, 30000));
    ASSERT_TRUE(controller.setAppSettingVaultSyncPauseOnEmptyScan(false));
    EXPECT_TRUE(controller.appSettingVaultSyncPauseBusy());
    ASSERT_TRUE(wait_until(
        [&] {
            return !controller.appSettingVaultSyncPauseBusy()
                && !controller.appSettingVaultSyncPauseOnEmptyScan();
        },
        30000));
    ASSERT_TRUE(controller.setAppSettingVaultSyncPauseOnEmptyScan(true));
    ASSERT_TRUE(wait_until(
        [&] {
            return !controller.appSettingVaultSyncPauseBusy()
                && controller.appSettingVaultSyncPauseOnEmptyScan();
        },
        30000));
    EXPECT_GE(settings.count(), 3);

    // Pause and resume come back through the snapshot.
    ASSERT_TRUE(controller.vaultPauseSync());
    ASSERT_TRUE(wait_until([&] { return controller.vaultSyncPaused(); }, 30000));
    EXPECT_EQ(controller.vaultSyncStatusText(), QStringLiteral("Vault Sync is paused"));
    ASSERT_TRUE(controller.vaultResumeSync());
    ASSERT_TRUE(wait_until([&] { return !controller.vaultSyncPaused() && current(); }, kPassMs))
        << controller.vaultSyncStatusText().toStdString();

    // A file the service refuses to take: its failed transfer is a condition the review lists
    // and clears.
    vorlen::devservice::DevFault refused;
    refused.status = 400;
    refused.body = R"({"error":"invalid_request","message":"refused by the test"})";
    const QString preparePath
        = QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(vault->vault_id);
    host.service().queue_fault(preparePath, refused);
    ASSERT_TRUE(write_file(folder + QStringLiteral("/refused.txt"), "not taken\n"));
    auto *conditions = qobject_cast<QAbstractItemModel *>(controller.vaultSyncConditions());
    ASSERT_TRUE(wait_nudging([&] {
        return controller.vaultSyncClearableFailureConditionCount() == 1;
    })) << controller.vaultSyncStatusText().toStdString();
    ASSERT_EQ(conditions->rowCount(), 1);
    const QModelIndex failed = conditions->index(0, 0);
    EXPECT_EQ(failed.data(VaultSyncConditionListModel::TitleRole).toString(),
        QStringLiteral("refused.txt"));
    EXPECT_EQ(failed.data(VaultSyncConditionListModel::SeverityTextRole).toString(),
        QStringLiteral("Failure"));
    EXPECT_GE(controller.vaultSyncFailureConditionCount(), 1);
    // The file goes, so the folder holds only what the vault has; then the failure is cleared.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/refused.txt")));
    ASSERT_TRUE(controller.vaultSyncClearFailure(
        failed.data(VaultSyncConditionListModel::QueueIdRole).toString()));
    EXPECT_TRUE(controller.vaultSyncReviewActionBusy());
    ASSERT_TRUE(wait_until(
        [&] {
            return !controller.vaultSyncReviewActionBusy()
                && controller.vaultSyncFailureConditionCount() == 0;
        },
        kPassMs))
        << controller.vaultSyncReviewActionError().toStdString();
    EXPECT_TRUE(controller.vaultSyncReviewActionError().isEmpty());
    EXPECT_EQ(conditions->rowCount(), 0);
    ASSERT_TRUE(wait_nudging([&] { return current(); }))
        << controller.vaultSyncStatusText().toStdString();

    // The folder emptied: the pass stops for the user's review.
    const auto empty_folder = [&] {
        ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/a.txt")));
        ASSERT_TRUE(QDir(folder + QStringLiteral("/notes")).removeRecursively());
    };
    ASSERT_NO_FATAL_FAILURE(empty_folder());
    ASSERT_TRUE(wait_nudging([&] { return controller.vaultSyncSafetyPending(); }))
        << controller.vaultSyncStatusText().toStdString();
    EXPECT_EQ(application_badge_number(), 1);
    EXPECT_EQ(alerts, QList<QWindow *> { &window });
    EXPECT_EQ(controller.vaultSyncSafetyReasonLabel(), QStringLiteral("Empty local scan"));
    EXPECT_EQ(controller.vaultSyncSafetyTitle(), QStringLiteral("Review empty sync folder"));
    EXPECT_EQ(controller.vaultSyncStatusText(), controller.vaultSyncSafetyMessage());
    EXPECT_EQ(controller.vaultSyncSafetyLocalPath(), folder);
    // The two files and their folder, on both sides.
    EXPECT_EQ(controller.vaultSyncSafetySummary(),
        QStringLiteral("3 affected item(s) - 2 tracked file(s) - 3 remote item(s)"));
    const QString paths = controller.vaultSyncSafetyAffectedPathsText();
    EXPECT_TRUE(paths.contains(QStringLiteral("a.txt"))) << paths.toStdString();
    EXPECT_TRUE(paths.contains(QStringLiteral("notes/b.txt"))) << paths.toStdString();
    // Further snapshots of the same review alert no more.
    ASSERT_TRUE(controller.refreshVaultSyncTrash());
    ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    EXPECT_EQ(alerts.size(), 1);

    // "Restore From Vault" brings the files back.
    ASSERT_TRUE(controller.vaultSyncSafetyRevert());
    ASSERT_TRUE(wait_until(
        [&] {
            return !controller.vaultSyncSafetyPending() && current()
                && files_under(folder)
                == QStringList { QStringLiteral("a.txt"), QStringLiteral("notes/b.txt") };
        },
        kPassMs))
        << controller.vaultSyncStatusText().toStdString() << " "
        << files_under(folder).join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(read_file(folder + QStringLiteral("/a.txt")), first);
    EXPECT_EQ(read_file(folder + QStringLiteral("/notes/b.txt")), second);
    EXPECT_EQ(application_badge_number(), 0);

    // The answer is kept for that review, so the next one needs other tracked contents: a new
    // file, tracked before the folder is emptied.
    const QString database = state_database(fixture.data_dir());
    ASSERT_FALSE(database.isEmpty());
    const QString rootId = access.sync_root()->sync_root_id;
    ASSERT_TRUE(write_file(folder + QStringLiteral("/c.txt"), "third\n"));
    ASSERT_TRUE(wait_nudging([&] {
        return tracked(database, rootId, QStringLiteral("c.txt")) && current();
    })) << controller.vaultSyncStatusText().toStdString();

    // Emptied again, "Continue Sync" lets the deletions go ahead: the vault's folder is empty.
    ASSERT_NO_FATAL_FAILURE(empty_folder());
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/c.txt")));
    ASSERT_TRUE(wait_nudging([&] { return controller.vaultSyncSafetyPending(); }))
        << controller.vaultSyncStatusText().toStdString();
    EXPECT_EQ(application_badge_number(), 1);
    EXPECT_EQ(alerts.size(), 2);
    ASSERT_TRUE(controller.vaultSyncSafetyApply());
    ASSERT_TRUE(wait_until([&] { return !controller.vaultSyncSafetyPending(); }, kPassMs))
        << controller.vaultSyncStatusText().toStdString();
    EXPECT_EQ(application_badge_number(), 0);
    // The pass that follows carries out its plan under the answer.
    ASSERT_TRUE(wait_until(
        [&] {
            return fixture.log_text().contains(
                QLatin1String("desktop_vault_sync safety_decision_apply"));
        },
        kPassMs));
    EXPECT_TRUE(files_under(folder).isEmpty())
        << files_under(folder).join(QLatin1Char(',')).toStdString();

    // The answer stands until every item the review showed is in Vault Trash (restorable
    // there): the passes that carry the deletions out ask nothing more.
    const auto vault_objects = [&] {
        return host.service()
            .vault_state(vault->vault_id)
            .value(QStringLiteral("objects"))
            .toArray();
    };
    const auto live_items = [&] {
        int live = 0;
        for (const QJsonValue &value : vault_objects()) {
            const QJsonObject object = value.toObject();
            if (object.value(QStringLiteral("id")).toString() != vault->root_object_id
                && !object.value(QStringLiteral("is_pending_delete")).toBool())
                ++live;
        }
        return live;
    };
    const auto reviews = [&] {
        return fixture.log_text().count(QLatin1String("desktop_vault_sync safety_pause"));
    };
    ASSERT_TRUE(wait_nudging([&] {
        return controller.vaultSyncSafetyPending() || (live_items() == 0 && current());
    })) << controller.vaultSyncStatusText().toStdString()
        << " live " << live_items();
    EXPECT_FALSE(controller.vaultSyncSafetyPending())
        << "asked again: " << controller.vaultSyncSafetySummary().toStdString();
    EXPECT_EQ(live_items(), 0)
        << QJsonDocument(vault_objects()).toJson(QJsonDocument::Compact).toStdString();
    int trashed = 0;
    for (const QJsonValue &value : vault_objects())
        trashed += value.toObject().value(QStringLiteral("is_pending_delete")).toBool() ? 1 : 0;
    // a.txt, notes with notes/b.txt, c.txt.
    EXPECT_EQ(trashed, 4);
    EXPECT_EQ(reviews(), 2);
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_EQ(application_badge_number(), 0);

    // One more pass over the emptied folder: current, no question, nothing comes back.
    const qsizetype passes = fixture.log_text().count(QLatin1String("phase=worker_total"));
    ASSERT_TRUE(controller.vaultSyncNow());
    ASSERT_TRUE(wait_until(
        [&] {
            return fixture.log_text().count(QLatin1String("phase=worker_total")) > passes
                && current();
        },
        kPassMs))
        << controller.vaultSyncStatusText().toStdString();
    EXPECT_FALSE(controller.vaultSyncSafetyPending());
    EXPECT_EQ(reviews(), 2);
    EXPECT_EQ(live_items(), 0);
    EXPECT_TRUE(files_under(folder).isEmpty());
    set_application_badge_number(0);
    std::cout << "[ wall ] controller Vault Sync walk: " << wall.elapsed() << " ms" << std::endl;
}

} // namespace desktop_app_controller_real_agent_vault_sync_test
