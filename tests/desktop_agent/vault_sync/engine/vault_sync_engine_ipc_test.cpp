// The Vault Sync request decoding: what the engine receives for each method and each shape of
// its parameters, the answer to a method outside the fifteen, and the completion that answers
// once with a freshly broadcast snapshot.
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_ipc_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

namespace vault_sync_engine_ipc_test {

using vorlen::desktop::agent_detail::AgentVaultSyncIpcCall;
using vorlen::desktop::agent_detail::AgentVaultSyncIpcService;
using vorlen::desktop::agent_detail::agent_vault_sync_ipc_call;
using vorlen::desktop::agent_detail::agent_vault_sync_ipc_completion;
using vorlen::desktop::agent_detail::make_agent_vault_snapshot_response;
using Operation = AgentVaultSyncIpcCall::Operation;
using Control = AgentVaultSyncIpcCall::Control;

// Text that is not a JSON object yields an empty object, so a typing error in a table row would
// look like missing parameters instead of failing here.
QJsonObject params_of(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Sets the operation and leaves the other fields at their defaults. Comparing a decoded call with
// this one therefore also shows that the decoder filled in nothing extra.
AgentVaultSyncIpcCall call_of(Operation operation)
{
    AgentVaultSyncIpcCall call;
    call.operation = operation;
    return call;
}

// The empty default id is the expected value in two situations: the method ignores the id, or the
// request carried none that is usable.
AgentVaultSyncIpcCall control(Control kind, const QString &sync_root_id = QString())
{
    AgentVaultSyncIpcCall call = call_of(Operation::control);
    call.control = kind;
    call.sync_root_id = sync_root_id;
    return call;
}

// The path is expected exactly as sent, with its surrounding blanks, because decoding does not
// trim it.
AgentVaultSyncIpcCall enable(const QString &local_path)
{
    AgentVaultSyncIpcCall call = call_of(Operation::enable);
    call.local_path = local_path;
    return call;
}

// Shared by the three on/off settings, which differ only in their operation.
AgentVaultSyncIpcCall setting(Operation operation, bool enabled)
{
    AgentVaultSyncIpcCall call = call_of(operation);
    call.enabled = enabled;
    return call;
}

AgentVaultSyncIpcCall retention(int days)
{
    AgentVaultSyncIpcCall call = call_of(Operation::set_trash_retention_days);
    call.days = days;
    return call;
}

// Restoring and emptying the trash share one operation. The restore flag tells them apart, so
// emptying is expected as the bare operation with no batch id and no paths.
AgentVaultSyncIpcCall restore(const QString &batch_id, const QList<QString> &paths)
{
    AgentVaultSyncIpcCall call = call_of(Operation::mutate_trash);
    call.restore = true;
    call.batch_id = batch_id;
    call.relative_paths = paths;
    return call;
}

// One row of the decode table: the method and its parameters as JSON text, and the call that must
// come out. The name is printed when a check fails.
struct DecodeCase
{
    const char *name;
    const char *method;
    const char *params;
    AgentVaultSyncIpcCall expected;
};

// Pins the decoder's answer to missing and wrongly typed parameters. Such input does not fail the
// decoding; it falls back to a default that depends on the method.
TEST(VaultSyncIpcDecodeTest, EachMethodHandsTheEngineWhatTheTableReads)
{
    // Ids and the local path keep their blanks, but restore paths do not: "  a/b.txt  " becomes
    // "a/b.txt", and of ["", " ", 3, "x/y", null] only "x/y" is left. A switch that is not a JSON
    // boolean takes its default, true for pause on empty scan and auto prune, false for restoring
    // local deletes, so the text "true" still gives false there. Days that are missing, fractional
    // or no number become 14. Whole numbers pass unclamped, except that 1e12 stops at the largest
    // int.
    const DecodeCase cases[] = {
        {"enable", "vault.sync.enable", R"({"local_path":" /home/ada/Sync "})", enable(" /home/ada/Sync ")},
        {"enable without path", "vault.sync.enable", "{}", enable(QString())},
        {"enable with a number", "vault.sync.enable", R"({"local_path":7})", enable(QString())},
        {"disable ignores the root id", "vault.sync.disable", R"({"sync_root_id":"r9"})", control(Control::disable)},
        {"pause", "vault.sync.pause", R"({"sync_root_id":" r1 "})", control(Control::pause, " r1 ")},
        {"pause without id", "vault.sync.pause", "{}", control(Control::pause)},
        {"resume", "vault.sync.resume", R"({"sync_root_id":"r1"})", control(Control::resume, "r1")},
        {"cancel", "vault.sync.cancel", R"({"sync_root_id":"r1"})", control(Control::cancel, "r1")},
        {"cancel with an object id", "vault.sync.cancel", R"({"sync_root_id":{"a":1}})", control(Control::cancel)},
        {"now", "vault.sync.now", R"({"sync_root_id":"r1"})", call_of(Operation::sync_now)},
        {"apply ignores the root id", "vault.sync.safetyApply", R"({"sync_root_id":"r9"})", control(Control::apply_review)},
        {"revert ignores the root id", "vault.sync.safetyRevert", R"({"sync_root_id":"r9"})", control(Control::revert_review)},
        {"trash refresh", "vault.sync.trash.refresh", "{}", call_of(Operation::refresh_trash)},
        {"trash empty", "vault.sync.trash.empty", R"({"batch_id":"b","relative_paths":["a"]})", call_of(Operation::mutate_trash)},
        {"restore one text, trimmed", "vault.sync.trash.restore", R"({"batch_id":" b1 ","relative_paths":"  a/b.txt  "})",
         restore(" b1 ", {"a/b.txt"})},
        {"restore an array of blanks, a number and one path", "vault.sync.trash.restore",
         R"({"batch_id":"b1","relative_paths":[""," ",3,"x/y",null]})", restore("b1", {"x/y"})},
        {"restore keeps order and duplicates", "vault.sync.trash.restore",
         R"({"batch_id":"b1","relative_paths":["b","a","b"]})", restore("b1", {"b", "a", "b"})},
        {"restore without paths", "vault.sync.trash.restore", R"({"batch_id":"b1"})", restore("b1", {})},
        {"restore with a number", "vault.sync.trash.restore", R"({"relative_paths":5})", restore(QString(), {})},
        {"pause on empty scan", "vault.sync.settings.setPauseOnEmptyScan", R"({"enabled":false})",
         setting(Operation::set_pause_on_empty_scan, false)},
        {"pause on empty scan, text", "vault.sync.settings.setPauseOnEmptyScan", R"({"enabled":"false"})",
         setting(Operation::set_pause_on_empty_scan, true)},
        {"pause on empty scan, missing", "vault.sync.settings.setPauseOnEmptyScan", "{}",
         setting(Operation::set_pause_on_empty_scan, true)},
        {"restore local deletes", "vault.sync.settings.setRestoreLocalDeletes", R"({"enabled":true})",
         setting(Operation::set_restore_local_deletes, true)},
        {"restore local deletes, text true", "vault.sync.settings.setRestoreLocalDeletes", R"({"enabled":"true"})",
         setting(Operation::set_restore_local_deletes, false)},
        {"restore local deletes, number", "vault.sync.settings.setRestoreLocalDeletes", R"({"enabled":1})",
         setting(Operation::set_restore_local_deletes, false)},
        {"auto prune off", "vault.sync.trash.setAutoPrune", R"({"enabled":false})",
         setting(Operation::set_trash_auto_prune, false)},
        {"auto prune, text true", "vault.sync.trash.setAutoPrune", R"({"enabled":"true"})",
         setting(Operation::set_trash_auto_prune, true)},
        {"retention", "vault.sync.trash.setRetentionDays", R"({"days":30})", retention(30)},
        {"retention zero", "vault.sync.trash.setRetentionDays", R"({"days":0})", retention(0)},
        {"retention negative goes on to be clamped", "vault.sync.trash.setRetentionDays", R"({"days":-5})", retention(-5)},
        {"retention above the ceiling goes on to be clamped", "vault.sync.trash.setRetentionDays", R"({"days":5000})",
         retention(5000)},
        {"retention fractional", "vault.sync.trash.setRetentionDays", R"({"days":2.5})", retention(14)},
        {"retention text", "vault.sync.trash.setRetentionDays", R"({"days":"30"})", retention(14)},
        {"retention missing", "vault.sync.trash.setRetentionDays", "{}", retention(14)},
        {"retention boolean", "vault.sync.trash.setRetentionDays", R"({"days":true})", retention(14)},
        {"retention whole but huge saturates", "vault.sync.trash.setRetentionDays", R"({"days":1e12})",
         retention(std::numeric_limits<int>::max())},
        {"retention whole but hugely negative saturates", "vault.sync.trash.setRetentionDays", R"({"days":-1e12})",
         retention(std::numeric_limits<int>::min())},
    };
    for (const DecodeCase &c : cases) {
        const std::optional<AgentVaultSyncIpcCall> call =
            agent_vault_sync_ipc_call(QString::fromLatin1(c.method), params_of(c.params));
        // Stops here when nothing was decoded, because the checks below read through the optional.
        ASSERT_TRUE(call) << c.name;
        // Checked apart from the whole call so that a method mapped to the wrong operation is
        // reported as such, not just as two unequal calls.
        EXPECT_EQ(call->operation, c.expected.operation) << c.name;
        EXPECT_EQ(*call, c.expected) << c.name;
    }
}

// Keeps the published method list and the decoder in step: a name that is listed but not decoded
// fails here.
TEST(VaultSyncIpcDecodeTest, EveryListedMethodDecodesAndNothingElseDoes)
{
    const QList<QString> &methods = AgentVaultSyncIpcService::ipc_methods();
    // A method added or removed must change this number. The first and last names also pin both
    // ends of the list's order.
    ASSERT_EQ(methods.size(), 16);
    EXPECT_EQ(methods.front(), QStringLiteral("vault.sync.enable"));
    EXPECT_EQ(methods.back(), QStringLiteral("vault.sync.refreshContext"));
    // Decoding with empty parameters has to succeed for each listed method, so none of them may
    // treat a parameter as required at this stage.
    for (const QString &method : methods)
        EXPECT_TRUE(agent_vault_sync_ipc_call(method, {})) << method.toStdString();
    // Near misses: another letter case, a trailing blank, a bare prefix, an unlisted sibling and
    // no name at all. Names must match exactly, without trimming or prefix matching.
    for (const char *other : {"vault.sync.Enable", "vault.sync.enable ", "vault.sync.trash", "vault.sync.",
                              "vault.sync.trash.purge", "vault.syncNow", ""}) {
        EXPECT_FALSE(agent_vault_sync_ipc_call(QString::fromLatin1(other), {})) << other;
    }
}

// The fixed id lets a test check that the reply carries the id of its request.
QJsonObject request_of(const QString &method)
{
    return {{QStringLiteral("protocol"), 1},
            {QStringLiteral("id"), QStringLiteral("req-7")},
            {QStringLiteral("method"), method},
            {QStringLiteral("params"), QJsonObject{}}};
}

// Passes a null engine on purpose, so any use of it on the way to the refusal would crash the
// test.
TEST(VaultSyncIpcServiceTest, AMethodOutsideTheTableIsNotFoundAndTouchesNoEngine)
{
    // No engine at all: an unknown name must be answered before anything reaches for one.
    int broadcasts = 0;
    AgentVaultSyncIpcService service({nullptr, [&broadcasts] { ++broadcasts; return QJsonObject(); },
                                      &make_agent_vault_snapshot_response});
    std::vector<QJsonObject> replies;
    // The refusal arrives before this call returns, which is why the replies can be checked right
    // after it.
    service.handle_ipc(request_of(QStringLiteral("vault.sync.trash.purge")),
                       [&replies](QJsonObject reply) { replies.push_back(std::move(reply)); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(replies[0].value(QStringLiteral("id")).toString(), QStringLiteral("req-7"));
    const QJsonObject error = replies[0].value(QStringLiteral("error")).toObject();
    EXPECT_EQ(error.value(QStringLiteral("code")).toString(), QStringLiteral("method_not_found"));
    EXPECT_EQ(error.value(QStringLiteral("message")).toString(), QStringLiteral("Unknown Vault Sync method"));
    // The default of true makes a missing field fail as well: the reply has to say outright that a
    // retry is pointless.
    EXPECT_FALSE(error.value(QStringLiteral("retryable")).toBool(true));
    // A refused request changes no state, so there is no new snapshot to send out.
    EXPECT_EQ(broadcasts, 0);

    // Without a reply callback nothing is sent and nothing breaks.
    service.handle_ipc(request_of(QStringLiteral("vault.sync.other")), {});
    EXPECT_EQ(broadcasts, 0);
}

// Calls the completion three times through two copies, with different outcomes, and expects only
// the first call to count.
TEST(VaultSyncIpcServiceTest, TheCompletionAnswersOnceWithTheSnapshotItBroadcast)
{
    int broadcasts = 0;
    std::vector<QString> order;
    // Numbers its snapshots so that they can be told apart: the first carries sequence 41, a
    // second would carry 42. It also notes when it ran, for the check of the order.
    const auto broadcast = [&] {
        order.push_back(QStringLiteral("broadcast"));
        ++broadcasts;
        return QJsonObject{{QStringLiteral("sequence"), 40 + broadcasts},
                           {QStringLiteral("vault"), QJsonObject{{QStringLiteral("sync"), QJsonObject{{QStringLiteral("error"), QStringLiteral("Enable Vault Sync first.")}}}}},
                           {QStringLiteral("transfer_queue"), QJsonObject{{QStringLiteral("vault_records"), QJsonArray{}}}},
                           {QStringLiteral("relay"), QJsonObject{}}};
    };
    std::vector<QJsonObject> replies;
    const std::function<void(bool)> done = agent_vault_sync_ipc_completion(
        broadcast, &make_agent_vault_snapshot_response, QStringLiteral("req-1"), [&](QJsonObject reply) {
            order.push_back(QStringLiteral("reply"));
            replies.push_back(std::move(reply));
        });
    // The engine may copy it into jobs; every copy shares the one reply.
    const std::function<void(bool)> copy = done;
    // The first call comes from the copy and reports false, so the later true values must not
    // change the answer or send another.
    copy(false);
    done(true);
    copy(true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(broadcasts, 1);
    // The broadcast has to run first because the reply is built from the snapshot that it returns.
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("broadcast"), QStringLiteral("reply")}));
    const QJsonObject &reply = replies[0];
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << "a refusal is a success envelope";
    EXPECT_EQ(reply.value(QStringLiteral("id")).toString(), QStringLiteral("req-1"));
    const QJsonObject result = reply.value(QStringLiteral("result")).toObject();
    // The outcome false appears here, inside the result, while the envelope around it reports
    // success. With the default of true, a missing field would fail too.
    EXPECT_FALSE(result.value(QStringLiteral("ok")).toBool(true));
    // The same number at the top of the result and inside its snapshot shows that both come from
    // the single broadcast.
    EXPECT_EQ(result.value(QStringLiteral("sequence")).toInteger(), 41);
    EXPECT_EQ(result.value(QStringLiteral("snapshot")).toObject().value(QStringLiteral("sequence")).toInteger(), 41);
    EXPECT_EQ(result.value(QStringLiteral("vault"))[QStringLiteral("sync")][QStringLiteral("error")].toString(),
              QStringLiteral("Enable Vault Sync first."));
    // The vault and transfer queue parts are lifted out of the snapshot to the top of the result.
    // The relay part is not, even though the broadcast snapshot has one.
    EXPECT_TRUE(result.value(QStringLiteral("transfer_queue")).isObject());
    EXPECT_FALSE(result.contains(QStringLiteral("relay")));
}

// With an empty reply callback the completion must still be callable, more than once, and must
// skip the broadcast as well as the reply.
TEST(VaultSyncIpcServiceTest, ACompletionWithoutAReplyDoesNothing)
{
    int broadcasts = 0;
    const std::function<void(bool)> done = agent_vault_sync_ipc_completion(
        [&] { ++broadcasts; return QJsonObject(); }, &make_agent_vault_snapshot_response, QStringLiteral("r"), {});
    done(true);
    done(true);
    EXPECT_EQ(broadcasts, 0) << "a request whose reply is gone sends and broadcasts nothing";
}

} // namespace vault_sync_engine_ipc_test
