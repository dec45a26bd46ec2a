// The controller mirroring the agent: snapshot sections, stale events, transfer limits.

#include "desktop_app_controller_fixture.h"

#include <QJsonArray>

namespace desktop_app_controller_snapshot_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::ipc::RpcEvent;

// Builds the transfer_resources section: available is the worker count the agent offers, workers
// and percent are the limits in force. Ranges are not checked here, so tests can pass values the
// controller must turn down, such as 4097 available workers or 91 percent.
QJsonObject resources(bool supported, int available, int workers, int percent)
{
    return QJsonObject { { QStringLiteral("supported"), supported },
        { QStringLiteral("available_cpu_workers"), available },
        { QStringLiteral("limits"),
            QJsonObject { { QStringLiteral("cpu_workers"), workers },
                { QStringLiteral("memory_percent"), percent } } } };
}

// Wraps a single section in a snapshot that also reports ready, because limits are refused while
// the agent is not ready. The other sections are absent, so such a snapshot also shows how the
// controller takes a section that is missing.
QJsonObject ready_with(const QString &key, const QJsonObject &section)
{
    return QJsonObject { { QStringLiteral("ready"), true }, { key, section } };
}

// The direction is fixed to send, and the controller keys transfers by direction and id, so "t1"
// is looked up later as "send:t1". Without a queue the queue_id key is left out altogether rather
// than set to an empty string.
QJsonObject relay_transfer(const QString &id, const QString &state, const QString &queue = {})
{
    QJsonObject transfer { { QStringLiteral("transfer_id"), id },
        { QStringLiteral("direction"), QStringLiteral("send") },
        { QStringLiteral("state"), state } };
    if (!queue.isEmpty())
        transfer.insert(QStringLiteral("queue_id"), queue);
    return transfer;
}

// Makes an event to be handed straight to the controller without passing through the server. The
// sequence goes in unchanged, so a test can choose one below the last number the controller has
// seen.
RpcEvent event(const char *name, qint64 sequence, const QJsonObject &payload)
{
    return { true, QString::fromLatin1(name), sequence, payload, {} };
}

// Sequence numbers can be compared only within one link. The same number 3 is used twice: after 7
// on the old link it must be dropped, and on the new link it must be taken.
TEST_F(ControllerFixture, StaleEventsAreDroppedOnlyWithinOneConnection)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Set before the link is lost, so the reconnect further down runs under this long grace
    // period.
    access.set_grace_ms(60000);
    server_->publish(QStringLiteral("agent.snapshotChanged"), 7,
        QJsonObject { { QStringLiteral("ready"), true } });
    // The published event arrives through the event loop. Without this wait the event with
    // sequence 3 could be handled before 7 and would then not be stale at all.
    ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 7; }));

    // Held behind an answer, an older snapshot arrives late: it would put old state back.
    access.event(event("agent.snapshotChanged", 3, { { QStringLiteral("ready"), false } }));
    // Two things could go wrong with the late event: the number could fall back to 3, or the
    // payload with ready false could be applied. Both are checked straight after the call.
    EXPECT_EQ(controller->agentLastSequence(), 7);
    EXPECT_TRUE(controller->agentReady());

    // A restarted agent counts from the start again.
    server_->close();
    // The loss must be seen first. Otherwise the next wait, for a controller that is ready and not
    // reconnecting, could be met by the old link, and the event would be published before a new
    // one exists.
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
    ASSERT_TRUE(server_->listen());
    ASSERT_TRUE(wait_until([&] { return !controller->agentReconnecting() && controller->agentReady(); }));
    server_->publish(QStringLiteral("agent.snapshotChanged"), 3,
        QJsonObject { { QStringLiteral("ready"), true } });
    // 3 is below the 7 of the old link, so it can become the last sequence only if the old number
    // no longer counts.
    ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 3; }));
}

// An answer's snapshot moves the last sequence just as a snapshot event does, and deltas are
// measured against it. The snapshot comes from a scripted answer to updates.check and the deltas
// are injected by hand, which fixes their order.
TEST_F(ControllerFixture, ADeltaOlderThanAnAnswersSnapshotIsDropped)
{
    // Here the sequence stands beside the snapshot in the answer. In
    // TransferLimitsAreSentOnlyWhenValid it stands inside the snapshot, and the controller is
    // expected to take it from either place.
    server_->script(QStringLiteral("updates.check"),
        ScriptedAgentServer::Answer::success(QJsonObject { { QStringLiteral("sequence"), 8 },
            { QStringLiteral("snapshot"),
                ready_with(QStringLiteral("relay"),
                    QJsonObject { { QStringLiteral("transfers"),
                        QJsonArray { relay_transfer(QStringLiteral("t1"),
                            QStringLiteral("completed")) } } }) } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.update(QStringLiteral("updates.check")));
    ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 8; }));
    // Makes sure the transfer came in with the answer and under this key, since the state lookups
    // below depend on it.
    ASSERT_EQ(access.relay_keys(), QStringList { QStringLiteral("send:t1") });

    // The delta would turn the completed t1 back to transferring, so it is visible at once whether
    // it was applied. Both events carry this same payload and differ only in their sequence.
    const QJsonObject running { { QStringLiteral("upserts"),
        QJsonArray { relay_transfer(QStringLiteral("t1"), QStringLiteral("transferring")) } } };
    access.event(event("agent.relayTransfersChanged", 6, running));
    EXPECT_EQ(access.relay_transfer(QStringLiteral("send:t1")).state,
        vorlen::desktop::relay::RelayTransferState::completed);
    // One of the same age or newer applies; an event without a sequence too.
    access.event(event("agent.relayTransfersChanged", 8, running));
    // The comparison is strict: 6 is below 8 and was dropped, while 8 equals the last sequence and
    // applies. Dropping equal numbers would lose a delta sent with the same sequence as the
    // snapshot.
    EXPECT_EQ(access.relay_transfer(QStringLiteral("send:t1")).state,
        vorlen::desktop::relay::RelayTransferState::transferring);
}

// The answer to agent.subscribe is read from the agent's last stored snapshot on its control
// thread, so a newer snapshot event can reach the window first. Such an older answer was applied
// whole: its Vault Sync line ("Uploading") replaced a newer "current" one that nothing would
// replace while the agent stayed idle, an ended transfer came back, and the sequence went back.
// It changes nothing a newer snapshot on the same link set; a new link counts again, and a
// snapshot without a sequence applies as it comes.
TEST_F(ControllerFixture, AnAnswerOlderThanASnapshotAppliedPutsNothingBack)
{
    using vorlen::desktop::relay::RelayTransferState;
    // Fills the ready flag and four sections, each with a value that can be read back from the
    // controller, so an older snapshot that is applied only in part still shows. The unlocked
    // vault and the enabled root are the same in both snapshots, which leaves busy and the status
    // text as the only differences in Vault Sync.
    const auto state = [](bool ready, bool busy, const char *status, const QJsonArray &transfers,
                           const char *authError, const char *updates) {
        const QJsonObject sync { { QStringLiteral("entitlements_loaded"), true },
            { QStringLiteral("vault_sync_enabled"), true }, { QStringLiteral("root_loaded"), true },
            { QStringLiteral("root"),
                QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral("r1") },
                    { QStringLiteral("local_path"), QStringLiteral("/tmp/Sync") },
                    { QStringLiteral("enabled"), true } } },
            { QStringLiteral("busy"), busy },
            { QStringLiteral("status_text"), QString::fromLatin1(status) } };
        return QJsonObject { { QStringLiteral("ready"), ready },
            { QStringLiteral("vault"),
                QJsonObject { { QStringLiteral("unlocked"), true },
                    { QStringLiteral("key_material_unlocked"), true },
                    { QStringLiteral("sync"), sync } } },
            { QStringLiteral("relay"),
                QJsonObject { { QStringLiteral("transfers"), transfers },
                    { QStringLiteral("transfer_count"), transfers.size() } } },
            { QStringLiteral("auth"),
                QJsonObject { { QStringLiteral("error"), QString::fromLatin1(authError) } } },
            { QStringLiteral("updates"),
                QJsonObject { { QStringLiteral("status_text"), QString::fromLatin1(updates) } } } };
    };
    // Differs from the newer snapshot in each value checked at the end. The extra transfer t2
    // shows whether an entry that the newer list no longer has is put back.
    const QJsonObject older = state(false, true, "Uploading 2 of 5",
        { relay_transfer(QStringLiteral("t1"), QStringLiteral("transferring")),
            relay_transfer(QStringLiteral("t2"), QStringLiteral("transferring")) },
        "The code expired.", "Checking for updates");
    const QJsonObject newer = state(true, false, "Vault Sync is current",
        { relay_transfer(QStringLiteral("t1"), QStringLiteral("completed")) }, "", "Up to date");

    // An Event goes through the event handler and an Answer through the path for snapshots in
    // answers, so the order rule is tested across both. A Reconnect uses neither the sequence nor
    // the content of its step.
    enum class Kind { Event, Answer, Reconnect };
    // The flag newer picks the content and is independent of the sequence. That lets a case send
    // the older content under 30, or the newer content under 0.
    struct Step
    {
        Kind kind;
        qint64 sequence;
        bool newer;
    };
    // newer_shown names the snapshot that must be visible after the last step, and last_sequence
    // is the number the controller must then hold. They are separate because content can change
    // while the number stays.
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        bool newer_shown;
        qint64 last_sequence;
    };
    // A sequence of 0 means none. In the last case 30 is followed by 0: the older content is
    // shown, yet the last sequence stays 30, so 0 is neither stale nor a new start. After a
    // reconnect 3 applies although 30 came before. With 30 on both sides the second snapshot wins,
    // as equal numbers are not stale.
    const Case cases[] = {
        { "a newer snapshot, then an older answer",
            { { Kind::Event, 30, true }, { Kind::Answer, 24, false } }, true, 30 },
        { "a newer answer, then an older one",
            { { Kind::Answer, 30, true }, { Kind::Answer, 24, false } }, true, 30 },
        { "an older answer, then the newer snapshot",
            { { Kind::Answer, 24, false }, { Kind::Event, 30, true } }, true, 30 },
        { "an answer as new as the snapshot",
            { { Kind::Event, 30, false }, { Kind::Answer, 30, true } }, true, 30 },
        { "a restarted agent counts from the start",
            { { Kind::Event, 30, true }, { Kind::Reconnect, 0, false },
                { Kind::Answer, 3, false } },
            false, 3 },
        { "snapshots without a sequence apply as they come",
            { { Kind::Answer, 0, true }, { Kind::Answer, 0, false } }, false, 0 },
        { "one without a sequence after a newer snapshot",
            { { Kind::Event, 30, true }, { Kind::Answer, 0, false } }, false, 30 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own controller, because a last sequence of 30 left over from one case
        // would make the 24 or 3 of the next one stale.
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        // The steps are called directly and in order. The reconnect step reports a link that is up
        // without reporting a loss first, so the new link alone must restart the count.
        for (const Step &step : c.steps) {
            const QJsonObject &snapshot = step.newer ? newer : older;
            if (step.kind == Kind::Event)
                access.event(event("agent.snapshotChanged", step.sequence, snapshot));
            else if (step.kind == Kind::Answer)
                access.snapshot(snapshot, step.sequence);
            else
                access.connection_changed(true);
        }
        EXPECT_EQ(controller->agentLastSequence(), c.last_sequence);
        // Expected in each case, also when the last step was an older answer that had to be
        // dropped.
        EXPECT_TRUE(controller->agentConnected());
        // The checks cover every section that state fills, because an older answer must be dropped
        // as a whole. An old sync line beside a new transfer list would be just as wrong as a full
        // step back.
        if (c.newer_shown) {
            EXPECT_TRUE(controller->agentReady());
            EXPECT_EQ(controller->vaultSyncStatusText(), QStringLiteral("Vault Sync is current"));
            EXPECT_EQ(access.relay_keys(), QStringList { QStringLiteral("send:t1") });
            EXPECT_EQ(access.relay_transfer(QStringLiteral("send:t1")).state,
                RelayTransferState::completed);
            EXPECT_EQ(controller->relayTransferCount(), 1);
            EXPECT_TRUE(controller->authError().isEmpty());
            EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Up to date"));
        } else {
            EXPECT_FALSE(controller->agentReady());
            EXPECT_EQ(controller->vaultSyncStatusText(), QStringLiteral("Uploading 2 of 5"));
            EXPECT_EQ(access.relay_keys(),
                (QStringList { QStringLiteral("send:t1"), QStringLiteral("send:t2") }));
            EXPECT_EQ(access.relay_transfer(QStringLiteral("send:t1")).state,
                RelayTransferState::transferring);
            EXPECT_EQ(controller->relayTransferCount(), 2);
            EXPECT_EQ(controller->authError(), QStringLiteral("The code expired."));
            EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Checking for updates"));
        }
    }
}

// A section counts as supported only if its flag, its worker count and its limits all hold. One
// controller takes all the cases in turn, so an unsupported report must also switch off what an
// earlier supported one switched on.
TEST_F(ControllerFixture, TransferResourcesSectionAndPower)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy changed(controller.get(), &DesktopAppController::transferResourcesChanged);

    struct Case
    {
        const char *name;
        QJsonObject section;
        bool supported;
    };
    // Each rejected entry breaks one rule. 0 and 4097 available workers are out of range, while
    // 4096 is accepted in another test. The string "1" is not converted to a number. The supported
    // case "automatic" has to stay last, as its values are checked after the loop.
    const QList<Case> cases {
        { "supported", resources(true, 8, 2, 50), true },
        { "missing", {}, false },
        { "not supported", resources(false, 8, 2, 50), false },
        { "no workers", resources(true, 0, 0, 50), false },
        { "too many workers", resources(true, 4097, 0, 50), false },
        { "limits out of range", resources(true, 8, 0, 91), false },
        { "string limits",
            QJsonObject { { QStringLiteral("supported"), true },
                { QStringLiteral("available_cpu_workers"), 8 },
                { QStringLiteral("limits"),
                    QJsonObject { { QStringLiteral("cpu_workers"), QStringLiteral("1") },
                        { QStringLiteral("memory_percent"), 50 } } } },
            false },
        { "automatic", resources(true, 4, 0, 70), true },
    };
    for (const Case &c : cases) {
        access.snapshot(ready_with(QStringLiteral("transfer_resources"), c.section));
        EXPECT_EQ(controller->transferResourcesSupported(), c.supported) << c.name;
    }
    // These come from the last case: 4 available workers, 0 as the limit and 70 percent. Zero is
    // thus a valid limit, although zero available workers makes the section unsupported.
    EXPECT_EQ(controller->transferCpuWorkers(), 0);
    EXPECT_EQ(controller->transferAvailableCpuWorkers(), 4);
    EXPECT_EQ(controller->transferMemoryPercent(), 70);
    // Unsupported reports keep the last limits.
    access.snapshot(QJsonObject { { QStringLiteral("ready"), true } });
    // The section is absent here, whereas the case "missing" sent an empty object. Both must count
    // as unsupported.
    EXPECT_FALSE(controller->transferResourcesSupported());
    EXPECT_EQ(controller->transferAvailableCpuWorkers(), 4);
    // The same report twice notifies once.
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4, 1, 60)));
    // Counted after the first of the two reports, because that one really changes the limits from
    // 0 and 70 to 1 and 60 and may notify. Only the repeat must stay silent.
    const int notified = changed.count();
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4, 1, 60)));
    EXPECT_EQ(changed.count(), notified);

    // Power: only a JSON bool that differs is taken.
    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    // Read instead of assumed, so the test works with either starting value. The string "false"
    // and the unchanged value must both leave it alone.
    const bool before = controller->appSettingPreventSleepDuringTransfers();
    access.snapshot(ready_with(QStringLiteral("power"),
        QJsonObject { { QStringLiteral("prevent_sleep_enabled"), QStringLiteral("false") } }));
    access.snapshot(ready_with(QStringLiteral("power"),
        QJsonObject { { QStringLiteral("prevent_sleep_enabled"), before } }));
    EXPECT_EQ(settings.count(), 0);
    access.snapshot(ready_with(QStringLiteral("power"),
        QJsonObject { { QStringLiteral("prevent_sleep_enabled"), !before } }));
    EXPECT_EQ(controller->appSettingPreventSleepDuringTransfers(), !before);
    // The spy has been listening since before the two ignored snapshots, so a count of one belongs
    // to the real change alone.
    EXPECT_EQ(settings.count(), 1);
}

// While a change is on its way to the agent, a snapshot may still describe the time before it.
// Both requests are held unanswered so that they stay pending while such a snapshot is applied.
TEST_F(ControllerFixture, SectionsPendingTheirOwnRequestAreIgnored)
{
    server_->script(
        QStringLiteral("transfers.resources.setLimits"), ScriptedAgentServer::Answer::held());
    server_->script(QStringLiteral("power.setPreventSleep"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Needed first, because limits are refused until the agent has reported support. It also sets
    // the 2 workers that must still be shown at the end.
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 8, 2, 50)));
    ASSERT_TRUE(controller->setTransferResourceLimits(1, 40));
    const bool sleep = controller->appSettingPreventSleepDuringTransfers();
    ASSERT_TRUE(controller->setAppSettingPreventSleepDuringTransfers(!sleep));
    // Waits until both requests have reached the server, one for each held method, so both are
    // truly under way when the snapshot comes.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 2; }));

    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    // Read again after the setter, which may already have changed what is shown. The snapshot then
    // reports the opposite of the current value, so taking it would be noticed.
    const bool shown = controller->appSettingPreventSleepDuringTransfers();
    // The transfer_resources section is left out, which would normally turn support off. With the
    // request pending, support has to remain.
    access.snapshot(QJsonObject { { QStringLiteral("ready"), true },
        { QStringLiteral("power"),
            QJsonObject { { QStringLiteral("prevent_sleep_enabled"), !shown } } } });
    EXPECT_TRUE(controller->transferResourcesSupported());
    // Still 2 and not the requested 1: new limits are not shown before the agent has confirmed
    // them.
    EXPECT_EQ(controller->transferCpuWorkers(), 2);
    EXPECT_EQ(controller->appSettingPreventSleepDuringTransfers(), shown);
    EXPECT_EQ(settings.count(), 0);
}

// Follows setTransferResourceLimits through each of its refusals and one accepted call. The number
// of requests at the server shows that a refused call is stopped in the controller and not merely
// answered with false.
TEST_F(ControllerFixture, TransferLimitsAreSentOnlyWhenValid)
{
    server_->script(QStringLiteral("transfers.resources.setLimits"),
        ScriptedAgentServer::Answer::success(QJsonObject { { QStringLiteral("ok"), true },
            { QStringLiteral("snapshot"),
                QJsonObject { { QStringLiteral("ready"), true }, { QStringLiteral("sequence"), 4 },
                    { QStringLiteral("transfer_resources"), resources(true, 4096, 0, 70) } } } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    // Nothing is sent while the agent reports no support.
    EXPECT_FALSE(controller->setTransferResourceLimits(0, 70));
    // Reports support with 4096 workers, so the refusals that follow come from the values alone.
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4096, 2, 50)));

    struct Refused
    {
        int workers;
        int percent;
    };
    // Each pair breaks one bound: 4097 is one more than the available workers, 9 and 91 lie
    // outside the percent range, and -1 is below 0, the lowest worker limit.
    for (const Refused &r : QList<Refused> { { 4097, 70 }, { 0, 9 }, { 0, 91 }, { -1, 70 } })
        EXPECT_FALSE(controller->setTransferResourceLimits(r.workers, r.percent))
            << r.workers << "/" << r.percent;

    ASSERT_TRUE(controller->setTransferResourceLimits(0, 70));
    EXPECT_TRUE(controller->transferResourcesBusy());
    // 1 and 70 would be valid, so the pending request is the only ground for this refusal. Two
    // requests at once would leave it open which answer counts.
    EXPECT_FALSE(controller->setTransferResourceLimits(1, 70));
    ASSERT_TRUE(wait_until([&] { return !controller->transferResourcesBusy(); }));
    const auto sent = server_->requests_for(QStringLiteral("transfers.resources.setLimits"));
    // Exactly one request arrived, so none of the refused calls was sent. The assertion also
    // guards the access to the first element.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().params,
        (QJsonObject { { QStringLiteral("cpu_workers"), 0 },
            { QStringLiteral("memory_percent"), 70 } }));
    // The answer's snapshot is applied at once.
    EXPECT_EQ(controller->agentLastSequence(), 4);
    EXPECT_EQ(controller->transferMemoryPercent(), 70);
    EXPECT_TRUE(controller->transferResourcesError().isEmpty());

    // More workers than the agent has are refused.
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 2, 0, 70)));
    // 3 was within the 4096 reported before, so the bound follows the latest report.
    EXPECT_FALSE(controller->setTransferResourceLimits(3, 70));
    // So is everything while the agent is not ready.
    access.snapshot(QJsonObject { { QStringLiteral("ready"), false },
        { QStringLiteral("transfer_resources"), resources(true, 2, 0, 70) } });
    // The section is supported and 1 is within 2 workers, which leaves the missing readiness as
    // the only reason to refuse.
    EXPECT_FALSE(controller->setTransferResourceLimits(1, 70));
    EXPECT_EQ(server_->requests_for(QStringLiteral("transfers.resources.setLimits")).size(), 1);
}

// A request can end with an unusable answer, a refusal or a lost link. Each has its own text, and
// only the two that leave the outcome open are cleared by the next supported report.
TEST_F(ControllerFixture, TransferLimitsWhoseOutcomeIsUnknown)
{
    // The server never answers by itself, so the test decides how each request ends by delivering
    // a response under the pending id.
    server_->script(
        QStringLiteral("transfers.resources.setLimits"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_grace_ms(60000);
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4, 1, 50)));

    // An answer that is not well-formed.
    ASSERT_TRUE(controller->setTransferResourceLimits(2, 60));
    // The id is that of the pending request, so the response is matched to it. The transport text
    // "IPC socket error" is not shown; the user gets a fixed sentence instead.
    access.deliver({ false, false, false, access.transfer_resources_id(), {}, {}, {}, false,
        QStringLiteral("IPC socket error") });
    EXPECT_FALSE(controller->transferResourcesBusy());
    EXPECT_EQ(controller->transferResourcesError(),
        QStringLiteral("Could not save transfer settings. Reconnect or try again."));
    // The next supported report clears it.
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4, 2, 60)));
    EXPECT_TRUE(controller->transferResourcesError().isEmpty());

    // A refusal keeps its text until the user tries again.
    ASSERT_TRUE(controller->setTransferResourceLimits(1, 60));
    // The refusal is in the result itself, as ok false with an error text, and that text is shown
    // word for word.
    access.deliver({ true, true, false, access.transfer_resources_id(),
        QJsonObject { { QStringLiteral("ok"), false },
            { QStringLiteral("error"), QStringLiteral("Limits are locked.") } },
        {}, {}, false, {} });
    EXPECT_EQ(controller->transferResourcesError(), QStringLiteral("Limits are locked."));
    // The same report cleared the error after the unusable answer. Here the outcome is known to be
    // a refusal, so a report of the current limits does not settle it.
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4, 2, 60)));
    EXPECT_EQ(controller->transferResourcesError(), QStringLiteral("Limits are locked."));

    // A disconnect while pending.
    ASSERT_TRUE(controller->setTransferResourceLimits(1, 60));
    // The id is copied so that the wait looks for this very request. Earlier requests were held
    // too, so one being held would prove nothing.
    const QString held = access.transfer_resources_id();
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().contains(held); }));
    // Raises the client's error signal directly while the request is pending, so the handling runs
    // inside this call and the text can be checked without a wait.
    emit access.client()->transport_error(QStringLiteral("IPC authentication failed"));
    EXPECT_EQ(controller->transferResourcesError(),
        QStringLiteral("Reconnect to confirm transfer settings."));
    access.snapshot(ready_with(QStringLiteral("transfer_resources"), resources(true, 4, 1, 60)));
    EXPECT_TRUE(controller->transferResourcesError().isEmpty());
    // The report after the loss shows 1 worker, the value that was requested. It thereby answers
    // the open question and clears the text.
    EXPECT_EQ(controller->transferCpuWorkers(), 1);
}

// Takes one controller through the life of a session, so each snapshot is judged against the state
// left by the one before. The order of the steps must be kept.
TEST_F(ControllerFixture, SessionSection)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // Stale and error default to their harmless values, so a call names them only where they
    // matter.
    const auto session = [](bool restoreChecked, bool signedIn, const QString &email,
                             bool stale = false, const QString &error = {}) {
        return ready_with(QStringLiteral("session"),
            QJsonObject { { QStringLiteral("restore_checked"), restoreChecked },
                { QStringLiteral("signed_in"), signedIn },
                { QStringLiteral("auth_stale"), stale },
                { QStringLiteral("account_email"), email }, { QStringLiteral("error"), error } });
    };
    QSignalSpy signedIn(controller.get(), &DesktopAppController::signedInChanged);
    QSignalSpy identity(controller.get(), &DesktopAppController::accountIdentityChanged);

    // Before the agent tried the saved session nothing but the resolver changes.
    const QString status = controller->statusText();
    // signed_in is true but restore_checked is false, so the report is not yet an answer about the
    // saved session and the account must not appear.
    access.snapshot(session(false, true, QStringLiteral("a@x.test")));
    EXPECT_FALSE(controller->signedIn());
    EXPECT_TRUE(controller->accountEmail().isEmpty());
    EXPECT_EQ(controller->statusText(), status);
    EXPECT_FALSE(access.session_restore_checked());

    access.snapshot(session(true, true, QStringLiteral("  a@x.test ")));
    EXPECT_TRUE(controller->signedIn());
    EXPECT_EQ(controller->accountEmail(), QStringLiteral("a@x.test"));
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed in"));
    // Both spies were set up before the ignored snapshot, so a count of one also proves that it
    // sent no signal. The spaces around the address are trimmed.
    EXPECT_EQ(signedIn.count(), 1);
    EXPECT_EQ(identity.count(), 1);

    // A signed-out report during a sign-in changes nothing.
    access.set_auth_busy(true);
    access.snapshot(session(true, false, QString()));
    EXPECT_TRUE(controller->signedIn());
    EXPECT_EQ(controller->accountEmail(), QStringLiteral("a@x.test"));
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed in"));
    // Must be cleared before the next steps, as signed-out reports are ignored for as long as it
    // is set.
    access.set_auth_busy(false);

    // A stale session asks for a new sign-in.
    access.snapshot(session(true, true, QStringLiteral("a@x.test"), true));
    // Stale outweighs signed_in, which is still true in this report, and the account address goes
    // away with it.
    EXPECT_FALSE(controller->signedIn());
    EXPECT_TRUE(controller->accountEmail().isEmpty());
    EXPECT_EQ(controller->statusText(), QStringLiteral("Sign in required"));
    access.snapshot(session(true, false, QString(), false, QStringLiteral("Session expired")));
    // The agent's error text takes the place of the plain "Signed out", which returns with the
    // next report that has no error.
    EXPECT_EQ(controller->statusText(), QStringLiteral("Session expired"));
    access.snapshot(session(true, false, QString()));
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));
}

// The counterpart to the busy step in SessionSection. A signed-out report is ignored during a
// sign-in, but when it comes in the answer to the user's own sign-out it must be applied.
TEST_F(ControllerFixture, TheUsersOwnSignOutEndsASignInUnderWay)
{
    const QJsonObject signedOut { { QStringLiteral("ready"), true },
        { QStringLiteral("session"),
            QJsonObject { { QStringLiteral("restore_checked"), true },
                { QStringLiteral("signed_in"), false } } } };
    server_->script(QStringLiteral("auth.signOut"),
        ScriptedAgentServer::Answer::success(
            QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("snapshot"), signedOut } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.snapshot(ready_with(QStringLiteral("session"),
        QJsonObject { { QStringLiteral("restore_checked"), true },
            { QStringLiteral("signed_in"), true },
            { QStringLiteral("account_email"), QStringLiteral("a@x.test") } }));
    // Without a signed-in start the wait for the sign-out would be met at once and prove nothing.
    ASSERT_TRUE(controller->signedIn());
    // With this set, the same snapshot arriving by itself would be ignored, so the sign-out
    // request has to make the difference.
    access.set_auth_busy(true);
    QString id;
    ASSERT_TRUE(access.sign_out(&id));
    ASSERT_TRUE(wait_until([&] { return !controller->signedIn(); }));
    EXPECT_TRUE(controller->accountEmail().isEmpty());
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));
}

TEST_F(ControllerFixture, AuthSectionAndTheBrowser)
{
    // Set up before the first snapshot, so the links the controller opens end up in its list.
    UrlRecorder recorder;
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const auto auth = [](const QJsonObject &fields) {
        return ready_with(QStringLiteral("auth"), fields);
    };
    const QString challenge = QStringLiteral("https://web.example.test/verify?c=1");

    // Token 3 is new, so the browser opens once. Of the four methods " totp " is trimmed, the
    // empty string and the number 5 are dropped, and "email" stays, which leaves two.
    access.snapshot(auth({ { QStringLiteral("state"), QStringLiteral("waiting_browser") },
        { QStringLiteral("flow_id"), QStringLiteral("flow-1") },
        { QStringLiteral("challenge_url"), challenge },
        { QStringLiteral("browser_open_token"), 3 },
        { QStringLiteral("mfa_methods"),
            QJsonArray { QStringLiteral(" totp "), QStringLiteral(""), 5,
                QStringLiteral("email") } } }));
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.first(), QUrl(challenge));
    EXPECT_TRUE(controller->challengeReady());
    EXPECT_TRUE(controller->browserInteractionPromptVisible());
    EXPECT_EQ(controller->mfaMethods(), (QStringList { QStringLiteral("totp"), QStringLiteral("email") }));
    EXPECT_TRUE(controller->registrationState().isEmpty());

    // The same token again opens nothing; an empty flow id mid-flow keeps the flow.
    access.snapshot(auth({ { QStringLiteral("state"), QStringLiteral("waiting_browser") },
        { QStringLiteral("challenge_url"), challenge },
        { QStringLiteral("browser_open_token"), 3 } }));
    // The agent repeats its section in later snapshots, so the token and not the link decides
    // whether to open. Otherwise each repeat would bring up another browser window.
    EXPECT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(access.auth_flow(), QStringLiteral("flow-1"));

    access.snapshot(auth({ { QStringLiteral("state"), QStringLiteral("registration_email") } }));
    EXPECT_EQ(controller->registrationState(), QStringLiteral("registration_email"));
    // This section has no challenge link, so the earlier one no longer counts as ready.
    EXPECT_FALSE(controller->challengeReady());

    // Hostile challenges are never opened nor shown as ready.
    int token = 10;
    // Covers a local file, a script, plain http to a remote host and a blank string. The tokens
    // run from 11 to 14, each one new, so only the link itself can be the reason that nothing
    // opens.
    for (const char *url : { "file:///etc/passwd", "javascript:alert(1)",
             "http://remote.example.test/verify", "  " }) {
        access.snapshot(auth({ { QStringLiteral("state"), QStringLiteral("waiting_browser") },
            { QStringLiteral("challenge_url"), QString::fromLatin1(url) },
            { QStringLiteral("browser_open_token"), ++token } }));
        EXPECT_FALSE(controller->challengeReady()) << url;
    }
    // The one entry is still the https challenge from the start.
    EXPECT_EQ(recorder.opened.size(), 1);

    // A final state ends the prompt and lets the flow id go.
    access.snapshot(auth({ { QStringLiteral("state"), QStringLiteral("signed_out") } }));
    EXPECT_FALSE(controller->browserInteractionPromptVisible());
    // An earlier snapshot without a flow id kept "flow-1" because the flow was still running. The
    // id is missing here too, but the state is final.
    EXPECT_TRUE(access.auth_flow().isEmpty());
}

TEST_F(ControllerFixture, ABrowserThatDoesNotOpenShowsTheVerificationLink)
{
    // A handler without the slot it names opens nothing.
    QObject refusing;
    // The handler takes the place of the system's browser for https links, so the attempt fails in
    // the same way on every machine and no real browser starts.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &refusing, "missing");
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.snapshot(ready_with(QStringLiteral("auth"),
        QJsonObject { { QStringLiteral("state"), QStringLiteral("waiting_browser") },
            { QStringLiteral("challenge_url"), QStringLiteral("https://web.example.test/v") },
            { QStringLiteral("browser_open_token"), 1 } }));
    // Handlers are registered for the whole process, and this one points to a local object. It has
    // to be removed before that object goes away, and so that later tests are not affected.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_TRUE(controller->verificationFallbackVisible());
    EXPECT_EQ(controller->authError(),
        QStringLiteral("Could not open your browser. Use the verification link to continue."));
    // Only the opening failed. The challenge stays valid, so the user can still go on with the
    // link shown.
    EXPECT_TRUE(controller->challengeReady());
}

// Sends two snapshots in turn. The first has malformed values and leaves out the install method,
// the second leaves out most fields, which shows what falls back to a default and what is kept.
TEST_F(ControllerFixture, UpdatesSection)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy changed(controller.get(), &DesktopAppController::updateStateChanged);
    // Read beforehand because the starting value is not fixed here. The first snapshot names no
    // install method, so this value must survive it.
    const QString method = controller->updateInstallMethod();
    // Puts a running install and a known asset into the controller before any report, so the test
    // can tell when a snapshot is allowed to take them away.
    access.set_update_installing(true);
    access.set_update_asset();
    access.snapshot(ready_with(QStringLiteral("updates"),
        QJsonObject { { QStringLiteral("available"), true },
            { QStringLiteral("windows_msi_install"), false },
            { QStringLiteral("installing"), false },
            { QStringLiteral("required_version_code"), -5 },
            { QStringLiteral("bytes_received"), QStringLiteral("12") },
            { QStringLiteral("bytes_total"), 0 },
            { QStringLiteral("latest_version"), QStringLiteral(" 2.0 ") },
            { QStringLiteral("release_notes_url"), QStringLiteral("javascript:alert(1)") },
            { QStringLiteral("staged_filename"), QStringLiteral("vf.tar") },
            { QStringLiteral("hard_gate_active"), true } }));
    // Many fields change in this snapshot, but they are announced together with a single signal.
    EXPECT_EQ(changed.count(), 1);
    // The report says installing is false but also that windows_msi_install is false, and then the
    // local flag stays. The second snapshot sets windows_msi_install to true, and the same false
    // is taken.
    EXPECT_TRUE(access.update_installing());
    EXPECT_EQ(controller->updateRequiredVersionCode(), 0);
    // The count arrives as the string "12" and is converted, unlike the limits in
    // transfer_resources. The negative version code is raised from -5 to 0.
    EXPECT_EQ(controller->updateBytesReceived(), 12);
    // The version keeps its spaces, while the install method in the next snapshot is trimmed.
    EXPECT_EQ(controller->updateLatestVersion(), QStringLiteral(" 2.0 "));
    EXPECT_TRUE(controller->updateReleaseNotesUrl().isEmpty());
    EXPECT_EQ(access.staged_file_name(), QStringLiteral("vf.tar"));
    EXPECT_EQ(controller->updateInstallMethod(), method);
    EXPECT_TRUE(controller->updateHardGateActive());
    EXPECT_TRUE(access.update_asset_kept());

    access.snapshot(ready_with(QStringLiteral("updates"),
        QJsonObject { { QStringLiteral("windows_msi_install"), true },
            { QStringLiteral("installing"), false },
            { QStringLiteral("install_method"), QStringLiteral(" package_manager ") },
            { QStringLiteral("release_notes_url"),
                QStringLiteral("https://web.example.test/notes") } }));
    EXPECT_FALSE(access.update_installing());
    EXPECT_EQ(controller->updateInstallMethod(), QStringLiteral("package_manager"));
    EXPECT_EQ(controller->updateReleaseNotesUrl(), QStringLiteral("https://web.example.test/notes"));
    // The second snapshot has no hard_gate_active, and a missing flag reads as false, so an
    // earlier gate does not linger. It has no available flag either, and the asset is gone.
    EXPECT_FALSE(controller->updateHardGateActive());
    EXPECT_FALSE(access.update_asset_kept());
}

} // namespace desktop_app_controller_snapshot_test
