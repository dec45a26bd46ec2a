// Vault Sync in the window's controller beside the scripted agent: the commands and what they
// send, the `sync` object of the agent's vault section, the status and Sync Trash lines, the
// safety review's texts, badge and window alert, the reset of a workspace switch and of
// sign-out, and the four agent-owned settings.

#include "desktop_app_controller_vault_fixture.h"

#include "desktop_app/launch/desktop_application_badge.h"

#include <QJSEngine>
#include <QWindow>

namespace desktop_app_controller_vault_sync_test {

using namespace vault_test_support;
using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;

// The `sync` object of an unlocked w1 whose plan includes Vault Sync and whose folder is
// enabled; each case changes what it looks at.
QJsonObject sync_json()
{
    // The context workspace and the root's workspace are both w1, which the plan gate needs in
    // order to read the entitlements as the open workspace's own. Trash totals, conditions,
    // safety, error and settings keys are left out on purpose. A case that publishes this plain
    // object again therefore clears an earlier error or review, but leaves the mirrored settings
    // as they were.
    return { { QStringLiteral("context_workspace_id"), QStringLiteral("w1") },
        { QStringLiteral("entitlements_loaded"), true },
        { QStringLiteral("vault_sync_enabled"), true }, { QStringLiteral("billing_enabled"), true },
        { QStringLiteral("root_loaded"), true },
        { QStringLiteral("root"),
            QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral("r1") },
                { QStringLiteral("workspace_id"), QStringLiteral("w1") },
                { QStringLiteral("local_path"), QStringLiteral("/tmp/Sync") },
                { QStringLiteral("enabled"), true } } },
        { QStringLiteral("local_path"), QStringLiteral("/tmp/Sync") } };
}

// The object is taken by value, so callers can derive several variants from one base without
// changing it. The result has to be assigned or passed on, as the status rows do with `s =
// with_root(s, ...)`.
QJsonObject with_root(QJsonObject sync, const QString &key, const QJsonValue &value)
{
    // `toObject()` hands back a copy of the nested object, so the edited root must be inserted
    // again below or the change would be lost.
    QJsonObject root = sync.value(QStringLiteral("root")).toObject();
    root.insert(key, value);
    sync.insert(QStringLiteral("root"), root);
    return sync;
}

// The affected count and the sample paths are set independently, because a review may name fewer
// paths than it affects, such as 12 affected with 10 samples. The fingerprint is what tells one
// review from another, so a case passes a new one whenever it means a new review. The 7 tracked
// and 9 remote items are fixed and come back in the summary line.
QJsonObject safety_json(const char *fingerprint, int affected = 0, const QStringList &paths = {})
{
    return { { QStringLiteral("pending"), true },
        { QStringLiteral("sync_root_id"), QStringLiteral("r1") },
        { QStringLiteral("fingerprint"), QString::fromUtf8(fingerprint) },
        { QStringLiteral("reason"), QStringLiteral("empty-tracked-local-scan") },
        { QStringLiteral("title"), QStringLiteral("Folder looks empty") },
        { QStringLiteral("message"), QStringLiteral("The folder is empty: look first.") },
        { QStringLiteral("local_path"), QStringLiteral("/tmp/Sync") },
        { QStringLiteral("affected_count"), affected }, { QStringLiteral("tracked_file_items"), 7 },
        { QStringLiteral("remote_items"), 9 },
        { QStringLiteral("affected_paths"), QJsonArray::fromStringList(paths) } };
}

// The flag and the event go in together because the controller wants both: an event without
// `safety_pending` beside it is not applied.
QJsonObject with_safety(QJsonObject sync, const QJsonObject &event)
{
    sync.insert(QStringLiteral("safety_pending"), true);
    sync.insert(QStringLiteral("safety_event"), event);
    return sync;
}

// A queue id is what makes a failure clearable. A failure with "q1" counts as one clearable
// failure, while a failure with the default empty queue still counts as a failure but not as a
// clearable one.
QJsonObject condition_json(const char *id, const char *severity, const char *queue = "")
{
    return { { QStringLiteral("condition_id"), QString::fromUtf8(id) },
        { QStringLiteral("sync_root_id"), QStringLiteral("r1") },
        { QStringLiteral("severity"), QString::fromUtf8(severity) },
        { QStringLiteral("category"), QStringLiteral("transfer") },
        { QStringLiteral("queue_id"), QString::fromUtf8(queue) } };
}

// Adds to the vault fixture the shorthand for publishing only a changed `sync` object and for
// reading back only the Vault Sync requests.
class VaultSyncFixture : public VaultFixture
{
protected:
    // The badge is set through a free function and not held by the controller, so a review left
    // waiting at the end of one case could still show in the next. The alert case begins by
    // expecting 0.
    void TearDown() override { set_application_badge_number(0); }

    // Kept apart from `publish_sync` because some cases need the vault section itself, for
    // instance to put it into the snapshot of a scripted answer.
    QJsonObject section(const QJsonObject &sync) const
    {
        return with(vault_section(), QStringLiteral("sync"), sync);
    }
    void publish_sync(const QJsonObject &sync) { publish(section(sync)); }

    // The requests whose method starts with "vault.sync", in order.
    QList<ScriptedAgentServer::Request> sync_requests()
    {
        // The server also records other vault requests, so the prefix filter is what lets a case
        // say "exactly one" or "none" about Vault Sync commands alone.
        QList<ScriptedAgentServer::Request> out;
        for (const auto &request : vault_requests())
            if (request.method.startsWith(QLatin1String("vault.sync")))
                out.append(request);
        return out;
    }
};

// ---- Commands ------------------------------------------------------------------------------

TEST_F(VaultSyncFixture, CommandsSendTheirMethodAndParams)
{
    start();
    publish_sync(sync_json());
    DesktopAppController &c = *controller_;
    // Script values belong to their engine, so it is declared before the table and outlives each
    // lambda that evaluates a script.
    QJSEngine script;
    struct Case
    {
        const char *name;
        // The call is stored and not made while the table is built, so its request is sent only
        // after the loop has cleared the recorded ones.
        std::function<bool()> call;
        const char *method;
        QJsonObject params;
    };
    // An empty `relative_paths` array is how a whole batch is asked for. That is why the restore
    // of chosen files has to refuse an empty selection instead of sending it.
    const QJsonArray none;
    // Folder paths and batch ids go out untouched, spaces included. The retention days are clamped
    // to 0 through 3650 before sending: 5000 leaves as 3650, -1 leaves as 0 and 45 passes through.
    const std::vector<Case> cases = {
        { "enable with a file URL",
            [&] { return c.vaultEnableSync(QUrl::fromLocalFile(QStringLiteral("/tmp/My Sync "))); },
            "vault.sync.enable",
            { { QStringLiteral("local_path"), QStringLiteral("/tmp/My Sync ") } } },
        { "enable with a bare path, sent as given",
            [&] { return c.vaultEnableSync(QUrl(QStringLiteral("/tmp/Plain"))); },
            "vault.sync.enable",
            { { QStringLiteral("local_path"), QStringLiteral("/tmp/Plain") } } },
        { "disable", [&] { return c.vaultDisableSync(); }, "vault.sync.disable", {} },
        { "pause", [&] { return c.vaultPauseSync(); }, "vault.sync.pause", {} },
        { "resume", [&] { return c.vaultResumeSync(); }, "vault.sync.resume", {} },
        { "cancel", [&] { return c.vaultCancelSync(); }, "vault.sync.cancel", {} },
        { "now", [&] { return c.vaultSyncNow(); }, "vault.sync.now", {} },
        { "trash refresh", [&] { return c.refreshVaultSyncTrash(); }, "vault.sync.trash.refresh",
            {} },
        { "trash empty", [&] { return c.emptyVaultSyncTrash(); }, "vault.sync.trash.empty", {} },
        { "restore a whole batch, id unchanged",
            [&] { return c.restoreVaultSyncTrashBatch(QStringLiteral(" 20260101-101010 ")); },
            "vault.sync.trash.restore",
            { { QStringLiteral("batch_id"), QStringLiteral(" 20260101-101010 ") },
                { QStringLiteral("relative_paths"), none } } },
        { "restore a string list as given",
            [&] {
                // A list with at least one usable entry is sent exactly as given, so the padded "
                // a.txt" and the empty second entry both reach the agent. Only a list of nothing
                // but blanks is refused.
                return c.restoreVaultSyncTrashFiles(QStringLiteral("b1"),
                    QStringList { QStringLiteral(" a.txt"), QString(), QStringLiteral("d/b") });
            },
            "vault.sync.trash.restore",
            { { QStringLiteral("batch_id"), QStringLiteral("b1") },
                { QStringLiteral("relative_paths"),
                    QJsonArray { QStringLiteral(" a.txt"), QString(), QStringLiteral("d/b") } } } },
        { "restore a list of values, each as text",
            [&] {
                // Entries that are not strings are turned into text one by one: the number 42
                // becomes "42" and the relative URL becomes "y/z". Order is kept.
                return c.restoreVaultSyncTrashFiles(QStringLiteral("b1"),
                    QVariantList { QStringLiteral("x"), 42, QUrl(QStringLiteral("y/z")) });
            },
            "vault.sync.trash.restore",
            { { QStringLiteral("batch_id"), QStringLiteral("b1") },
                { QStringLiteral("relative_paths"),
                    QJsonArray {
                        QStringLiteral("x"), QStringLiteral("42"), QStringLiteral("y/z") } } } },
        { "restore one text, trimmed",
            [&] {
                // A single text stands for one path. Unlike the entries of a list it is trimmed,
                // then wrapped in an array of one.
                return c.restoreVaultSyncTrashFiles(
                    QStringLiteral("b1"), QStringLiteral("  notes/a.txt  "));
            },
            "vault.sync.trash.restore",
            { { QStringLiteral("batch_id"), QStringLiteral("b1") },
                { QStringLiteral("relative_paths"),
                    QJsonArray { QStringLiteral("notes/a.txt") } } } },
        // As QML calls it: a script array, and a script text.
        { "restore a script array as given",
            [&] {
                // A `QJSValue` inside a `QVariant` is a type of its own, neither a string list nor
                // a variant list, so the controller has to unwrap it first. After that it follows
                // the list rule: " d/e " keeps its spaces and the empty entry stays.
                return c.restoreVaultSyncTrashFiles(QStringLiteral("b1"),
                    QVariant::fromValue(
                        script.evaluate(QStringLiteral("['lone.txt', ' d/e ', '']"))));
            },
            "vault.sync.trash.restore",
            { { QStringLiteral("batch_id"), QStringLiteral("b1") },
                { QStringLiteral("relative_paths"),
                    QJsonArray {
                        QStringLiteral("lone.txt"), QStringLiteral(" d/e "), QString() } } } },
        { "restore a script text, trimmed",
            [&] {
                // A script string must end up on the single-text path, where " x.txt " is trimmed,
                // and must not be taken for a list with one entry, which would keep the spaces.
                return c.restoreVaultSyncTrashFiles(QStringLiteral("b1"),
                    QVariant::fromValue(script.evaluate(QStringLiteral("' x.txt '"))));
            },
            "vault.sync.trash.restore",
            { { QStringLiteral("batch_id"), QStringLiteral("b1") },
                { QStringLiteral("relative_paths"), QJsonArray { QStringLiteral("x.txt") } } } },
        { "safety apply", [&] { return c.vaultSyncSafetyApply(); }, "vault.sync.safetyApply", {} },
        { "safety revert", [&] { return c.vaultSyncSafetyRevert(); }, "vault.sync.safetyRevert",
            {} },
        { "pause on empty scan", [&] { return c.setAppSettingVaultSyncPauseOnEmptyScan(false); },
            "vault.sync.settings.setPauseOnEmptyScan", { { QStringLiteral("enabled"), false } } },
        { "restore local deletes", [&] { return c.setVaultSyncRestoreLocalDeletes(true); },
            "vault.sync.settings.setRestoreLocalDeletes", { { QStringLiteral("enabled"), true } } },
        { "retention above the ceiling", [&] { return c.setVaultSyncTrashRetentionDays(5000); },
            "vault.sync.trash.setRetentionDays", { { QStringLiteral("days"), 3650 } } },
        { "retention below zero", [&] { return c.setVaultSyncTrashRetentionDays(-1); },
            "vault.sync.trash.setRetentionDays", { { QStringLiteral("days"), 0 } } },
        { "retention as given", [&] { return c.setVaultSyncTrashRetentionDays(45); },
            "vault.sync.trash.setRetentionDays", { { QStringLiteral("days"), 45 } } },
        { "auto-prune", [&] { return c.setVaultSyncTrashAutoPruneEnabled(false); },
            "vault.sync.trash.setAutoPrune", { { QStringLiteral("enabled"), false } } },
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        // Requests from `start()`, the first publish and the previous row are dropped here, so the
        // count of one below belongs to this command alone.
        server_->forget_requests();
        ASSERT_TRUE(one.call());
        ASSERT_TRUE(settle());
        const auto sent = sync_requests();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].method, QString::fromUtf8(one.method));
        // The whole object is compared, so an extra parameter fails as surely as a missing one.
        // For the commands with `{}` this means that nothing at all is sent along.
        EXPECT_EQ(sent[0].params, one.params);
    }
    // No command changed the state it shows: that comes with the agent's next snapshot.
    EXPECT_TRUE(c.vaultSyncError().isEmpty());
    // The table has sent both a disable and a pause by now, yet the folder still reads as enabled,
    // because the scripted agent has published no newer `sync` object.
    EXPECT_TRUE(c.vaultSyncEnabled());
}

// Both halves refuse inside the window, before a request is made. A refused folder leaves an error
// text for the user, while a refused file selection just returns false.
TEST_F(VaultSyncFixture, AFolderlessEnableOrRestoreSendsNothing)
{
    start();
    publish_sync(sync_json());
    DesktopAppController &c = *controller_;
    QJSEngine script;
    // Cleared once for both loops; the single check for no requests further down covers every
    // refused enable and every refused restore.
    server_->forget_requests();
    // A URL with a web scheme or with nothing in it names no local path. A bare path without a
    // scheme is different and is accepted, as the "/tmp/Plain" command row shows.
    for (const char *url : { "https://x", "https://example.test/folder", "" }) {
        SCOPED_TRACE(url);
        // A new spy for each URL shows that each refusal signals, even the second and third, where
        // the error text is the same as before.
        QSignalSpy changed(&c, &DesktopAppController::vaultStateChanged);
        EXPECT_FALSE(c.vaultEnableSync(QUrl(QString::fromUtf8(url))));
        EXPECT_EQ(c.vaultSyncError(), QStringLiteral("Choose a local folder for Vault Sync."));
        EXPECT_EQ(changed.count(), 1);
    }
    // The error is what the status line shows until the agent's next word.
    EXPECT_EQ(c.vaultSyncStatusText(), QStringLiteral("Choose a local folder for Vault Sync."));

    // Chosen files never become the whole batch: nothing usable sends nothing.
    const std::vector<std::pair<const char *, QVariant>> unusable = {
        { "one text of blanks", QVariant(QStringLiteral("   ")) },
        { "an empty list", QVariant(QVariantList {}) },
        { "an empty string list", QVariant(QStringList {}) },
        { "a list of blanks", QVariant(QStringList { QString(), QStringLiteral("  ") }) },
        { "no value", QVariant() },
        { "a value that is no text", QVariant(QRect(1, 2, 3, 4)) },
        { "a script array of blanks",
            QVariant::fromValue(script.evaluate(QStringLiteral("['', '  ']"))) },
        { "an empty script array", QVariant::fromValue(script.evaluate(QStringLiteral("[]"))) },
    };
    // Sending any of these as an empty `relative_paths` would ask the agent to restore the entire
    // batch, far more than the user picked. The rows cover plain values, Qt lists and script
    // arrays because each type is converted by its own route and each must end in the same
    // refusal.
    for (const auto &[name, paths] : unusable) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(c.restoreVaultSyncTrashFiles(QStringLiteral("b1"), paths));
    }
    EXPECT_TRUE(sync_requests().isEmpty());
    // The published object has no `error` key, and a missing key reads as no error. That is how
    // the text set by the window itself goes away.
    publish_sync(sync_json());
    EXPECT_TRUE(c.vaultSyncError().isEmpty());
}

TEST_F(ControllerFixture, WithoutAnAgentEveryVaultSyncCommandRefusesSilently)
{
    // A default startup result gives the controller no agent to talk to. The arguments below are
    // usable ones, a local folder and a non-blank path, so a refusal can only come from the
    // missing agent.
    auto controller = make(vorlen::desktop::DesktopAgentStartupResult {});
    DesktopAppController &c = *controller;
    // Both signals are watched because the commands report through different ones: folder errors
    // through `vaultStateChanged`, the pause switch and the settings through `appSettingsChanged`.
    QSignalSpy vault(&c, &DesktopAppController::vaultStateChanged);
    QSignalSpy settings(&c, &DesktopAppController::appSettingsChanged);
    const std::vector<std::pair<const char *, std::function<bool()>>> commands = {
        { "enable", [&] { return c.vaultEnableSync(QUrl::fromLocalFile(dir_.path())); } },
        { "disable", [&] { return c.vaultDisableSync(); } },
        { "pause", [&] { return c.vaultPauseSync(); } },
        { "resume", [&] { return c.vaultResumeSync(); } },
        { "cancel", [&] { return c.vaultCancelSync(); } },
        { "now", [&] { return c.vaultSyncNow(); } },
        { "refresh", [&] { return c.refreshVaultSyncTrash(); } },
        { "empty", [&] { return c.emptyVaultSyncTrash(); } },
        { "restore batch", [&] { return c.restoreVaultSyncTrashBatch(QStringLiteral("b")); } },
        { "restore files",
            [&] {
                return c.restoreVaultSyncTrashFiles(QStringLiteral("b"), QStringLiteral("a"));
            } },
        { "apply", [&] { return c.vaultSyncSafetyApply(); } },
        { "revert", [&] { return c.vaultSyncSafetyRevert(); } },
        { "pause on empty scan", [&] { return c.setAppSettingVaultSyncPauseOnEmptyScan(true); } },
        { "restore local deletes", [&] { return c.setVaultSyncRestoreLocalDeletes(true); } },
        { "retention", [&] { return c.setVaultSyncTrashRetentionDays(7); } },
        { "auto-prune", [&] { return c.setVaultSyncTrashAutoPruneEnabled(true); } },
    };
    // The expectation does not stop the loop, so one command that wrongly succeeds does not hide
    // the others.
    for (const auto &[name, call] : commands)
        EXPECT_FALSE(call()) << name;
    EXPECT_EQ(vault.count(), 0);
    EXPECT_EQ(settings.count(), 0);
    EXPECT_TRUE(c.vaultSyncError().isEmpty());
    // The pause setter marks itself busy when it sends. Without an agent no answer would ever end
    // that state, so the refusal must come before the mark is set.
    EXPECT_FALSE(c.appSettingVaultSyncPauseBusy());
}

// ---- The status line and the plan gate -------------------------------------------------------

TEST_F(VaultSyncFixture, TheStatusLineTakesTheFirstRuleThatApplies)
{
    start();
    // Each row adds its own trigger to those of every later row, so a row only wins when it
    // comes first.
    struct Row
    {
        int number;
        // Takes both objects by reference, since most rows change the `sync` object but the two
        // lock rows change the vault section around it.
        std::function<void(QJsonObject &vault, QJsonObject &sync)> add;
        // Runs after the publish, for state that cannot arrive through a snapshot. An edit made
        // earlier would be overwritten by the event being published.
        std::function<void()> after;
        const char *expected;
    };
    const auto set = [](QJsonObject &o, const char *key, const QJsonValue &value) {
        o.insert(QString::fromUtf8(key), value);
    };
    // The rows run from the weakest rule, 16, to the strongest, 1. Rows 7 and 6 split one locked
    // vault by its key: with the key locked the line asks to unlock key material, and with the key
    // unlocked it asks to open the Vault.
    const std::vector<Row> rows = {
        { 16, [](QJsonObject &, QJsonObject &) {}, {}, "Vault Sync is enabled" },
        { 15,
            [&](QJsonObject &, QJsonObject &s) {
                set(s, "status_text", QStringLiteral("All 3 files current"));
            },
            {}, "All 3 files current" },
        { 14, [&](QJsonObject &, QJsonObject &s) { set(s, "read_only", true); }, {},
            "Download-only sync is enabled for this workspace" },
        { 13,
            [&](QJsonObject &, QJsonObject &s) {
                // `s` refers to the object shared by all rows, so assigning to it keeps the paused
                // root for the rows that follow.
                s = with_root(s, QStringLiteral("paused"), true);
            },
            {}, "Vault Sync is paused" },
        { 12,
            [&](QJsonObject &, QJsonObject &s) {
                // The root is still paused from the row before, so this row shows that a folder
                // which is not enabled is reported ahead of a pause.
                s = with_root(s, QStringLiteral("enabled"), false);
            },
            {}, "Choose a local folder to sync this Vault" },
        { 11, [&](QJsonObject &, QJsonObject &s) { set(s, "vault_sync_enabled", false); }, {},
            "Vault Sync is included with Quenlith or Vault." },
        { 10, [&](QJsonObject &, QJsonObject &s) { set(s, "entitlements_loaded", false); }, {},
            "Plan availability is not loaded" },
        { 9,
            [&](QJsonObject &, QJsonObject &s) {
                set(s, "context_error", QStringLiteral(" Plan lookup failed "));
            },
            {}, " Plan lookup failed " },
        { 8, [&](QJsonObject &, QJsonObject &s) { set(s, "context_loading", true); }, {},
            "Checking plan availability" },
        { 7,
            [&](QJsonObject &v, QJsonObject &) {
                set(v, "unlocked", false);
                set(v, "key_material_unlocked", false);
            },
            {}, "Unlock key material to configure sync" },
        { 6, [&](QJsonObject &v, QJsonObject &) { set(v, "key_material_unlocked", true); }, {},
            "Open this Vault to configure sync" },
        { 5,
            [&](QJsonObject &, QJsonObject &s) {
                set(s, "busy", true);
                set(s, "status_text", QStringLiteral("  "));
            },
            {}, "Syncing local changes and Vault updates" },
        { 4,
            [&](QJsonObject &, QJsonObject &s) {
                set(s, "status_text", QStringLiteral("Uploading 2 of 5"));
            },
            {}, "Uploading 2 of 5" },
        { 3,
            [&](QJsonObject &, QJsonObject &s) {
                set(s, "error", QStringLiteral("The folder is gone. "));
            },
            {}, "The folder is gone. " },
        // The agent's decoder fills a blank message, so the window's own fallback shows only for
        // a review held without one.
        { 2, [&](QJsonObject &, QJsonObject &s) { s = with_safety(s, safety_json("fp-2")); },
            [&] { access_->safety_event().message = QStringLiteral("  "); },
            "Review Vault Sync before continuing" },
        { 1, [&](QJsonObject &, QJsonObject &s) { s = with_safety(s, safety_json("fp-1")); }, {},
            "The folder is empty: look first." },
    };
    // These two live outside the loop so that triggers pile up. The agent's `status_text` appears
    // at two ranks: while idle it beats only the plain "enabled" line (row 15), and while busy it
    // beats the lock and plan texts (row 4). Row 5 blanks it first, so the busy line falls back to
    // the built-in sentence.
    QJsonObject vault = vault_section();
    QJsonObject sync = sync_json();
    std::vector<int> order;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.number);
        row.add(vault, sync);
        // Vault and sync are joined afresh for each row, because a row may have changed either of
        // them.
        publish(with(vault, QStringLiteral("sync"), sync));
        if (row.after)
            row.after();
        EXPECT_EQ(controller_->vaultSyncStatusText(), QString::fromUtf8(row.expected));
        order.push_back(row.number);
    }
    // Guards the table itself: a row dropped by accident would otherwise go unnoticed, since the
    // remaining rows would still pass.
    EXPECT_EQ(order.size(), 16u);
}

// The gate has three outcomes and not two. Available and plan-locked are the two known answers,
// and both being false means that the plan of the open workspace is not known. An upgrade is
// offered only on top of a plan lock, and only with billing on.
TEST_F(VaultSyncFixture, ThePlanGateHoldsOnlyForTheOpenWorkspacesLoadedEntitlements)
{
    start();
    struct Case
    {
        const char *name;
        QJsonObject vault;
        QJsonObject sync;
        bool available;
        bool locked;
        bool upgrade;
    };
    // The variants are copied from this one, so `noBilling` and `otherContext` each differ from
    // the locked case by a single key and a failure points at that key.
    QJsonObject locked = sync_json();
    locked.insert(QStringLiteral("vault_sync_enabled"), false);
    QJsonObject noBilling = locked;
    noBilling.insert(QStringLiteral("billing_enabled"), false);
    QJsonObject otherContext = locked;
    otherContext.insert(QStringLiteral("context_workspace_id"), QStringLiteral("w2"));
    // The counterpart with the feature included: entitlements loaded for w2 must not open the gate
    // for w1, just as they must not lock it.
    QJsonObject otherIncluded = sync_json();
    otherIncluded.insert(QStringLiteral("context_workspace_id"), QStringLiteral("w2"));
    QJsonObject unloaded = sync_json();
    unloaded.insert(QStringLiteral("entitlements_loaded"), false);
    const std::vector<Case> cases = {
        { "included", vault_section(), sync_json(), true, false, false },
        { "not included, billing on", vault_section(), locked, false, true, true },
        { "not included, billing off", vault_section(), noBilling, false, true, false },
        { "another workspace's context, not included", vault_section(), otherContext, false, false,
            false },
        { "another workspace's context, included", vault_section(), otherIncluded, false, false,
            false },
        { "entitlements not loaded", vault_section(), unloaded, false, false, false },
        { "vault locked", with(vault_section(), QStringLiteral("unlocked"), false), locked, false,
            false, false },
        { "no workspace open",
            with(vault_section(), QStringLiteral("selected_workspace_id"), QString()), locked,
            false, false, false },
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        publish(with(one.vault, QStringLiteral("sync"), one.sync));
        EXPECT_EQ(controller_->vaultSyncAvailable(), one.available);
        EXPECT_EQ(controller_->vaultSyncPlanLocked(), one.locked);
        EXPECT_EQ(controller_->vaultSyncUpgradeAvailable(), one.upgrade);
    }
    // Publishes a state known to be locked and checks it, so that the false answers after sign-out
    // can only come from the signed-in state. No snapshot is published in between, so the gate has
    // to take that state into account itself.
    publish_sync(locked);
    EXPECT_TRUE(controller_->vaultSyncPlanLocked());
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultSyncPlanLocked());
    EXPECT_FALSE(controller_->vaultSyncUpgradeAvailable());
}

// ---- Sync Trash line ---------------------------------------------------------------------------

TEST_F(VaultSyncFixture, TheSyncTrashLine)
{
    start();
    struct Case
    {
        const char *name;
        QJsonObject sync;
        const char *expected;
    };
    // The byte count is a `QJsonValue` because the agent may send it as a number or as decimal
    // text, and the table needs both forms.
    const auto trash = [](QJsonValue bytes, int files, int batches) {
        QJsonObject s = sync_json();
        s.insert(QStringLiteral("trash_bytes"), bytes);
        s.insert(QStringLiteral("trash_files"), files);
        s.insert(QStringLiteral("trash_batches"), batches);
        return s;
    };
    // The totals are not zero here, which shows that a missing folder is reported before the
    // totals are looked at.
    QJsonObject noRoot = trash(2048, 1, 1);
    noRoot.insert(QStringLiteral("root_loaded"), false);
    // The byte count does not decide whether the trash is empty: 0 bytes in 2 files is still
    // listed. Units step by 1024 with one decimal, so 1023 stays in bytes, 1536 / 1024 gives 1.5
    // KiB and the text "1048576" gives 1.0 MiB. Text that is no number counts as 0 bytes without
    // hiding the file and batch counts.
    const std::vector<Case> cases = {
        { "no folder", noRoot, "Sync trash unavailable" },
        { "a folder without a path",
            with_root(trash(2048, 1, 1), QStringLiteral("local_path"), QStringLiteral("  ")),
            "Sync trash unavailable" },
        { "nothing in it", trash(0, 0, 0), "Sync trash empty" },
        { "nothing in it, negative counts", trash(-1, -2, 0), "Sync trash empty" },
        { "empty files", trash(0, 2, 1), "0 B in 2 file(s), 1 batch(es)" },
        { "bytes", trash(1023, 1, 1), "1023 B in 1 file(s), 1 batch(es)" },
        { "kibibytes", trash(1536, 3, 2), "1.5 KiB in 3 file(s), 2 batch(es)" },
        { "mebibytes as decimal text", trash(QStringLiteral("1048576"), 12, 4),
            "1.0 MiB in 12 file(s), 4 batch(es)" },
        { "bytes that are no number", trash(QStringLiteral("lots"), 1, 1),
            "0 B in 1 file(s), 1 batch(es)" },
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        publish_sync(one.sync);
        EXPECT_EQ(controller_->vaultSyncTrashSummary(), QString::fromUtf8(one.expected));
    }
}

// ---- The safety review ---------------------------------------------------------------------

TEST_F(VaultSyncFixture, TheSafetyReviewTexts)
{
    start();
    QStringList ten;
    for (int i = 1; i <= 10; ++i)
        ten.append(QStringLiteral("folder/file-%1.txt").arg(i));
    struct Case
    {
        const char *name;
        int affected;
        QStringList paths;
        QStringList lines;
    };
    // The last line is the affected count less the samples shown: 12 - 10 gives "...and 2 more"
    // and 3 - 0 gives "...and 3 more". With 2 of 2 shown nothing remains and the line is left out.
    // Only when there is neither a sample nor a remainder does the fallback sentence appear.
    const std::vector<Case> cases = {
        { "twelve with ten samples", 12, ten,
            ten + QStringList { QStringLiteral("...and 2 more") } },
        { "three without samples", 3, {}, { QStringLiteral("...and 3 more") } },
        { "none without samples", 0, {},
            { QStringLiteral("No item sample is available for this review.") } },
        { "as many samples as affected", 2, { QStringLiteral("a"), QStringLiteral("b") },
            { QStringLiteral("a"), QStringLiteral("b") } },
    };
    int n = 0;
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        // The counter gives each round its own fingerprint, "fp-1" to "fp-4", so each snapshot is
        // a new review and not a repeat of the one already held.
        publish_sync(with_safety(sync_json(),
            safety_json(
                QByteArray("fp-" + QByteArray::number(++n)).constData(), one.affected, one.paths)));
        ASSERT_TRUE(controller_->vaultSyncSafetyPending());
        // Splitting keeps empty parts, so a stray newline at the end of the text would show up as
        // an extra line and fail the comparison.
        const QStringList lines
            = controller_->vaultSyncSafetyAffectedPathsText().split(QLatin1Char('\n'));
        EXPECT_EQ(lines, one.lines);
        EXPECT_EQ(controller_->vaultSyncSafetySummary(),
            QStringLiteral("%1 affected item(s) - 7 tracked file(s) - 9 remote item(s)")
                .arg(one.affected));
    }
    // The review of the last round is still held here; its title, message, path and reason are the
    // same in every round.
    DesktopAppController &c = *controller_;
    EXPECT_EQ(c.vaultSyncSafetyTitle(), QStringLiteral("Folder looks empty"));
    EXPECT_EQ(c.vaultSyncSafetyMessage(), QStringLiteral("The folder is empty: look first."));
    EXPECT_EQ(c.vaultSyncSafetyLocalPath(), QStringLiteral("/tmp/Sync"));
    EXPECT_EQ(c.vaultSyncSafetyReasonLabel(), QStringLiteral("Empty local scan"));
    publish_sync(with_safety(sync_json(),
        with(safety_json("fp-other"), QStringLiteral("reason"), QStringLiteral("mass-delete"))));
    // Only known reason codes have a label of their own. The code "empty-tracked-local-scan" gave
    // "Empty local scan" above, and a code the window does not know falls back to this general
    // label.
    EXPECT_EQ(c.vaultSyncSafetyReasonLabel(), QStringLiteral("Sync safety review"));

    // Resolved, every text is empty.
    publish_sync(sync_json());
    EXPECT_FALSE(c.vaultSyncSafetyPending());
    for (const QString &text : { c.vaultSyncSafetyTitle(), c.vaultSyncSafetyMessage(),
             c.vaultSyncSafetyReasonLabel(), c.vaultSyncSafetyLocalPath(),
             c.vaultSyncSafetySummary(), c.vaultSyncSafetyAffectedPathsText() })
        EXPECT_TRUE(text.isEmpty()) << text.toStdString();
}

// Three things follow a review by different rules. The badge shows whether one is waiting now, the
// signal fires when the held review changes, and the alert fires only for a fingerprint other than
// the last one alerted.
TEST_F(VaultSyncFixture, OneAlertPerReviewAndTheBadgeWhileItWaits)
{
    start();
    QWindow window;
    QList<QWindow *> alerts;
    // Replaces the real window alert with a recorder, so the case can count alerts and see which
    // window each was meant for.
    access_->set_window_alerter([&](QWindow *w) { alerts.append(w); });
    controller_->setMainWindowForAttention(&window);
    QSignalSpy safety(controller_.get(), &DesktopAppController::vaultSyncSafetyChanged);
    EXPECT_EQ(application_badge_number(), 0);

    publish_sync(with_safety(sync_json(), safety_json("fp-a")));
    // The recorder holds exactly the window handed over above, so the alert went to the main
    // window and was raised once.
    EXPECT_EQ(alerts, QList<QWindow *> { &window });
    EXPECT_EQ(application_badge_number(), 1);
    EXPECT_EQ(safety.count(), 1);
    // The same review again: no second alert, no change signal, the badge stays.
    publish_sync(with_safety(sync_json(), safety_json("fp-a")));
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(safety.count(), 1);
    EXPECT_EQ(application_badge_number(), 1);
    // Another review alerts again.
    publish_sync(with_safety(sync_json(), safety_json("fp-b")));
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_EQ(safety.count(), 2);
    // Answered: the badge goes, and the old review's fingerprint is still remembered.
    publish_sync(sync_json());
    EXPECT_EQ(application_badge_number(), 0);
    // Going from a held review to none is a change too, so the count moves from 2 to 3 although
    // nothing new is waiting.
    EXPECT_EQ(safety.count(), 3);
    publish_sync(with_safety(sync_json(), safety_json("fp-b")));
    // The same review came back after it was answered. Its fingerprint is the last one alerted, so
    // the user is not disturbed again, but the badge returns because something is waiting once
    // more.
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_EQ(application_badge_number(), 1);

    // A reset forgets the review, so the same one alerts once more.
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w2")));
    // Checked before `settle()`: the switch clears the review and the badge at once, without
    // waiting for the agent to answer.
    EXPECT_FALSE(controller_->vaultSyncSafetyPending());
    EXPECT_EQ(application_badge_number(), 0);
    EXPECT_TRUE(access_->sync_alerted_fingerprint().isEmpty());
    ASSERT_TRUE(settle());
    // The section has to name w2 as the selected workspace to agree with the switch just made. The
    // `sync` object inside still has w1 as its context, and the review is taken all the same.
    QJsonObject w2
        = with(vault_section(), QStringLiteral("selected_workspace_id"), QStringLiteral("w2"));
    publish(with(w2, QStringLiteral("sync"), with_safety(sync_json(), safety_json("fp-b"))));
    EXPECT_EQ(alerts.size(), 3);

    // A review without a fingerprint is no review; a window that is gone gets no alert, but
    // the review counts as alerted.
    publish_sync(
        with_safety(sync_json(), with(safety_json(""), QStringLiteral("fingerprint"), QString())));
    EXPECT_FALSE(controller_->vaultSyncSafetyPending());
    EXPECT_EQ(application_badge_number(), 0);
    {
        // This window is destroyed at the closing brace while it is still the one the controller
        // was told about. The next review must notice that it is gone and not call through a dead
        // pointer.
        QWindow gone;
        controller_->setMainWindowForAttention(&gone);
    }
    publish(with(w2, QStringLiteral("sync"), with_safety(sync_json(), safety_json("fp-c"))));
    EXPECT_EQ(alerts.size(), 3);
    EXPECT_EQ(access_->sync_alerted_fingerprint(), QStringLiteral("fp-c"));
    // Setting the window follows the review with the badge.
    controller_->setMainWindowForAttention(nullptr);
    // The badge does not depend on a window, so clearing the window leaves the waiting review
    // counted.
    EXPECT_EQ(application_badge_number(), 1);
}

// ---- The `sync` object ---------------------------------------------------------------------

TEST_F(VaultSyncFixture, TheSyncObjectsKeys)
{
    // Padding is treated by kind. Ids such as " r1 " and " j1 " are trimmed because they are
    // compared, while status texts, phase texts and folder paths keep their spaces, since a space
    // can be a real part of a path.
    start();
    DesktopAppController &c = *controller_;
    QJsonObject sync = sync_json();
    sync.insert(QStringLiteral("busy"), true);
    sync.insert(QStringLiteral("background_sync_root_id"), QStringLiteral(" r1 "));
    sync.insert(QStringLiteral("status_text"), QStringLiteral(" Scanning "));
    sync.insert(QStringLiteral("local_path"), QStringLiteral(" /tmp/Sync "));
    // Large numbers may arrive as decimal text. This value, the root's `last_scan_at` and the
    // progress `done` are all sent as strings and read back as integers.
    sync.insert(QStringLiteral("trash_oldest_created_at"), QStringLiteral("1767225600"));
    sync.insert(QStringLiteral("trash_batch_list"),
        QJsonArray { QJsonObject { { QStringLiteral("batch_id"), QStringLiteral("b1") },
            { QStringLiteral("label"), QStringLiteral("Jan 1") },
            { QStringLiteral("relativePaths"), QJsonArray { QStringLiteral("a.txt") } } } });
    sync.insert(QStringLiteral("trash_error"), QStringLiteral("Could not read"));
    sync.insert(QStringLiteral("unreadable_remote_metadata_count"), 2);
    // Four entries go in and two come out: " f1 " is trimmed, the empty string and the number 7
    // are dropped, and "f2" stays. The count beside the list is a key of its own.
    sync.insert(QStringLiteral("unreadable_remote_metadata_fingerprints"),
        QJsonArray { QStringLiteral(" f1 "), QString(), 7, QStringLiteral("f2") });
    sync.insert(QStringLiteral("progress"),
        QJsonObject { { QStringLiteral("active"), true },
            { QStringLiteral("job_id"), QStringLiteral(" j1 ") },
            { QStringLiteral("phase_text"), QStringLiteral(" Uploading ") },
            { QStringLiteral("done"), QStringLiteral("3") }, { QStringLiteral("total"), 8 },
            { QStringLiteral("progress"), 0.375 }, { QStringLiteral("indeterminate"), false } });
    sync = with_root(sync, QStringLiteral("last_scan_at"), QStringLiteral("1700000000"));
    publish_sync(sync);
    // `background_busy` follows `busy` when absent.
    EXPECT_TRUE(c.vaultSyncBusy());
    EXPECT_TRUE(access_->sync_background_busy());
    EXPECT_EQ(access_->sync_background_root(), QStringLiteral("r1"));
    EXPECT_EQ(access_->sync_agent_status(), QStringLiteral(" Scanning "));
    EXPECT_EQ(c.vaultSyncLocalPath(), QStringLiteral(" /tmp/Sync "));
    EXPECT_EQ(access_->sync_trash_oldest(), 1767225600);
    EXPECT_EQ(c.vaultSyncTrashError(), QStringLiteral("Could not read"));
    ASSERT_EQ(c.vaultSyncTrashBatchList().size(), 1);
    // A batch reaches QML as a map with the agent's own key spelling, "batch_id" next to
    // "relativePaths", so the names used in QML must match these exactly.
    const QVariantMap batch = c.vaultSyncTrashBatchList().first().toMap();
    EXPECT_EQ(batch.value(QStringLiteral("batch_id")).toString(), QStringLiteral("b1"));
    EXPECT_EQ(batch.value(QStringLiteral("relativePaths")).toStringList(),
        QStringList { QStringLiteral("a.txt") });
    EXPECT_EQ(access_->sync_unreadable_count(), 2);
    EXPECT_EQ(access_->sync_unreadable_fingerprints(),
        (QStringList { QStringLiteral("f1"), QStringLiteral("f2") }));
    EXPECT_TRUE(access_->sync_progress().active);
    EXPECT_EQ(access_->sync_progress().jobId, QStringLiteral("j1"));
    EXPECT_EQ(access_->sync_progress().phaseText, QStringLiteral(" Uploading "));
    EXPECT_EQ(access_->sync_progress().done, 3);
    EXPECT_EQ(access_->sync_progress().total, 8);
    EXPECT_DOUBLE_EQ(access_->sync_progress().fraction, 0.375);
    EXPECT_FALSE(access_->sync_progress().indeterminate);
    ASSERT_TRUE(access_->sync_root().has_value());
    EXPECT_EQ(access_->sync_root()->last_scan_at, 1700000000);

    // Explicit keys win over the defaults.
    sync.insert(QStringLiteral("background_busy"), false);
    // Taking the whole object away must not leave the old progress standing. `indeterminate` shows
    // this best, as it was sent as false above and has to return to true.
    sync.remove(QStringLiteral("progress"));
    publish_sync(sync);
    EXPECT_TRUE(c.vaultSyncBusy());
    EXPECT_FALSE(access_->sync_background_busy());
    // Without a progress object every progress member is back at its default.
    EXPECT_FALSE(access_->sync_progress().active);
    EXPECT_TRUE(access_->sync_progress().jobId.isEmpty());
    EXPECT_TRUE(access_->sync_progress().indeterminate);

    // A root whose keys are missing reads them as false, not as the record's defaults.
    QJsonObject bare = sync_json();
    // The root is replaced as a whole here, because `with_root` would keep the base object's
    // `enabled` and there would be no missing key to look at.
    bare.insert(QStringLiteral("root"),
        QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral(" r9 ") },
            { QStringLiteral("local_path"), QStringLiteral(" /x ") } });
    publish_sync(bare);
    ASSERT_TRUE(access_->sync_root().has_value());
    EXPECT_EQ(access_->sync_root()->sync_root_id, QStringLiteral("r9"));
    EXPECT_EQ(access_->sync_root()->local_path, QStringLiteral(" /x "));
    EXPECT_FALSE(c.vaultSyncEnabled());
    // `root_loaded` false empties the root whatever `root` holds.
    publish_sync(with(sync_json(), QStringLiteral("root_loaded"), false));
    // The object just published still holds a complete root with a path, so only the flag can have
    // emptied it.
    EXPECT_FALSE(access_->sync_root().has_value());
    EXPECT_FALSE(c.vaultSyncEnabled());
    EXPECT_EQ(c.vaultSyncTrashSummary(), QStringLiteral("Sync trash unavailable"));
}

TEST_F(VaultSyncFixture, AnEmptyOrMissingSyncObjectChangesNothing)
{
    start();
    DesktopAppController &c = *controller_;
    // Holds something of each kind that a snapshot could wipe: a review, an error and a clearable
    // condition. The loop then checks that each one survives.
    QJsonObject sync = with_safety(sync_json(), safety_json("fp-keep"));
    sync.insert(QStringLiteral("error"), QStringLiteral("Kept"));
    sync.insert(QStringLiteral("conditions"), QJsonArray { condition_json("c1", "failure", "q1") });
    publish_sync(sync);
    ASSERT_TRUE(c.vaultSyncSafetyPending());
    // The spies are created after the first publish, so the expected zeros count only what the
    // three snapshots below cause.
    QSignalSpy conditions(&c, &DesktopAppController::vaultSyncConditionsChanged);
    QSignalSpy safety(&c, &DesktopAppController::vaultSyncSafetyChanged);
    QSignalSpy settings(&c, &DesktopAppController::appSettingsChanged);
    // The three shapes are an empty object, no `sync` key and a value that is no object; none of
    // them counts as a report on Vault Sync. An object with content is different: there a missing
    // `error` or safety event does clear the held one.
    for (const QJsonObject &vault : { section(QJsonObject {}), vault_section(),
             with(vault_section(), QStringLiteral("sync"), 5) }) {
        publish(vault);
        EXPECT_EQ(c.vaultSyncError(), QStringLiteral("Kept"));
        EXPECT_TRUE(c.vaultSyncSafetyPending());
        EXPECT_TRUE(c.vaultSyncEnabled());
        EXPECT_EQ(c.vaultSyncConditionCount(), 1);
        EXPECT_EQ(c.vaultSyncClearableFailureConditionCount(), 1);
        EXPECT_EQ(application_badge_number(), 1);
    }
    EXPECT_EQ(conditions.count(), 0);
    EXPECT_EQ(safety.count(), 0);
    EXPECT_EQ(settings.count(), 0);
}

TEST_F(VaultSyncFixture, ConditionCountsSignalOnlyWhenACountChanges)
{
    start();
    DesktopAppController &c = *controller_;
    QSignalSpy changed(&c, &DesktopAppController::vaultSyncConditionsChanged);
    // The severity is matched without regard to case or surrounding spaces, so " Failure " counts
    // as a failure. "info" has no count of its own and adds only to the total, which makes 3 from
    // one failure and one warning.
    const QJsonArray three { condition_json("c1", " Failure ", "q1"),
        condition_json("c2", "warning"), condition_json("c3", "info") };
    publish_sync(with(sync_json(), QStringLiteral("conditions"), three));
    EXPECT_EQ(c.vaultSyncConditionCount(), 3);
    EXPECT_EQ(c.vaultSyncFailureConditionCount(), 1);
    EXPECT_EQ(c.vaultSyncWarningConditionCount(), 1);
    EXPECT_EQ(c.vaultSyncSkippedConditionCount(), 0);
    EXPECT_EQ(c.vaultSyncClearableFailureConditionCount(), 1);
    // Several counts moved with this snapshot, yet they are announced together in one signal.
    EXPECT_EQ(changed.count(), 1);

    // Other rows, the same counts: no signal, though the rows are replaced.
    const QJsonArray others { condition_json("c4", "failure"), condition_json("c5", "warning"),
        condition_json("c6", "review") };
    publish_sync(with(sync_json(), QStringLiteral("conditions"), others));
    EXPECT_EQ(changed.count(), 1);
    // The clearable count fell from 1 to 0, since "c4" has no queue id, and still no signal came.
    // A view that shows this count cannot rely on `vaultSyncConditionsChanged` alone to refresh
    // it.
    EXPECT_EQ(c.vaultSyncClearableFailureConditionCount(), 0);

    // A count key overrides its computed count, and that change signals.
    QJsonObject counted = with(sync_json(), QStringLiteral("conditions"), others);
    // Only the counts whose keys are present are overridden, and decimal text is accepted. With
    // three rows held, the total reads 40 and the skipped count 12, while the failure count has no
    // key and is still computed as 1.
    counted.insert(QStringLiteral("condition_count"), 40);
    counted.insert(QStringLiteral("skipped_condition_count"), QStringLiteral("12"));
    publish_sync(counted);
    EXPECT_EQ(c.vaultSyncConditionCount(), 40);
    EXPECT_EQ(c.vaultSyncFailureConditionCount(), 1);
    EXPECT_EQ(c.vaultSyncSkippedConditionCount(), 12);
    EXPECT_EQ(changed.count(), 2);
    publish_sync(counted);
    EXPECT_EQ(changed.count(), 2);
    // Conditions the decoder refuses (no root, severity or category) are not counted.
    publish_sync(with(sync_json(), QStringLiteral("conditions"),
        QJsonArray {
            QJsonObject { { QStringLiteral("severity"), QStringLiteral("failure") } }, 3 }));
    // The count keys are gone from this snapshot, so the earlier 40 does not linger; the total is
    // computed again and comes to 0.
    EXPECT_EQ(c.vaultSyncConditionCount(), 0);
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(VaultSyncFixture, TheSettingsMirrorsFollowTheAgentWithOneSignal)
{
    start();
    DesktopAppController &c = *controller_;
    QSignalSpy settings(&c, &DesktopAppController::appSettingsChanged);
    // Pins down the values before any snapshot has touched them. Each value published below
    // differs from these, so each mirror really has to change.
    ASSERT_TRUE(c.appSettingVaultSyncPauseOnEmptyScan());
    ASSERT_FALSE(c.vaultSyncRestoreLocalDeletes());
    ASSERT_TRUE(c.vaultSyncTrashAutoPruneEnabled());
    ASSERT_EQ(c.vaultSyncTrashRetentionDays(), 14);

    QJsonObject all = sync_json();
    all.insert(QStringLiteral("pause_on_empty_scan"), false);
    all.insert(QStringLiteral("restore_local_deletes"), true);
    all.insert(QStringLiteral("trash_auto_prune_enabled"), false);
    all.insert(QStringLiteral("trash_retention_days"), 45);
    publish_sync(all);
    // Four settings changed in one snapshot and are announced once, so the views refresh a single
    // time.
    EXPECT_EQ(settings.count(), 1);
    EXPECT_FALSE(c.appSettingVaultSyncPauseOnEmptyScan());
    EXPECT_TRUE(c.vaultSyncRestoreLocalDeletes());
    EXPECT_FALSE(c.vaultSyncTrashAutoPruneEnabled());
    EXPECT_EQ(c.vaultSyncTrashRetentionDays(), 45);
    // The same values, or none at all: nothing changes and nothing is emitted.
    publish_sync(all);
    publish_sync(sync_json());
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(c.vaultSyncTrashRetentionDays(), 45);
    // A value of another type keeps the current one.
    publish_sync(
        with(sync_json(), QStringLiteral("restore_local_deletes"), QStringLiteral("false")));
    // The string "false" is not read as a boolean and the setting stays true. The retention days
    // are less strict and do accept a number sent as text.
    EXPECT_TRUE(c.vaultSyncRestoreLocalDeletes());
    EXPECT_EQ(settings.count(), 1);

    const std::vector<std::pair<QJsonValue, int>> retention
        = { { -5, 0 }, { 5000, 3650 }, { QStringLiteral("30"), 30 }, { 3650, 3650 } };
    // Starts at the one signal seen so far, with 45 days held. The rows store 0, 3650, 30 and 3650
    // in turn, each different from the value before it, so the count climbs from 1 to 5.
    int expected = 1;
    int held = 45;
    for (const auto &[value, stored] : retention) {
        publish_sync(with(sync_json(), QStringLiteral("trash_retention_days"), value));
        EXPECT_EQ(c.vaultSyncTrashRetentionDays(), stored);
        // Compares the stored value and not the sent one: 5000 and 3650 in a row would be stored
        // alike and bring only one signal.
        expected += stored != held ? 1 : 0;
        held = stored;
        EXPECT_EQ(settings.count(), expected);
    }
    // Nothing of it is written to the window's own store: the agent owns these keys.
    EXPECT_FALSE(
        store_->setting(QStringLiteral("app.vault_sync.trash.retention_days.v1")).has_value());
}

TEST_F(VaultSyncFixture, AnUndecodableSafetyEventLeavesNoneWaiting)
{
    start();
    DesktopAppController &c = *controller_;
    publish_sync(with_safety(sync_json(), safety_json("fp-1")));
    ASSERT_TRUE(c.vaultSyncSafetyPending());
    QSignalSpy safety(&c, &DesktopAppController::vaultSyncSafetyChanged);
    // Each event lacks exactly one thing the decoder insists on: a fingerprint that is not blank,
    // a root id and its own `pending` set to true. The last one has nothing at all. The flag
    // beside the event is true in each case, so the event alone decides.
    const std::vector<std::pair<const char *, QJsonObject>> broken = {
        { "no fingerprint",
            with(safety_json("x"), QStringLiteral("fingerprint"), QStringLiteral("  ")) },
        { "no root", with(safety_json("x"), QStringLiteral("sync_root_id"), QString()) },
        { "not pending", with(safety_json("x"), QStringLiteral("pending"), false) },
        { "nothing", QJsonObject {} },
    };
    for (const auto &[name, event] : broken) {
        SCOPED_TRACE(name);
        // Puts a valid review back before each broken event, so that each round goes from one
        // waiting to none. That is two changes a round over four rounds, less the one in the first
        // round that changes nothing, which gives 7 signals.
        publish_sync(with_safety(sync_json(), safety_json("fp-1")));
        publish_sync(with_safety(sync_json(), event));
        EXPECT_FALSE(c.vaultSyncSafetyPending());
        EXPECT_EQ(application_badge_number(), 0);
    }
    // The first case starts from the review already held, so its first snapshot changes nothing.
    EXPECT_EQ(safety.count(), 2 * int(broken.size()) - 1);
    // A pending event without the flag beside it is not applied either.
    QJsonObject unflagged = sync_json();
    unflagged.insert(QStringLiteral("safety_event"), safety_json("fp-9"));
    publish_sync(unflagged);
    EXPECT_FALSE(c.vaultSyncSafetyPending());
}

// ---- The reset ---------------------------------------------------------------------------------

TEST_F(VaultSyncFixture, TheResetOfAWorkspaceSwitchAndOfSignOut)
{
    // Each way of leaving a workspace has to end in the same cleared state, so all three are held
    // to one list of expectations.
    struct Way
    {
        const char *name;
        std::function<void()> reset;
    };
    // The `ASSERT_TRUE` in the first way leaves only its lambda and not the case. A failed switch
    // would therefore go on to the expectations below and fail there as well.
    const std::vector<Way> ways = {
        { "workspace shell",
            [&] { ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w2"))); } },
        { "sign-out", [&] { access_->set_signed_in_through_setter(false); } },
        { "direct", [&] { access_->clear_vault_sync_state(); } },
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        // The controller goes before the server it is connected to, and `start()` then builds the
        // pair anew. No alerted fingerprint, retention value or signal count from the previous way
        // can leak into this one.
        controller_.reset();
        server_->close();
        start();
        DesktopAppController &c = *controller_;
        // Almost every value differs from its cleared state, because a member that already held
        // its default would pass whether or not the reset touched it.
        QJsonObject sync = with_safety(sync_json(), safety_json("fp-r"));
        sync.insert(QStringLiteral("busy"), true);
        sync.insert(QStringLiteral("error"), QStringLiteral("Boom"));
        sync.insert(QStringLiteral("read_only"), true);
        sync.insert(QStringLiteral("status_text"), QStringLiteral("Scanning"));
        sync.insert(QStringLiteral("trash_bytes"), 10);
        sync.insert(QStringLiteral("trash_files"), 1);
        sync.insert(QStringLiteral("trash_batches"), 1);
        sync.insert(QStringLiteral("trash_batch_list"),
            QJsonArray { QJsonObject { { QStringLiteral("batch_id"), QStringLiteral("b") } } });
        sync.insert(QStringLiteral("trash_error"), QStringLiteral("E"));
        sync.insert(
            QStringLiteral("conditions"), QJsonArray { condition_json("c1", "failure", "q1") });
        sync.insert(QStringLiteral("unreadable_remote_metadata_count"), 4);
        // 30 and not the default 14, so the check near the end can tell a setting that was kept
        // from one that went back to its default.
        sync.insert(QStringLiteral("trash_retention_days"), 30);
        sync.insert(QStringLiteral("progress"),
            QJsonObject { { QStringLiteral("active"), true }, { QStringLiteral("total"), 5 },
                { QStringLiteral("indeterminate"), false } });
        publish_sync(sync);
        ASSERT_TRUE(c.vaultSyncSafetyPending());
        // The review request is set directly, as no key of the published object carries it.
        // Without it the reset would have no busy review action to end and the signal expected
        // below would not come.
        access_->set_sync_review_request(QStringLiteral("review-1"));
        ASSERT_EQ(application_badge_number(), 1);

        QSignalSpy conditions(&c, &DesktopAppController::vaultSyncConditionsChanged);
        QSignalSpy review(&c, &DesktopAppController::vaultSyncReviewActionStateChanged);
        QSignalSpy safety(&c, &DesktopAppController::vaultSyncSafetyChanged);
        way.reset();
        // Read straight after the reset with no `settle()` between, so all three signals have to
        // be emitted within the call itself.
        EXPECT_EQ(conditions.count(), 1);
        EXPECT_EQ(review.count(), 1);
        EXPECT_EQ(safety.count(), 1);
        EXPECT_FALSE(c.vaultSyncSafetyPending());
        EXPECT_EQ(application_badge_number(), 0);
        EXPECT_TRUE(access_->sync_alerted_fingerprint().isEmpty());
        EXPECT_FALSE(c.vaultSyncReviewActionBusy());
        EXPECT_FALSE(c.vaultSyncBusy());
        EXPECT_FALSE(c.vaultSyncEnabled());
        EXPECT_FALSE(c.vaultSyncReadOnly());
        EXPECT_TRUE(c.vaultSyncError().isEmpty());
        EXPECT_TRUE(c.vaultSyncLocalPath().isEmpty());
        EXPECT_TRUE(access_->sync_agent_status().isEmpty());
        EXPECT_EQ(c.vaultSyncTrashBytes(), 0);
        EXPECT_EQ(c.vaultSyncTrashFiles(), 0);
        EXPECT_EQ(c.vaultSyncTrashBatches(), 0);
        EXPECT_TRUE(c.vaultSyncTrashBatchList().isEmpty());
        EXPECT_TRUE(c.vaultSyncTrashError().isEmpty());
        EXPECT_EQ(c.vaultSyncConditionCount(), 0);
        EXPECT_EQ(c.vaultSyncFailureConditionCount(), 0);
        EXPECT_EQ(c.vaultSyncClearableFailureConditionCount(), 0);
        EXPECT_FALSE(access_->sync_entitlements().loaded);
        // Cleared entitlements go back to their defaults, where billing counts as on. With
        // `loaded` false this cannot bring up an upgrade offer, as the gate wants loaded
        // entitlements first.
        EXPECT_TRUE(access_->sync_entitlements().billing_enabled);
        EXPECT_TRUE(access_->sync_context_workspace().isEmpty());
        EXPECT_FALSE(access_->sync_progress().active);
        EXPECT_EQ(access_->sync_progress().total, 0);
        EXPECT_TRUE(access_->sync_progress().indeterminate);
        EXPECT_FALSE(c.vaultSyncAvailable());
        // What stays: the settings mirrors and the unreadable-metadata count.
        EXPECT_EQ(c.vaultSyncTrashRetentionDays(), 30);
        EXPECT_EQ(access_->sync_unreadable_count(), 4);

        // A second reset finds nothing to announce.
        QSignalSpy again(&c, &DesktopAppController::vaultSyncSafetyChanged);
        // The first two spies are still listening, so their counts staying at 1 show that the
        // second reset is silent for conditions and review actions as well.
        access_->clear_vault_sync_state();
        EXPECT_EQ(again.count(), 0);
        EXPECT_EQ(conditions.count(), 1);
        EXPECT_EQ(review.count(), 1);
    }
}

// ---- The pause switch --------------------------------------------------------------------------

TEST_F(VaultSyncFixture, ThePauseSwitchIsBusyFromItsRequestToItsAnswer)
{
    start();
    DesktopAppController &c = *controller_;
    // The held answer keeps the request open, so the time between sending and answering can be
    // looked at for as long as the case needs.
    server_->script(QStringLiteral("vault.sync.settings.setPauseOnEmptyScan"), Answer::held());
    QSignalSpy settings(&c, &DesktopAppController::appSettingsChanged);
    ASSERT_TRUE(c.setAppSettingVaultSyncPauseOnEmptyScan(false));
    EXPECT_TRUE(c.appSettingVaultSyncPauseBusy());
    EXPECT_EQ(settings.count(), 1);
    // Meanwhile the switch cannot send again; the value is still the agent's.
    EXPECT_FALSE(c.setAppSettingVaultSyncPauseOnEmptyScan(true));
    // The setter does not show the wanted value ahead of time. A switch bound to it stays at true
    // until the agent confirms, so a refusal leaves nothing to roll back.
    EXPECT_TRUE(c.appSettingVaultSyncPauseOnEmptyScan());
    // The request reaches the server some time after the setter has returned, so its id has to be
    // waited for before it can be answered.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    EXPECT_EQ(
        server_->requests_for(QStringLiteral("vault.sync.settings.setPauseOnEmptyScan")).size(), 1);

    // The answer carries the agent's snapshot with the new value.
    QJsonObject answered = sync_json();
    answered.insert(QStringLiteral("pause_on_empty_scan"), false);
    // The new value travels inside the answer's own snapshot, in the same vault section that a
    // publish uses, so no separate publish is needed for the switch to follow.
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success({ { QStringLiteral("ok"), true },
            { QStringLiteral("snapshot"),
                QJsonObject { { QStringLiteral("ready"), true },
                    { QStringLiteral("vault"), section(answered) } } } })));
    ASSERT_TRUE(wait_until([&] { return !c.appSettingVaultSyncPauseBusy(); }));
    EXPECT_FALSE(c.appSettingVaultSyncPauseOnEmptyScan());
    // One for the new value, one for the end of the request.
    EXPECT_EQ(settings.count(), 3);

    // A refusal also ends the busy state, and its sentence is the vault error.
    server_->script(QStringLiteral("vault.sync.settings.setPauseOnEmptyScan"),
        Answer::failure(QStringLiteral("vault_sync_busy"), QStringLiteral("Vault Sync is busy.")));
    ASSERT_TRUE(c.setAppSettingVaultSyncPauseOnEmptyScan(true));
    ASSERT_TRUE(wait_until([&] { return !c.appSettingVaultSyncPauseBusy(); }));
    // A refusal by the agent is shown in the general vault error. `vaultSyncError` belongs to the
    // `sync` object and to the window's own folder check.
    EXPECT_EQ(c.vaultError(), QStringLiteral("Vault Sync is busy."));
    EXPECT_FALSE(c.appSettingVaultSyncPauseOnEmptyScan());
    // Sending works again after a refusal, so the busy mark was really taken off and the switch is
    // not stuck.
    EXPECT_TRUE(c.setAppSettingVaultSyncPauseOnEmptyScan(true));
}

TEST_F(VaultSyncFixture, ARefusedCommandShowsTheAgentsSentence)
{
    start();
    publish_sync(sync_json());
    server_->script(QStringLiteral("vault.sync.trash.empty"),
        Answer::failure(QStringLiteral("vault_sync_busy"),
            QStringLiteral("Pause or finish active Vault Sync work before emptying sync trash.")));
    // True means only that the command was sent. The refusal arrives later, so a caller cannot
    // take the return value for success.
    ASSERT_TRUE(controller_->emptyVaultSyncTrash());
    ASSERT_TRUE(settle());
    EXPECT_EQ(controller_->vaultError(),
        QStringLiteral("Pause or finish active Vault Sync work before emptying sync trash."));
    // The Vault Sync state itself changes only by snapshot.
    EXPECT_TRUE(controller_->vaultSyncEnabled());
    // The refusal text must not leak into the Vault Sync error, where it would outrank most other
    // texts on the status line until the next snapshot.
    EXPECT_TRUE(controller_->vaultSyncError().isEmpty());
}

} // namespace desktop_app_controller_vault_sync_test
