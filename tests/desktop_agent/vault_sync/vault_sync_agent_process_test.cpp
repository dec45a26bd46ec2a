// Vault Sync in the real agent, over IPC as the window speaks it, against the devservice over
// real sockets, with real folders watched by real inotify: what every Vault Sync request reads
// and answers, each refusal with its text and nothing lost, and the folder watcher from its
// batched install to the degraded poll of a root whose watches cannot be trusted.
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service.h"
#include "support/agent_log_scan.h"
#include "support/tree_digests.h"
#include "support/vault_sync_agent.h"
#include "support/vault_sync_agent_test.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace vault_sync_agent_process_test {

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopVaultSyncItem;
using vorlen::desktop::DesktopVaultSyncRoot;
using vorlen::desktop::testing::VaultSyncAgent;
using vorlen::desktop::testing::VaultSyncLedger;
namespace ipc = vorlen::desktop::ipc;

constexpr int kWaitMs = 120000;
const QString kPassStarted = QStringLiteral("desktop_agent vault_sync start sync_root_fp=");
const QString kFinalApply = QStringLiteral("reason=final-paths");

// Every number after `key=` in the log lines that hold `marker`, in order.
QList<qint64> numbers_after(const QString &log, const QString &marker, const QString &key)
{
    QList<qint64> values;
    const QRegularExpression number(QRegularExpression::escape(key) + QStringLiteral("=(-?\\d+)"));
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (!line.contains(marker))
            continue;
        const QRegularExpressionMatch match = number.match(line);
        if (match.hasMatch())
            values.append(match.captured(1).toLongLong());
    }
    return values;
}

QStringList lines_with(const QString &log, const QString &marker)
{
    QStringList lines;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.contains(marker))
            lines.append(line);
    }
    return lines;
}

// What a refusal must leave as it was: the profile's Vault Sync rows, the folder and the secrets.
struct Footprint
{
    std::vector<DesktopVaultSyncRoot> roots;
    std::vector<DesktopVaultSyncItem> tracking;
    std::vector<DesktopTransferQueueRecord> queue;
    std::map<QString, QByteArray> folder;
    QStringList secrets;
    std::map<QString, std::optional<QString>> settings;

    bool operator==(const Footprint &other) const
    {
        const auto root_key = [](const DesktopVaultSyncRoot &r) {
            return std::tuple(r.sync_root_id, r.workspace_id, r.vault_id, r.scope_object_id, r.local_path, r.enabled,
                              r.paused, r.read_only, r.last_scan_at, r.last_error, r.updated_at);
        };
        const auto item_key = [](const DesktopVaultSyncItem &i) {
            return std::tuple(i.sync_root_id, i.relative_path, i.local_relative_path, i.object_id, i.parent_object_id,
                              i.object_kind, i.local_fingerprint, i.local_native_identity, i.object_version,
                              i.metadata_generation, i.deleted, i.conflict, i.updated_at);
        };
        return std::equal(roots.begin(), roots.end(), other.roots.begin(), other.roots.end(),
                          [&](const auto &a, const auto &b) { return root_key(a) == root_key(b); })
               && std::equal(tracking.begin(), tracking.end(), other.tracking.begin(), other.tracking.end(),
                             [&](const auto &a, const auto &b) { return item_key(a) == item_key(b); })
               && queue == other.queue && folder == other.folder && secrets == other.secrets
               && settings == other.settings;
    }
};

std::string describe(const Footprint &footprint)
{
    std::string text = "roots:";
    for (const DesktopVaultSyncRoot &root : footprint.roots) {
        text += " " + root.sync_root_id.toStdString() + (root.enabled ? "+" : "-") + (root.paused ? "p" : "")
                + "@" + std::to_string(root.updated_at);
    }
    text += " tracking " + std::to_string(footprint.tracking.size()) + " queue "
            + std::to_string(footprint.queue.size()) + " secrets " + std::to_string(footprint.secrets.size())
            + vf::test_support::describe(footprint.folder);
    for (const auto &[key, value] : footprint.settings)
        text += "\n  " + key.toStdString() + "=" + (value ? value->toStdString() : "<none>");
    return text;
}

const QStringList kSettingKeys{QStringLiteral("app.vault_sync.pause_on_empty_scan.v1"),
                               QStringLiteral("app.vault_sync.restore_local_deletes.v1"),
                               QStringLiteral("app.vault_sync.trash.auto_prune.v1"),
                               QStringLiteral("app.vault_sync.trash.retention_days.v1")};

class VaultSyncAgentProcessTest : public vorlen::desktop::testing::VaultSyncAgentTest
{
protected:
    VaultSyncAgentProcessTest()
        : VaultSyncAgentTest(QStringLiteral("ada"), QStringLiteral("Household"), QStringLiteral("vault-sync"))
    {
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VaultSyncAgentTest::SetUp());
        // The watcher's decisions are debug lines.
        agent->set_environment_value(QStringLiteral("VORLENFILE_DESKTOP_LOG_DEBUG"), QStringLiteral("1"));
    }

    void TearDown() override
    {
        VaultSyncAgentTest::TearDown();
        if (agent && started && !IsSkipped()) {
            vf::test_support::expect_logs_hold_nothing_in_clear(
                agent->process().fixture().log_dir(),
                clear_values + QStringList{vault.vault_id, QStringLiteral("Household"), account.password,
                                           account.recovery_phrase, dir.path()},
                host.service());
        }
    }

    void enable_and_wait(const QString &path)
    {
        QString error;
        ASSERT_TRUE(agent->enable_and_wait(path, &error)) << error.toStdString() << log_tail();
        ASSERT_FALSE(agent->sync_root_id().isEmpty());
        // The agent's log names the root by its fingerprint only.
        clear_values << agent->sync_root_id();
    }

    // The Vault Sync lines and the warnings of the log's end; the IPC debug lines are noise here.
    std::string log_tail(int chars = 6000)
    {
        QStringList kept;
        for (const QString &line : agent->log_text().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("vault_sync")) || line.contains(QStringLiteral("[WARNING]"))
                || line.contains(QStringLiteral("[ERROR]")))
                kept.append(line);
        }
        return "\nlog tail:\n" + kept.join(QLatin1Char('\n')).right(chars).toStdString();
    }

    Footprint footprint()
    {
        Footprint made;
        made.roots = agent->stored_roots();
        for (const DesktopVaultSyncRoot &root : made.roots) {
            for (const DesktopVaultSyncItem &item : agent->tracking_rows(root.sync_root_id))
                made.tracking.push_back(item);
            for (const DesktopTransferQueueRecord &row : agent->sync_rows(root.sync_root_id))
                made.queue.push_back(row);
        }
        if (QFileInfo(folder).isDir())
            made.folder = vf::test_support::tree_of(folder);
        made.secrets = agent->process().secret_keys(QString());
        made.secrets.sort();
        for (const QString &key : kSettingKeys)
            made.settings[key] = agent->setting(key);
        return made;
    }

    // The last suppression deadline the watcher stated, in ms since the epoch; 0 when none.
    qint64 suppressed_until()
    {
        const QList<qint64> untils = numbers_after(agent->log_text(), QStringLiteral("watcher_suppressed"),
                                                   QStringLiteral("until_ms"));
        return untils.isEmpty() ? 0 : untils.back();
    }

    // Waits until the agent's own stated suppression deadline has passed on the shared clock. A
    // reset stated just before may reach the log only after it was read: once past, the log is
    // read again, until no later deadline turns up.
    bool wait_past_suppression()
    {
        for (qint64 until = suppressed_until();;) {
            if (!agent->process().wait_for([until] { return QDateTime::currentMSecsSinceEpoch() > until; }, 10000))
                return false;
            const qint64 later = suppressed_until();
            if (later <= until)
                return true;
            until = later;
        }
    }

    bool final_apply_after(int count)
    {
        return agent->wait_for_log_count(kFinalApply, count + 1, kWaitMs);
    }

    // Every watch of the watcher's newest generation is in place: its last reset was followed by
    // that generation's final apply. A pass's end resets the watcher and adds the watches back in
    // posted steps, after "current" is published; a change made between the two is never seen.
    bool wait_for_watches_installed()
    {
        return agent->process().wait_for(
            [&] {
                const QString log = agent->log_text();
                const QList<qint64> resets = numbers_after(log, QStringLiteral("watcher_reset generation="),
                                                           QStringLiteral("generation"));
                return !resets.isEmpty()
                       && numbers_after(log, kFinalApply, QStringLiteral("generation")).contains(resets.back());
            },
            kWaitMs);
    }

    // A pass after the first `passes` started, ran to its end (`applies` final applies before it)
    // and put its watches back.
    ::testing::AssertionResult pass_ended_and_watches_back(int passes, int applies)
    {
        QString error;
        if (!agent->wait_for_pass_after(passes, &error))
            return ::testing::AssertionFailure() << error.toStdString() << log_tail();
        if (!final_apply_after(applies))
            return ::testing::AssertionFailure() << "no final apply after the pass" << log_tail();
        if (!wait_for_watches_installed())
            return ::testing::AssertionFailure() << "the watches are not back" << log_tail();
        return ::testing::AssertionSuccess();
    }

    // The pass that started after the first `passes` was the watcher's, not a request's.
    ::testing::AssertionResult watchers_pass(int passes)
    {
        const QStringList starts = lines_with(agent->log_text(), kPassStarted);
        if (starts.size() <= passes)
            return ::testing::AssertionFailure() << "no pass after " << passes << " passes";
        if (!starts.at(passes).contains(QStringLiteral("user_requested=false")))
            return ::testing::AssertionFailure() << starts.at(passes).toStdString();
        return ::testing::AssertionSuccess();
    }

    VaultSyncLedger ledger;
    QStringList clear_values;
};

// ---- Requests and replies ------------------------------------------------------------------

// Every reply is the success envelope that carries the flag and the snapshot it broadcast.
void expect_snapshot_reply(const ipc::RpcResponse &reply, const std::string &name)
{
    ASSERT_TRUE(reply.valid) << name << " got no answer";
    EXPECT_TRUE(reply.ok) << name << ": " << reply.error_code.toStdString() << " " << reply.error_message.toStdString();
    const QJsonObject &result = reply.result;
    for (const char *key : {"ok", "sequence", "snapshot", "vault", "transfer_queue"})
        EXPECT_TRUE(result.contains(QLatin1String(key))) << name << " lacks " << key;
    EXPECT_TRUE(result.value(u"ok").isBool()) << name;
    const QJsonObject snapshot = result.value(u"snapshot").toObject();
    EXPECT_EQ(result.value(u"sequence").toInteger(-1), snapshot.value(u"sequence").toInteger(-2)) << name;
    EXPECT_EQ(result.value(u"vault").toObject(), snapshot.value(u"vault").toObject()) << name;
    EXPECT_EQ(result.value(u"transfer_queue").toObject(), snapshot.value(u"transfer_queue").toObject()) << name;
}

TEST_F(VaultSyncAgentProcessTest, EachRequestReadsItsParametersAsTheTableSaysAndAnswersWithTheSnapshot)
{
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    const QString root_id = agent->sync_root_id();

    struct Case
    {
        const char *name;
        const char *method;
        QJsonObject params;
        bool ok;
        // What the engine did with what it was given, read from the reply's snapshot.
        std::function<void(const QJsonObject &sync, const std::string &name)> check;
    };
    const auto setting_is = [](const char *key, const QJsonValue &value) {
        return [key, value](const QJsonObject &sync, const std::string &name) {
            EXPECT_EQ(sync.value(QLatin1String(key)), value) << name;
        };
    };
    const auto nothing = [](const QJsonObject &, const std::string &) {};
    const QJsonObject on{{QStringLiteral("enabled"), true}};
    const QJsonObject off{{QStringLiteral("enabled"), false}};
    const QJsonObject text_true{{QStringLiteral("enabled"), QStringLiteral("true")}};
    const auto days = [](const QJsonValue &value) { return QJsonObject{{QStringLiteral("days"), value}}; };
    const Case cases[] = {
        // Each setting is moved off its default first, so reading the default shows.
        {"pause on empty scan off", "vault.sync.settings.setPauseOnEmptyScan", off, true, setting_is("pause_on_empty_scan", false)},
        {"pause on empty scan, text is the default", "vault.sync.settings.setPauseOnEmptyScan", text_true, true,
         setting_is("pause_on_empty_scan", true)},
        {"restore local deletes on", "vault.sync.settings.setRestoreLocalDeletes", on, true, setting_is("restore_local_deletes", true)},
        {"restore local deletes, text true is false", "vault.sync.settings.setRestoreLocalDeletes", text_true, true,
         setting_is("restore_local_deletes", false)},
        {"auto prune off", "vault.sync.trash.setAutoPrune", off, true, setting_is("trash_auto_prune_enabled", false)},
        {"auto prune, missing is the default", "vault.sync.trash.setAutoPrune", QJsonObject{}, true,
         setting_is("trash_auto_prune_enabled", true)},
        {"retention 30", "vault.sync.trash.setRetentionDays", days(30), true, setting_is("trash_retention_days", 30)},
        {"retention fractional", "vault.sync.trash.setRetentionDays", days(2.5), true, setting_is("trash_retention_days", 14)},
        {"retention 31", "vault.sync.trash.setRetentionDays", days(31), true, setting_is("trash_retention_days", 31)},
        {"retention as text", "vault.sync.trash.setRetentionDays", days(QStringLiteral("30")), true,
         setting_is("trash_retention_days", 14)},
        {"retention 32", "vault.sync.trash.setRetentionDays", days(32), true, setting_is("trash_retention_days", 32)},
        {"retention missing", "vault.sync.trash.setRetentionDays", QJsonObject{}, true, setting_is("trash_retention_days", 14)},
        {"retention below zero", "vault.sync.trash.setRetentionDays", days(-5), true, setting_is("trash_retention_days", 0)},
        {"retention above ten years", "vault.sync.trash.setRetentionDays", days(5000), true,
         setting_is("trash_retention_days", 3650)},
        {"trash refresh", "vault.sync.trash.refresh", QJsonObject{}, true, setting_is("trash_error", QString())},
        // One text is a list of one path; a batch that is not there is said so.
        {"trash restore, one text", "vault.sync.trash.restore",
         QJsonObject{{QStringLiteral("batch_id"), QStringLiteral("20260101-000000")},
                     {QStringLiteral("relative_paths"), QStringLiteral("  a.txt  ")}},
         false, setting_is("trash_error", QStringLiteral("The selected sync trash batch is not available."))},
        {"trash empty", "vault.sync.trash.empty", QJsonObject{}, true, setting_is("trash_batches", 0)},
        {"now", "vault.sync.now", QJsonObject{{QStringLiteral("sync_root_id"), QStringLiteral("not-this-one")}}, true, nothing},
        {"pause names the root", "vault.sync.pause", QJsonObject{{QStringLiteral("sync_root_id"), root_id}}, true,
         setting_is("paused", true)},
        {"resume names the root", "vault.sync.resume", QJsonObject{{QStringLiteral("sync_root_id"), root_id}}, true,
         setting_is("paused", false)},
        {"apply without a review", "vault.sync.safetyApply", QJsonObject{{QStringLiteral("sync_root_id"), root_id}}, false,
         setting_is("error", QStringLiteral("There is no Vault Sync review to apply."))},
        // The named root is not read: the current one is disabled.
        {"disable ignores the root it names", "vault.sync.disable",
         QJsonObject{{QStringLiteral("sync_root_id"), QStringLiteral("some-other-root")}}, true, setting_is("enabled", false)},
    };
    for (const Case &c : cases) {
        // A pass the previous row started must not make this one's refusal.
        QString error;
        ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return !sync.value(u"background_busy").toBool(); }))
            << c.name;
        const ipc::RpcResponse reply = agent->request(QString::fromLatin1(c.method), c.params);
        ASSERT_NO_FATAL_FAILURE(expect_snapshot_reply(reply, c.name));
        EXPECT_EQ(reply.result.value(u"ok").toBool(), c.ok)
            << c.name << ": " << VaultSyncAgent::sync_of(reply).value(u"error").toString().toStdString();
        c.check(VaultSyncAgent::sync_of(reply), c.name);
    }
    // The setters wrote their texts, the last value of each.
    EXPECT_EQ(agent->setting(QStringLiteral("app.vault_sync.trash.retention_days.v1")).value_or(QString()), QStringLiteral("3650"));
    EXPECT_EQ(agent->setting(QStringLiteral("app.vault_sync.restore_local_deletes.v1")).value_or(QString()), QStringLiteral("false"));
    EXPECT_EQ(agent->setting(QStringLiteral("app.vault_sync.pause_on_empty_scan.v1")).value_or(QString()), QStringLiteral("true"));
    const std::optional<DesktopVaultSyncRoot> stored = agent->stored_root(root_id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->enabled) << "disable reached the current root";
}

TEST_F(VaultSyncAgentProcessTest, AVaultSyncMethodOutsideTheTableIsNotFoundInItsOwnWords)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    for (const char *method : {"vault.sync.bogus", "vault.sync.trash.purge", "vault.sync.Enable"}) {
        const ipc::RpcResponse reply = agent->request(QString::fromLatin1(method));
        ASSERT_TRUE(reply.valid) << method;
        EXPECT_FALSE(reply.ok) << method;
        EXPECT_EQ(reply.error_code, QStringLiteral("method_not_found")) << method;
        EXPECT_EQ(reply.error_message, QStringLiteral("Unknown Vault Sync method")) << method;
        EXPECT_FALSE(reply.retryable) << method;
    }
    // Outside the family the agent's own answer stays.
    const ipc::RpcResponse other = agent->request(QStringLiteral("vault.syncNow"));
    EXPECT_EQ(other.error_code, QStringLiteral("method_not_found"));
    EXPECT_EQ(other.error_message, QStringLiteral("Unknown agent method"));
}

TEST_F(VaultSyncAgentProcessTest, UnlockAfterARestartOpensAVaultTheRecoveryPhraseOpenedBefore)
{
    // A recovery phrase is never remembered, so the restarted agent comes back locked and lists
    // nothing by itself: the helper's unlock must still end with the vault open.
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked(false));
    QString error;
    ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(agent->unlock(account.password, &error)) << error.toStdString() << log_tail();
}

// ---- Refusals ------------------------------------------------------------------------------

struct Refusal
{
    const char *name;
    const char *method;
    QJsonObject params;
    QString text;
};

class VaultSyncRefusalTest : public VaultSyncAgentProcessTest
{
protected:
    // The refusal answers ok false with its text and leaves rows, files and secrets as they were.
    // The secrets of transfers that already ended may still be on their way out: the footprint
    // is taken once they are gone.
    void expect_refused(const Refusal &r)
    {
        ASSERT_TRUE(agent->wait_until_no_secret_removal()) << r.name;
        const Footprint before = footprint();
        const ipc::RpcResponse reply = agent->request(QString::fromLatin1(r.method), r.params);
        ASSERT_NO_FATAL_FAILURE(expect_snapshot_reply(reply, r.name));
        EXPECT_FALSE(reply.result.value(u"ok").toBool(true)) << r.name;
        EXPECT_EQ(VaultSyncAgent::sync_of(reply).value(u"error").toString(), r.text) << r.name;
        const Footprint after = footprint();
        EXPECT_TRUE(before == after) << r.name << "\nbefore " << describe(before) << "\nafter " << describe(after);
    }
};

TEST_F(VaultSyncRefusalTest, EnableRefusesEachMissingConditionInTurnAndChangesNothing)
{
    const QJsonObject here{{QStringLiteral("local_path"), folder}};
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(expect_refused({"signed out", "vault.sync.enable", here, QStringLiteral("Sign in before enabling Vault Sync.")}));

    QString error;
    ASSERT_TRUE(agent->process().sign_in(host.service(), account.username, QStringLiteral("sign-in password of ") + account.username, &error))
        << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(expect_refused({"no workspace", "vault.sync.enable", here, QStringLiteral("Select a Vault workspace first.")}));

    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_NO_FATAL_FAILURE(
        expect_refused({"vault locked", "vault.sync.enable", here, QStringLiteral("Unlock key material before enabling sync.")}));

    ASSERT_TRUE(agent->unlock(account.password, &error)) << error.toStdString();
    const QString a_file = QDir(dir.path()).filePath(QStringLiteral("note.txt"));
    ASSERT_TRUE(ledger.write(dir.path(), QStringLiteral("note.txt"), "not a folder"));
    const QString own_data = agent->process().fixture().data_dir();
    const QString own_logs = agent->process().fixture().log_dir();
    ASSERT_TRUE(QDir().mkpath(QDir(own_logs).filePath(QStringLiteral("inside"))));
    const Refusal refusals[] = {
        {"blank path", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), QStringLiteral("   ")}},
         QStringLiteral("Choose a local folder for Vault Sync.")},
        {"no path", "vault.sync.enable", QJsonObject{}, QStringLiteral("Choose a local folder for Vault Sync.")},
        {"a path that is a number", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), 7}},
         QStringLiteral("Choose a local folder for Vault Sync.")},
        {"a file", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), a_file}},
         QStringLiteral("Choose a local folder for Vault Sync.")},
        {"the file-system root", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), QStringLiteral("/")}},
         QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.")},
        {"the agent's data folder", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), own_data}},
         QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.")},
        {"inside the agent's log folder", "vault.sync.enable",
         QJsonObject{{QStringLiteral("local_path"), QDir(own_logs).filePath(QStringLiteral("inside"))}},
         QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.")},
    };
    for (const Refusal &r : refusals)
        ASSERT_NO_FATAL_FAILURE(expect_refused(r));

    plan_includes_vault_sync(false);
    ASSERT_NO_FATAL_FAILURE(
        expect_refused({"plan without Vault Sync", "vault.sync.enable", here, QStringLiteral("Vault Sync is not available for this plan.")}));
    clear_values << QStringLiteral("note.txt");
}

TEST_F(VaultSyncRefusalTest, ABusyEngineRefusesEnableAndSettingsWithTheTextOfWhatRuns)
{
    // The plan check waits on the test's release, however slowly a loaded machine checks the
    // refusals meanwhile; the agent's own request limit would end it first.
    agent = make_agent({{QStringLiteral("network_timeout_ms"), 600000}});
    agent->set_environment_value(QStringLiteral("VORLENFILE_DESKTOP_LOG_DEBUG"), QStringLiteral("1"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    const QString other = QDir(dir.path()).filePath(QStringLiteral("Other"));

    // An enable waits on the plan check: a control update is in progress. Other parts of the
    // agent load the plan too, whenever they like: a second hold keeps one of them from taking
    // the enable's and letting it through. No more: each held load keeps one of the agent's four
    // blocking workers, and the enable's job needs one of them.
    vorlen::devservice::DevFault held;
    held.hold_reply = true;
    const QString plan_path = QStringLiteral("/api/v1/get-user-entitlements");
    host.service().clear_requests();
    host.service().queue_fault(plan_path, held);
    host.service().queue_fault(plan_path, held);
    const QString pending = agent->process().send(QStringLiteral("vault.sync.enable"),
                                                   QJsonObject{{QStringLiteral("local_path"), folder}});
    // Held at the service, so the release below cannot come before it.
    ASSERT_TRUE(agent->process().wait_for([&] { return !host.service().requests_to(plan_path).isEmpty(); }, kWaitMs));
    if (!agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"context_loading").toBool(); })) {
        const std::optional<ipc::RpcResponse> early = agent->process().response(pending, 0);
        FAIL() << "the enable never showed its plan check; answered: "
               << (early ? VaultSyncAgent::sync_of(*early).value(u"error").toString().toStdString() : "no")
               << log_tail();
    }
    const QString control_text = QStringLiteral("A Vault Sync control update is already in progress.");
    const Refusal while_control[] = {
        {"enable during enable", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), other}}, control_text},
        {"a setting during enable", "vault.sync.trash.setRetentionDays", QJsonObject{{QStringLiteral("days"), 9}}, control_text},
        {"pause during enable", "vault.sync.pause", QJsonObject{}, control_text},
    };
    for (const Refusal &r : while_control)
        ASSERT_NO_FATAL_FAILURE(expect_refused(r));
    host.service().clear_faults(plan_path);
    host.service().release_held();
    const std::optional<ipc::RpcResponse> enabled = agent->process().response(pending, kWaitMs);
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(VaultSyncAgent::result_ok(*enabled))
        << VaultSyncAgent::sync_of(*enabled).value(u"error").toString().toStdString() << log_tail();
    QString error;
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString();

    // A setting whose write cannot reach the database yet: the settings update is in progress.
    // The test holds the write lock (the database is in WAL mode, so reads go on).
    {
        QSqlDatabase lock = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("write-lock"));
        lock.setDatabaseName(agent->process().state_database_path());
        ASSERT_TRUE(lock.open());
        QSqlQuery begin(lock);
        ASSERT_TRUE(begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) << begin.lastError().text().toStdString();
        const QString waiting = agent->process().send(QStringLiteral("vault.sync.trash.setRetentionDays"),
                                                       QJsonObject{{QStringLiteral("days"), 21}});
        const Refusal while_settings[] = {
            {"a second setting", "vault.sync.settings.setPauseOnEmptyScan", QJsonObject{{QStringLiteral("enabled"), false}},
             QStringLiteral("A Vault Sync settings update is already in progress.")},
            {"enable during a setting", "vault.sync.enable", QJsonObject{{QStringLiteral("local_path"), other}},
             QStringLiteral("Wait for the active Vault Sync settings update to finish.")},
            {"cancel during a setting", "vault.sync.cancel", QJsonObject{},
             QStringLiteral("Wait for the active Vault Sync settings update to finish.")},
        };
        for (const Refusal &r : while_settings)
            ASSERT_NO_FATAL_FAILURE(expect_refused(r));
        QSqlQuery rollback(lock);
        ASSERT_TRUE(rollback.exec(QStringLiteral("ROLLBACK")));
        lock.close();
        const std::optional<ipc::RpcResponse> written = agent->process().response(waiting, kWaitMs);
        ASSERT_TRUE(written);
        EXPECT_TRUE(VaultSyncAgent::result_ok(*written));
        EXPECT_EQ(VaultSyncAgent::sync_of(*written).value(u"trash_retention_days").toInt(), 21);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("write-lock"));
    EXPECT_FALSE(QFileInfo::exists(other)) << "no refused enable made its folder";
}

TEST_F(VaultSyncRefusalTest, SyncNowResumeAndTheReviewAnswersRefuseWhatTheStateDoesNotAllow)
{
    // Restarted below: the remembered password opens the vault again.
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked(true));
    ASSERT_NO_FATAL_FAILURE(expect_refused({"now without a root", "vault.sync.now", QJsonObject{}, QStringLiteral("Enable Vault Sync first.")}));

    ASSERT_TRUE(ledger.write(folder, QStringLiteral("a.txt"), "first a"));
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("docs/b.txt"), "first b"));
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    const QString root_id = agent->sync_root_id();
    ASSERT_NO_FATAL_FAILURE(expect_refused({"apply without a review", "vault.sync.safetyApply", QJsonObject{},
                                            QStringLiteral("There is no Vault Sync review to apply.")}));
    ASSERT_NO_FATAL_FAILURE(expect_refused({"revert without a review", "vault.sync.safetyRevert", QJsonObject{},
                                            QStringLiteral("There is no Vault Sync review to apply.")}));

    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.sync.pause"))));
    ASSERT_NO_FATAL_FAILURE(expect_refused({"now while paused", "vault.sync.now", QJsonObject{}, QStringLiteral("Resume Vault Sync before syncing.")}));
    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.sync.resume"))));
    QString error;
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();

    // Everything tracked gone from the folder at once: the safety gate pauses for a review.
    // The watcher sees the move too and may start the pass that pauses before "Sync now" arrives;
    // then the request is refused for the review it is about to wait for.
    // An empty folder takes the synced one's place in one step: a folder missing even for a
    // moment is paused for being missing, which the agent may notice first, and no review
    // follows that pause.
    const QString aside = QDir(dir.path()).filePath(QStringLiteral("aside"));
    ASSERT_TRUE(QDir().mkpath(aside));
    const int mark = agent->passes_started();
    ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(aside).constData(), AT_FDCWD,
                          QFile::encodeName(folder).constData(), RENAME_EXCHANGE),
              0)
        << std::strerror(errno);
    const ipc::RpcResponse now_reply = agent->request(QStringLiteral("vault.sync.now"));
    if (!VaultSyncAgent::result_ok(now_reply)) {
        ASSERT_EQ(VaultSyncAgent::sync_of(now_reply).value(u"error").toString(),
                  QStringLiteral("Inspect the Vault Sync review before syncing."))
            << log_tail(12000);
    }
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"safety_pending").toBool(); }))
        << log_tail();
    EXPECT_GT(agent->passes_started(), mark);
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return !sync.value(u"background_busy").toBool(); }));
    ASSERT_NO_FATAL_FAILURE(expect_refused({"now with a review", "vault.sync.now", QJsonObject{},
                                            QStringLiteral("Inspect the Vault Sync review before syncing.")}));
    ASSERT_NO_FATAL_FAILURE(expect_refused({"resume with a review", "vault.sync.resume",
                                            QJsonObject{{QStringLiteral("sync_root_id"), root_id}},
                                            QStringLiteral("Inspect the Vault Sync review before resuming.")}));

    // A stored review that lost its fingerprint cannot be answered, so a restarted agent does
    // not show it: the answers find no review, and the root stays paused with its reason.
    const QString pending_key = QStringLiteral("vault_sync.safety.pending.%1.v1").arg(root_id);
    const std::optional<QString> pending = agent->setting(pending_key);
    ASSERT_TRUE(pending) << "the review is stored";
    ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
    QJsonObject damaged = QJsonDocument::fromJson(pending->toUtf8()).object();
    damaged.remove(QStringLiteral("fingerprint"));
    {
        vorlen::desktop::SqliteDesktopStateStore store(agent->process().state_database_path());
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.set_setting(pending_key, QString::fromUtf8(QJsonDocument(damaged).toJson(QJsonDocument::Compact))));
    }
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(agent->unlock(account.password, &error)) << error.toStdString();
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"root_loaded").toBool(); }));
    EXPECT_FALSE(agent->sync().value(u"safety_pending").toBool());
    EXPECT_TRUE(agent->sync().value(u"paused").toBool());
    for (const char *method : {"vault.sync.safetyApply", "vault.sync.safetyRevert"}) {
        ASSERT_NO_FATAL_FAILURE(expect_refused({method, method, QJsonObject{},
                                                QStringLiteral("There is no Vault Sync review to apply.")}));
    }
    // The folder's old contents are where the test put them; nothing was deleted anywhere.
    EXPECT_EQ(vf::test_support::file_digests_of(aside).size(), 2u);
    clear_values << QStringLiteral("a.txt") << QStringLiteral("b.txt") << QStringLiteral("docs");
}

TEST_F(VaultSyncRefusalTest, AFolderMissingForAMomentStaysPausedWithoutAReviewUntilResumed)
{
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("a.txt"), "kept a"));
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    const QString root_id = agent->sync_root_id();
    QString error;
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();

    // The folder moved away: the next look at it, the watcher's or the pass's that "Sync now"
    // starts, pauses the root for a missing folder. A missing folder is not an emptied one.
    const QString aside = QDir(dir.path()).filePath(QStringLiteral("aside"));
    const QString resume_text = QStringLiteral("Resume Vault Sync before syncing.");
    ASSERT_TRUE(QDir().rename(folder, aside));
    const ipc::RpcResponse now_reply = agent->request(QStringLiteral("vault.sync.now"));
    if (!VaultSyncAgent::result_ok(now_reply)) {
        ASSERT_EQ(VaultSyncAgent::sync_of(now_reply).value(u"error").toString(), resume_text)
            << "only a watcher that saw the folder go first may pause before the request" << log_tail();
    }
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"paused").toBool(); }))
        << log_tail();
    {
        // A pass that looked at the folder just before it moved finds it gone when it binds the
        // folder to scan it, and says so in its own words; one that starts after says it is missing.
        const QJsonObject sync = agent->sync();
        EXPECT_FALSE(sync.value(u"safety_pending").toBool());
        const QString last_error = sync.value(u"root").toObject().value(u"last_error").toString();
        EXPECT_TRUE(last_error == QStringLiteral("The local sync folder is missing or cannot be read.")
                    || last_error == QStringLiteral("Could not bind the local sync folder before scanning it."))
            << last_error.toStdString() << log_tail();
    }

    // The folder coming back, empty, does not lift the pause: "Sync now" asks for a resume, and
    // there is no review to answer.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_NO_FATAL_FAILURE(
        expect_refused({"now after the folder came back", "vault.sync.now", QJsonObject{}, resume_text}));
    ASSERT_NO_FATAL_FAILURE(expect_refused({"apply without a review", "vault.sync.safetyApply", QJsonObject{},
                                            QStringLiteral("There is no Vault Sync review to apply.")}));

    // Resumed, the pass finds the tracked file gone and asks for a review before it deletes.
    ASSERT_TRUE(VaultSyncAgent::result_ok(
        agent->request(QStringLiteral("vault.sync.resume"), QJsonObject{{QStringLiteral("sync_root_id"), root_id}})));
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"safety_pending").toBool(); }))
        << log_tail();
    EXPECT_TRUE(agent->sync().value(u"paused").toBool());
    EXPECT_EQ(vf::test_support::file_digests_of(aside).size(), 1u);
    clear_values << QStringLiteral("a.txt");
}

// The watcher finding the folder gone paused the root with no request to answer, and told
// nobody: the window showed Vault Sync running until some other change was broadcast.
TEST_F(VaultSyncRefusalTest, AFolderTheWatcherFindsGonePausesTheRootAndTheWindowHearsOfIt)
{
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("a.txt"), "kept a"));
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    QString error;
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();

    const QString aside = QDir(dir.path()).filePath(QStringLiteral("aside"));
    ASSERT_TRUE(QDir().rename(folder, aside));
    // Nothing is asked of the agent: what it says next comes from the watcher alone.
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"paused").toBool(); }))
        << log_tail();
    const QJsonObject sync = agent->sync();
    // The watcher's own check finds the folder missing; a pass still under way when it went finds
    // it gone as it binds the folder to scan it.
    const QString last_error = sync.value(u"root").toObject().value(u"last_error").toString();
    EXPECT_TRUE(last_error == QStringLiteral("The local sync folder is missing or cannot be read.")
                || last_error == QStringLiteral("Could not bind the local sync folder before scanning it."))
        << last_error.toStdString() << log_tail();
    EXPECT_FALSE(sync.value(u"safety_pending").toBool());
    EXPECT_EQ(vf::test_support::file_digests_of(aside).size(), 1u);
    ASSERT_TRUE(QDir().rename(aside, folder));
    clear_values << QStringLiteral("a.txt");
}

// ---- Sync Trash ----------------------------------------------------------------------------

TEST_F(VaultSyncAgentProcessTest, SyncTrashRestoresAndEmptiesOverIpcAndBadInputMovesNothing)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("docs/alder.txt"), "alder in place"));
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("birch"), "a file where the batch has a folder"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    const QString root_id = agent->sync_root_id();
    QString error;
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();

    // Batches as a pass or "Delete now" leaves them, planted where the agent keeps them.
    const QString trash = QDir(folder).filePath(QStringLiteral(".vorlenfile-sync/trash"));
    // A day old, well inside the retention, so that no refresh prunes them.
    const QDateTime day_ago = QDateTime::currentDateTimeUtc().addDays(-1);
    const auto stamp = [](const QDateTime &at) { return at.toString(QStringLiteral("yyyyMMdd-hhmmss")); };
    const QString chosen = stamp(day_ago);
    const QString linked = stamp(day_ago.addSecs(60));
    const QString whole = stamp(day_ago.addSecs(120));
    const auto plant = [&](const QString &batch, const QString &relative, const QByteArray &content) {
        return ledger.write(QDir(trash).filePath(batch), relative, content, QStringLiteral("trash"));
    };
    ASSERT_TRUE(plant(chosen, QStringLiteral("docs/alder.txt"), "alder from the trash"));
    ASSERT_TRUE(plant(chosen, QStringLiteral("cedar.txt"), "cedar"));
    ASSERT_TRUE(plant(chosen, QStringLiteral("docs/deep/elm.txt"), "elm"));
    ASSERT_TRUE(plant(linked, QStringLiteral("fir.txt"), "fir"));
    ASSERT_TRUE(QFile::link(QDir(folder).filePath(QStringLiteral("birch")),
                            QDir(trash).filePath(linked + QStringLiteral("/link-to-birch"))));
    ASSERT_TRUE(plant(whole, QStringLiteral("birch/oak.txt"), "oak under a folder taken by a file"));
    ASSERT_TRUE(plant(whole, QStringLiteral("docs/pine.txt"), "pine merged into docs"));
    clear_values << QStringLiteral("alder") << QStringLiteral("cedar") << QStringLiteral("birch")
                 << QStringLiteral("pine") << QStringLiteral("oak.txt") << QStringLiteral("hazel")
                 << QStringLiteral("ivy.txt");

    // Paused, so that no pass a restore wakes can make the next request wait for it.
    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.sync.pause"))));
    // The window's composite refresh reaches the Sync Trash through its "sync_trash" domain.
    const ipc::RpcResponse refreshed = agent->request(
        QStringLiteral("vault.refresh"), QJsonObject{{QStringLiteral("domains"), QJsonArray{QStringLiteral("sync_trash")}}});
    ASSERT_TRUE(refreshed.valid);
    EXPECT_TRUE(refreshed.ok) << refreshed.error_message.toStdString();
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"trash_batches").toInt() == 3; }))
        << log_tail();
    {
        const QJsonObject sync = agent->sync();
        EXPECT_EQ(sync.value(u"trash_files").toInt(), 7);
        const QJsonArray list = sync.value(u"trash_batch_list").toArray();
        ASSERT_EQ(list.size(), 3);
        EXPECT_EQ(list.at(0).toObject().value(u"batch_id").toString(), whole) << "newest first";
        EXPECT_EQ(list.at(2).toObject().value(u"relativePaths").toArray(),
                  (QJsonArray{QStringLiteral("cedar.txt"), QStringLiteral("docs/alder.txt"),
                              QStringLiteral("docs/deep/elm.txt")}));
        EXPECT_EQ(list.at(2).toObject().value(u"createdText").toString(),
                  day_ago.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")));
    }

    const auto restore = [&](const QString &batch, const QJsonValue &paths) {
        QJsonObject params{{QStringLiteral("batch_id"), batch}};
        if (!paths.isUndefined())
            params.insert(QStringLiteral("relative_paths"), paths);
        return agent->request(QStringLiteral("vault.sync.trash.restore"), params);
    };
    struct Bad
    {
        const char *name;
        QString batch;
        QJsonValue paths;
        QString text;
    };
    const QString invalid_item = QStringLiteral("The selected sync trash item is not valid.");
    const Bad bad[] = {
        {"empty batch id", QString(), QJsonArray{QStringLiteral("cedar.txt")}, QStringLiteral("Choose a valid sync trash batch.")},
        {"batch id ..", QStringLiteral(".."), QJsonValue(), QStringLiteral("Choose a valid sync trash batch.")},
        {"batch id with a slash", QStringLiteral("a/b"), QJsonValue(), QStringLiteral("Choose a valid sync trash batch.")},
        {"a path that climbs", chosen, QJsonArray{QStringLiteral("cedar.txt"), QStringLiteral("../x")}, invalid_item},
        {"a path with a dot segment", chosen, QJsonArray{QStringLiteral("docs/./alder.txt")}, invalid_item},
        {"the control folder in any case", chosen, QJsonArray{QStringLiteral(".VorlenFile-Sync/x")}, invalid_item},
        {"a path with a NUL", chosen, QJsonArray{QString::fromUtf8("cedar.txt\0x", 11)}, invalid_item},
        {"a link among the batch's files", linked, QJsonArray{QStringLiteral("fir.txt")},
         QStringLiteral("Sync trash restore skipped a linked item.")},
        {"none of the files in the batch", chosen, QJsonArray{QStringLiteral("nothing.txt"), QStringLiteral("docs")},
         QStringLiteral("No selected sync trash items were found.")},
        {"a batch that is not there", QStringLiteral("20990101-000000"), QJsonArray{QStringLiteral("cedar.txt")},
         QStringLiteral("The selected sync trash batch is not available.")},
    };
    for (const Bad &b : bad) {
        const std::map<QString, QByteArray> before = vf::test_support::tree_of(folder);
        const ipc::RpcResponse reply = restore(b.batch, b.paths);
        ASSERT_NO_FATAL_FAILURE(expect_snapshot_reply(reply, b.name));
        EXPECT_FALSE(reply.result.value(u"ok").toBool(true)) << b.name;
        EXPECT_EQ(VaultSyncAgent::sync_of(reply).value(u"trash_error").toString(), b.text) << b.name;
        EXPECT_EQ(vf::test_support::tree_of(folder), before) << b.name;
    }

    // " ./x " is x; one chosen file leaves the rest of its batch; a taken place gets a name of
    // its own beside it.
    const ipc::RpcResponse cedar = restore(chosen, QJsonArray{QStringLiteral(" ./cedar.txt ")});
    ASSERT_NO_FATAL_FAILURE(expect_snapshot_reply(cedar, "cedar"));
    EXPECT_TRUE(cedar.result.value(u"ok").toBool()) << VaultSyncAgent::sync_of(cedar).value(u"trash_error").toString().toStdString();
    EXPECT_EQ(VaultSyncAgent::sync_of(cedar).value(u"status_text").toString(), QStringLiteral("Sync trash restored"));
    const ipc::RpcResponse alder = restore(chosen, QStringLiteral("docs/alder.txt"));
    EXPECT_TRUE(VaultSyncAgent::result_ok(alder)) << VaultSyncAgent::sync_of(alder).value(u"trash_error").toString().toStdString();
    // The whole batch: its folder "birch" meets a file and takes a name of its own, "docs" is
    // merged.
    const ipc::RpcResponse merged = restore(whole, QJsonArray{});
    EXPECT_TRUE(VaultSyncAgent::result_ok(merged)) << VaultSyncAgent::sync_of(merged).value(u"trash_error").toString().toStdString();

    const std::map<QString, QByteArray> tree = vf::test_support::tree_of(folder);
    const auto content_at = [&](const QString &relative) {
        QFile file(QDir(folder).filePath(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };
    EXPECT_EQ(content_at(QStringLiteral("cedar.txt")), QByteArray("cedar"));
    EXPECT_EQ(content_at(QStringLiteral("docs/alder.txt")), QByteArray("alder in place"));
    EXPECT_EQ(content_at(QStringLiteral("birch")), QByteArray("a file where the batch has a folder"));
    EXPECT_EQ(content_at(QStringLiteral("docs/pine.txt")), QByteArray("pine merged into docs"));
    QStringList restored_alder, restored_birch;
    for (const auto &[path, digest] : tree) {
        if (path.startsWith(QStringLiteral("docs/alder (VorlenFile restored ")) && path.endsWith(QStringLiteral(").txt")))
            restored_alder.append(path);
        if (path.startsWith(QStringLiteral("birch (VorlenFile restored ")) && path.endsWith(QStringLiteral(")/oak.txt")))
            restored_birch.append(path);
    }
    ASSERT_EQ(restored_alder.size(), 1) << vf::test_support::describe(tree);
    EXPECT_EQ(content_at(restored_alder.front()), QByteArray("alder from the trash"));
    ASSERT_EQ(restored_birch.size(), 1) << vf::test_support::describe(tree);
    EXPECT_FALSE(QFileInfo::exists(QDir(trash).filePath(whole))) << "a complete restore takes its batch folder";
    EXPECT_TRUE(QFileInfo::exists(QDir(trash).filePath(chosen + QStringLiteral("/docs/deep/elm.txt"))));
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"trash_batches").toInt() == 2; }))
        << log_tail();

    // Resumed, the next pass takes what came back into the vault.
    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.sync.resume"))));
    ASSERT_TRUE(agent->sync_now_and_wait(&error)) << error.toStdString() << log_tail();
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();
    QStringList tracked;
    for (const DesktopVaultSyncItem &item : agent->tracking_rows(root_id)) {
        if (!item.object_id.trimmed().isEmpty())
            tracked.append(item.relative_path);
    }
    for (const QString &path : {QStringLiteral("cedar.txt"), restored_alder.front(), QStringLiteral("docs/pine.txt"),
                                restored_birch.front()})
        EXPECT_TRUE(tracked.contains(path)) << path.toStdString() << " in " << tracked.join(", ").toStdString();

    // While a pass of the root runs, neither restore nor empty starts.
    vorlen::devservice::DevFault hold;
    hold.hold_reply = true;
    const QString snapshot_path = QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault.vault_id);
    const qsizetype asked = host.service().requests_to(snapshot_path).size();
    host.service().queue_fault(snapshot_path, hold);
    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.sync.now"))));
    ASSERT_TRUE(agent->process().wait_for([&] { return host.service().requests_to(snapshot_path).size() > asked; }, kWaitMs))
        << log_tail();
    const std::pair<const char *, QString> busy[] = {
        {"vault.sync.trash.restore", QStringLiteral("Pause or finish active Vault Sync work before restoring sync trash.")},
        {"vault.sync.trash.empty", QStringLiteral("Pause or finish active Vault Sync work before emptying sync trash.")},
    };
    for (const auto &[method, text] : busy) {
        const std::map<QString, QByteArray> before = vf::test_support::tree_of(folder);
        const ipc::RpcResponse reply = agent->request(QString::fromLatin1(method),
                                                      QJsonObject{{QStringLiteral("batch_id"), chosen}});
        ASSERT_NO_FATAL_FAILURE(expect_snapshot_reply(reply, method));
        EXPECT_FALSE(reply.result.value(u"ok").toBool(true)) << method;
        EXPECT_EQ(VaultSyncAgent::sync_of(reply).value(u"trash_error").toString(), text) << method;
        EXPECT_EQ(vf::test_support::tree_of(folder), before) << method;
    }
    host.service().release_held();
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();

    // A shorter retention prunes at once, but a batch counts from when it was filled: one named
    // three days ago and filled just now (a "Delete now" that waited) stays under two days.
    const QString old_batch = stamp(day_ago.addDays(-2));
    ASSERT_TRUE(plant(old_batch, QStringLiteral("hazel.txt"), "named three days ago, filled now"));
    const ipc::RpcResponse shorter = agent->request(QStringLiteral("vault.sync.trash.setRetentionDays"),
                                                    QJsonObject{{QStringLiteral("days"), 2}});
    EXPECT_TRUE(VaultSyncAgent::result_ok(shorter));
    // The refresh the change starts prunes before it measures: its figures come after.
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) {
        return sync.value(u"trash_retention_days").toInt() == 2
            && sync.value(u"trash_batches").toInt() == 3;
    })) << log_tail();
    EXPECT_TRUE(QFileInfo::exists(QDir(trash).filePath(old_batch + QStringLiteral("/hazel.txt"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(trash).filePath(chosen)));
    EXPECT_EQ(agent->log_count(QStringLiteral("desktop_agent vault_sync trash_pruned")), 0)
        << log_tail();

    // Emptying deletes every batch for good and nothing outside the trash.
    const std::map<QString, QByteArray> before_empty = vf::test_support::tree_of(folder);
    const ipc::RpcResponse emptied = agent->request(QStringLiteral("vault.sync.trash.empty"));
    ASSERT_NO_FATAL_FAILURE(expect_snapshot_reply(emptied, "empty"));
    EXPECT_TRUE(emptied.result.value(u"ok").toBool()) << VaultSyncAgent::sync_of(emptied).value(u"trash_error").toString().toStdString();
    EXPECT_EQ(VaultSyncAgent::sync_of(emptied).value(u"status_text").toString(), QStringLiteral("Sync trash emptied"));
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"trash_batches").toInt() == 0; }))
        << log_tail();
    std::map<QString, QByteArray> expected = before_empty;
    for (auto it = expected.begin(); it != expected.end();) {
        if (it->first.startsWith(QStringLiteral(".vorlenfile-sync/trash/")))
            it = expected.erase(it);
        else
            ++it;
    }
    std::map<QString, QByteArray> after_empty = vf::test_support::tree_of(folder);
    EXPECT_EQ(after_empty, expected) << vf::test_support::describe(after_empty);
    EXPECT_TRUE(QFileInfo(trash).isDir());
    EXPECT_EQ(agent->sync().value(u"trash_batch_list").toArray().size(), 0);

    // Every pass ends with the trash measured again, with no Sync Trash request.
    ASSERT_TRUE(plant(stamp(day_ago), QStringLiteral("ivy.txt"), "after the pass"));
    ASSERT_TRUE(agent->sync_now_and_wait(&error)) << error.toStdString() << log_tail();
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"trash_batches").toInt() == 1; }))
        << log_tail();
}

// ---- The folder watcher --------------------------------------------------------------------

TEST_F(VaultSyncAgentProcessTest, AHundredAndThirtyFoldersAreWatchedInThreeStepsTwentyFiveMsApart)
{
    // The root and 129 folders below it: 130 directories the pass reports.
    for (int i = 0; i < 129; ++i)
        ASSERT_TRUE(QDir().mkpath(QDir(folder).filePath(QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0')))));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    const int applies = agent->log_count(kFinalApply);
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    ASSERT_TRUE(final_apply_after(applies)) << log_tail();

    const QString log = agent->log_text();
    const QStringList finals = lines_with(log, kFinalApply);
    ASSERT_FALSE(finals.isEmpty());
    const QString last = finals.back();
    EXPECT_TRUE(last.contains(QStringLiteral("requested=130 installed=130 rejected=0 failed=0"))) << last.toStdString();
    // The steps of that apply: its generation's lines only.
    const QList<qint64> generation = numbers_after(last, kFinalApply, QStringLiteral("generation"));
    ASSERT_EQ(generation.size(), 1);
    const QString step_marker = QStringLiteral("watcher_apply_step generation=%1 ").arg(generation.front());
    EXPECT_EQ(numbers_after(log, step_marker, QStringLiteral("offered")), (QList<qint64>{64, 64, 2}));
    const QList<qint64> at = numbers_after(log, step_marker, QStringLiteral("at_ms"));
    ASSERT_EQ(at.size(), 3);
    EXPECT_GE(at[1] - at[0], 24) << "25 ms between steps";
    EXPECT_GE(at[2] - at[1], 24);
    EXPECT_GE(numbers_after(last, kFinalApply, QStringLiteral("elapsed_ms")).value(0), 48);
}

TEST_F(VaultSyncAgentProcessTest, AChangeRightAfterAResetSchedulesNothingAndOneAfterTheQuietTimeDoes)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("log.txt"), "line 1\n"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    const int applies = agent->log_count(kFinalApply);
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    ASSERT_TRUE(final_apply_after(applies)) << log_tail();
    ASSERT_TRUE(wait_for_watches_installed()) << log_tail();

    // The change must land inside the quiet time the last reset stated; a machine too slow to
    // get there in time tries on a fresh one. The agent decides on its own clock when it reads
    // the event, so a pass asked for is a fault only when it was seen before the quiet time
    // ended; seen after, the agent may have read the event late and the try starts over.
    const QString scheduled = QStringLiteral("watcher_event sync_root_fp=");
    const QString suppressed = QStringLiteral("watcher_event_suppressed sync_root_fp=");
    const QString waiting = QStringLiteral("watcher_waiting_change_scheduled sync_root_fp=");
    bool inside = false;
    int passes_at_inside = 0;
    int applies_at_inside = 0;
    int waiting_at_inside = 0;
    for (int attempt = 0; attempt < 5 && !inside; ++attempt) {
        const qint64 until = suppressed_until();
        QString error;
        if (QDateTime::currentMSecsSinceEpoch() + 1000 >= until) {
            const int count = agent->log_count(kFinalApply);
            ASSERT_TRUE(agent->sync_now_and_wait(&error)) << error.toStdString();
            ASSERT_TRUE(final_apply_after(count));
            ASSERT_TRUE(wait_for_watches_installed()) << log_tail();
            continue;
        }
        const int quiet_before = agent->log_count(suppressed);
        const int events_before = agent->log_count(scheduled);
        const int passes_before = agent->passes_started();
        const int applies_before = agent->log_count(kFinalApply);
        const int waiting_before = agent->log_count(waiting);
        ASSERT_TRUE(ledger.append(folder, QStringLiteral("log.txt"), QByteArray("line 2, try ") + QByteArray::number(attempt) + '\n'));
        ASSERT_TRUE(agent->process().wait_for_unasked(
            [&] { return agent->log_count(suppressed) > quiet_before || agent->log_count(scheduled) > events_before; },
            kWaitMs))
            << log_tail();
        if (agent->log_count(suppressed) == quiet_before) {
            ASSERT_GT(QDateTime::currentMSecsSinceEpoch(), until) << "a pass asked for inside the quiet time" << log_tail();
            ASSERT_TRUE(pass_ended_and_watches_back(passes_before, agent->log_count(kFinalApply)));
            continue;
        }
        inside = true;
        passes_at_inside = passes_before;
        applies_at_inside = applies_before;
        waiting_at_inside = waiting_before;
        EXPECT_EQ(agent->log_count(scheduled), events_before) << "nothing scheduled inside the quiet time";
        EXPECT_EQ(agent->passes_started(), passes_before);
    }
    ASSERT_TRUE(inside) << "never reached the quiet time";

    // The change seen inside the quiet time is not lost: it waits for the window's end and then
    // asks for a pass of its own. A change made while that pass runs would be the pass's to
    // repeat, not the watcher's to schedule, so the next one waits until it is over.
    ASSERT_TRUE(agent->wait_for_log_count(waiting, waiting_at_inside + 1)) << log_tail();
    ASSERT_TRUE(pass_ended_and_watches_back(passes_at_inside, applies_at_inside));
    EXPECT_TRUE(watchers_pass(passes_at_inside));

    // Past the quiet time that pass's end stated, the next change asks for a pass at once.
    ASSERT_TRUE(wait_past_suppression());
    const int events = agent->log_count(scheduled);
    const int mark = agent->passes_started();
    ASSERT_TRUE(ledger.append(folder, QStringLiteral("log.txt"), "line 3\n"));
    ASSERT_TRUE(agent->wait_for_log_count(scheduled, events + 1)) << log_tail();
    QString error;
    ASSERT_TRUE(agent->wait_for_pass_after(mark, &error)) << error.toStdString() << log_tail();
    EXPECT_TRUE(watchers_pass(mark));
    EXPECT_EQ(ledger.lost(vf::test_support::file_digests_of(folder)).size(), ledger.versions().size() - 1)
        << "only the earlier versions of log.txt are gone from the folder (the vault keeps them as revisions)";
    clear_values << QStringLiteral("log.txt");
}

TEST_F(VaultSyncAgentProcessTest, AnAppendAnAtomicSaveAndANewFolderEachStartAPassAfterTheDebounce)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("journal.txt"), "day 1\n"));
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("docs/report.txt"), "draft 1"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    const int first_applies = agent->log_count(kFinalApply);
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    ASSERT_TRUE(final_apply_after(first_applies)) << log_tail();

    struct Change
    {
        const char *name;
        std::function<bool()> make;
        // The vault's name of what the pass must have uploaded.
        QString uploaded;
    };
    const Change changes[] = {
        {"an append in place", [&] { return ledger.append(folder, QStringLiteral("journal.txt"), "day 2\n"); },
         QStringLiteral("journal.txt")},
        {"an atomic save", [&] { return ledger.save_atomically(folder, QStringLiteral("docs/report.txt"), "draft 2"); },
         QStringLiteral("report.txt")},
        {"a new folder", [&] { return QDir().mkpath(QDir(folder).filePath(QStringLiteral("new folder"))); },
         QStringLiteral("new folder")},
        // The new folder is watched after the pass that found it.
        {"a file in the new folder", [&] { return ledger.write(folder, QStringLiteral("new folder/inside.txt"), "inside"); },
         QStringLiteral("inside.txt")},
    };
    const QString scheduled = QStringLiteral("watcher_event sync_root_fp=");
    for (const Change &c : changes) {
        QString error;
        ASSERT_TRUE(agent->wait_until_current(&error)) << c.name << ": " << error.toStdString();
        ASSERT_TRUE(wait_for_watches_installed()) << c.name << log_tail();
        ASSERT_TRUE(wait_past_suppression()) << c.name;
        const int applies = agent->log_count(kFinalApply);
        const int events = agent->log_count(scheduled);
        const int mark = agent->passes_started();
        ASSERT_TRUE(c.make()) << c.name;
        ASSERT_TRUE(agent->wait_for_log_count(scheduled, events + 1)) << c.name << log_tail();
        ASSERT_TRUE(agent->wait_for_pass_after(mark, &error)) << c.name << ": " << error.toStdString() << log_tail();
        ASSERT_TRUE(final_apply_after(applies)) << c.name;
        bool found = false;
        for (const DesktopVaultSyncItem &row : agent->tracking_rows(agent->sync_root_id()))
            found = found || row.relative_path.endsWith(c.uploaded);
        EXPECT_TRUE(found) << c.name << ": " << c.uploaded.toStdString() << " is tracked after the pass";
    }
    // The changes waited the debounce the configuration file sets, not the built-in one.
    const QStringList debounces = lines_with(agent->log_text(), QStringLiteral("vault_sync debounce_started "));
    ASSERT_FALSE(debounces.isEmpty()) << log_tail();
    const QString configured = QStringLiteral(" interval_ms=%1").arg(vorlen::desktop::testing::RelayAgentProcess::kTestVaultSyncDebounceMs);
    EXPECT_TRUE(std::any_of(debounces.begin(), debounces.end(),
                            [&](const QString &line) { return line.contains(configured); }))
        << debounces.first().toStdString();
    // Every version is in the folder or was replaced there by a later one the vault keeps.
    const std::vector<VaultSyncLedger::Version> lost = ledger.lost(vf::test_support::file_digests_of(folder));
    EXPECT_EQ(lost.size(), 2u) << VaultSyncLedger::describe(lost);
    // The transfers that brought the root current left the queue, the snapshot and the database:
    // kept, thousands of them outgrew what one IPC message may carry.
    QString error;
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString();
    const ipc::RpcResponse reply = agent->request(QStringLiteral("agent.snapshot"));
    ASSERT_TRUE(reply.valid && reply.ok);
    const QJsonObject snapshot = reply.result.value(u"snapshot").toObject();
    const QString batch = QStringLiteral("vault-sync:") + agent->sync_root_id();
    int sync_rows = 0;
    for (const QJsonValue &row : snapshot.value(u"transfer_queue").toObject().value(u"vault_records").toArray())
        sync_rows += row.toObject().value(u"batch_id").toString() == batch;
    for (const QJsonValue &transfer : snapshot.value(u"vault").toObject().value(u"transfers").toArray())
        sync_rows += transfer.toObject().value(u"batch_id").toString() == batch;
    EXPECT_EQ(sync_rows, 0);
    EXPECT_TRUE(agent->sync_rows(agent->sync_root_id()).empty());
    clear_values << QStringLiteral("journal.txt") << QStringLiteral("report.txt") << QStringLiteral("new folder")
                 << QStringLiteral("inside.txt") << QStringLiteral("docs");
}

TEST_F(VaultSyncAgentProcessTest, RefusedWatchesAndAnOverflowMakeTheRootDegradedWithTheShorterIdlePoll)
{
    struct Case
    {
        const char *fault;
    };
    // "exhaust-watches": the root's own watch works and the folder below it is refused, as when
    // the user's watch limit runs out partway through a tree.
    for (const Case c :
        { Case { "refuse-watches" }, Case { "exhaust-watches" }, Case { "overflow" } }) {
        SCOPED_TRACE(c.fault);
        if (agent->process().running()) {
            QString error;
            ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
        }
        agent = make_agent();
        agent->set_environment_value(QStringLiteral("VORLENFILE_DESKTOP_LOG_DEBUG"), QStringLiteral("1"));
        agent->set_environment_value(QStringLiteral("VF_TEST_VAULT_SYNC_WATCH_FAULT"), QString::fromLatin1(c.fault));
        const QString root = QDir(dir.path()).filePath(QString::fromLatin1(c.fault));
        ASSERT_TRUE(ledger.write(root, QStringLiteral("watched-folder/file.txt"), "one"));
        ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
        ASSERT_TRUE(agent->log_text().contains(QStringLiteral("test_watch_fault armed fault=%1").arg(QString::fromLatin1(c.fault))));
        ASSERT_NO_FATAL_FAILURE(enable_and_wait(root));
        QString error;
        if (QByteArrayView(c.fault) == "overflow") {
            // Lost events ask for a pass even inside the quiet time. A scratch file Vault Sync
            // ignores makes that pass a quiet one, and the root stays suspect through its poll.
            const int mark = agent->passes_started();
            // A write that lands while a pass has the folder's watch down is seen when the watch
            // comes back, without an event read (so without the fault's overflow record): each
            // time the pass's folders are watched again and no overflow came, write once more.
            int watched = agent->log_count(QStringLiteral("reason=final-paths"));
            int writes = 0;
            ASSERT_TRUE(ledger.write(root, QStringLiteral("watched-folder/~scratch.tmp"), "scratch"));
            ASSERT_TRUE(agent->process().wait_for(
                [&] {
                    if (agent->log_count(QStringLiteral("watcher_overflow")) > 0)
                        return true;
                    const int now_watched = agent->log_count(QStringLiteral("reason=final-paths"));
                    if (now_watched != watched) {
                        watched = now_watched;
                        ++writes;
                        EXPECT_TRUE(ledger.write(root, QStringLiteral("watched-folder/~scratch.tmp"),
                                                 QByteArray("scratch ") + QByteArray::number(writes)));
                    }
                    return false;
                },
                kWaitMs))
                << log_tail();
            ASSERT_TRUE(agent->wait_for_pass_after(mark, &error)) << error.toStdString() << log_tail();
        } else {
            // With the root's own watch kept, the refusal comes with the pass's folders, after
            // its result.
            ASSERT_TRUE(agent->wait_for_log_count(QStringLiteral("watcher_watch_refused"), 1))
                << log_tail();
            EXPECT_TRUE(agent->log_text().contains(QStringLiteral("errno=28")))
                << "ENOSPC, as at the user's watch limit";
            // The first pass queued an upload; the next one has nothing to do.
            ASSERT_TRUE(agent->sync_now_and_wait(&error)) << error.toStdString();
        }
        // After the quiet pass, polled every minute instead of every fifteen.
        ASSERT_TRUE(agent->process().wait_for(
            [&] {
                const QStringList polls = lines_with(agent->log_text(), QStringLiteral("poll_armed sync_root_fp="));
                return !polls.isEmpty() && polls.back().contains(QStringLiteral("interval_ms=60000"))
                       && polls.back().contains(QStringLiteral("degraded_root=true"));
            },
            kWaitMs))
            << log_tail();
        EXPECT_TRUE(agent->log_text().contains(QStringLiteral("degraded_root=true")));
    }
    clear_values << QStringLiteral("file.txt") << QStringLiteral("watched-folder") << QStringLiteral("~scratch.tmp");
}

TEST_F(VaultSyncAgentProcessTest, AHealthyRootAfterAQuietPassIsPolledEveryFifteenMinutes)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("quiet.txt"), "quiet"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    QString error;
    // The first pass queued an upload; the one after it finds nothing to do.
    ASSERT_TRUE(agent->sync_now_and_wait(&error)) << error.toStdString();
    ASSERT_TRUE(agent->process().wait_for(
        [&] {
            const QStringList polls = lines_with(agent->log_text(), QStringLiteral("poll_armed sync_root_fp="));
            return !polls.isEmpty() && polls.back().contains(QStringLiteral("interval_ms=900000"));
        },
        kWaitMs))
        << log_tail();
    EXPECT_FALSE(lines_with(agent->log_text(), QStringLiteral("poll_armed sync_root_fp=")).back().contains(
        QStringLiteral("degraded_root=true")));
    clear_values << QStringLiteral("quiet.txt");
}

// A file deleted in the synchronised folder went to Vault Trash, but the open listing kept it
// as a plain row until Refresh: the pass's own change in the vault never reached the list, as an
// upload's or the user's own deletion does.
TEST_F(VaultSyncAgentProcessTest, AFileThePassMovesToVaultTrashLeavesTheOpenListingWithoutARefresh)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("notes.txt"), "notes"));
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("keep.txt"), "keep"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(
        QStringLiteral("vault.sync.settings.setRestoreLocalDeletes"), {{QStringLiteral("enabled"), false}})));
    ASSERT_NO_FATAL_FAILURE(enable_and_wait(folder));
    clear_values << QStringLiteral("notes.txt") << QStringLiteral("keep.txt");
    // A row of the open listing by name, "" when none, else "active" or "trash".
    const auto listed = [](const QJsonObject &snapshot, const QString &name) {
        for (const QJsonValue &entry : snapshot.value(u"vault")[u"browser"][u"entries"].toArray()) {
            if (entry[u"name"].toString() == name)
                return entry[u"is_pending_delete"].toBool() ? QStringLiteral("trash") : QStringLiteral("active");
        }
        return QString();
    };
    // The uploads' own refresh lists both.
    ASSERT_TRUE(agent->process().wait_for_snapshot(
        [&](const QJsonObject &s) {
            return listed(s, QStringLiteral("notes.txt")) == u"active" && listed(s, QStringLiteral("keep.txt")) == u"active";
        },
        kWaitMs))
        << log_tail();
    const auto trash_requests = [&] {
        qsizetype sent = 0;
        for (const auto &request :
             host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/objects").arg(vault.vault_id)))
            sent += request.method == "DELETE" ? 1 : 0;
        return sent;
    };
    ASSERT_EQ(trash_requests(), 0);

    const int passes = agent->passes_started();
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/notes.txt")));
    QString error;
    ASSERT_TRUE(agent->wait_for_pass_after(passes, &error)) << error.toStdString() << log_tail();
    ASSERT_TRUE(agent->process().wait_for([&] { return trash_requests() == 1; }, kWaitMs)) << log_tail();
    ASSERT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();
    // The test sends no "vault.browse": the agent fetches the listing again on its own.
    EXPECT_TRUE(agent->process().wait_for_snapshot(
        [&](const QJsonObject &s) {
            return listed(s, QStringLiteral("notes.txt")) != u"active" && listed(s, QStringLiteral("keep.txt")) == u"active";
        },
        30000))
        << "notes.txt is " << listed(agent->process().snapshot(), QStringLiteral("notes.txt")).toStdString() << log_tail();
}

// The waits for "no transfer left" read the agent's database beside it; a read that fails
// (an agent holding its database past the busy timeout on a loaded machine, or none named
// yet) must keep them waiting, never count as nothing left.
TEST(VaultSyncAgentHarnessTest, ADatabaseItCannotReadIsNeverTakenForNoUnfinishedTransfers)
{
    VaultSyncAgent agent(QStringLiteral("harness-unread"), QJsonObject());
    bool read = true;
    EXPECT_TRUE(agent.sync_rows(QStringLiteral("root-1"), &read).empty());
    EXPECT_FALSE(read);
    const std::vector<DesktopTransferQueueRecord> unfinished = agent.unfinished_sync_rows(QStringLiteral("root-1"));
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished.front().display_name, QStringLiteral("(state database unreadable)"));
    // No root yet has nothing to wait for.
    EXPECT_TRUE(agent.unfinished_sync_rows(QString()).empty());
}

} // namespace vault_sync_agent_process_test
