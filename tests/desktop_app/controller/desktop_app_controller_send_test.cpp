// Begin Transfer and the send confirmation: the request handed to the agent, the Dero Zaru
// asked for beyond the plan's cap, and every refusal leaving the staging as it was.

#include "desktop_app_controller_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include <QFile>
#include <QJsonArray>
#include <QThreadPool>

namespace desktop_app_controller_send_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using Answer = ScriptedAgentServer::Answer;
using vorlen::native::WorkspaceFilePass;

// Used both to script the agent's answer and to look up recorded requests, so the two cannot drift
// apart through a mistyped method name.
const QString kBeginSend = QStringLiteral("relay.beginSend");

// Goes through the real entitlements parser, with the cap written as a decimal string. The result
// is dereferenced at once, so these two fields must stay enough for the parser to accept the
// object.
vorlen::native::WorkspaceEntitlements plan(qint64 cap)
{
    return *vorlen::native::parse_workspace_entitlements(
        QJsonObject { { QStringLiteral("max_file_size"), QString::number(cap) },
            { QStringLiteral("resume_enabled"), true } });
}

// The limits the agent reports for the workspace the controller has now.
QJsonObject limits_for(DesktopAppControllerTestAccess &access, const QString &workspace)
{
    // The context key is read at the moment of the call, so build this after the workspace has
    // settled. An object made before a workspace change carries the earlier key. Here the cap is a
    // plain number, 1000 bytes, and no Dero Zarues are offered, so small test files need no pass.
    return {
        { QStringLiteral("context_key"), access.context_key() },
        { QStringLiteral("workspace_id"), workspace },
        { QStringLiteral("loading"), false },
        { QStringLiteral("ready"), true },
        { QStringLiteral("entitlements"),
            QJsonObject { { QStringLiteral("loaded"), true }, { QStringLiteral("resume_enabled"), true },
                { QStringLiteral("teams_enabled"), false }, { QStringLiteral("overage_enabled"), false },
                { QStringLiteral("billing_enabled"), true }, { QStringLiteral("vault_sync_enabled"), false },
                { QStringLiteral("plan"), QStringLiteral("plus") },
                { QStringLiteral("max_file_size"), 1000 } } },
        { QStringLiteral("account_settings"),
            QJsonObject { { QStringLiteral("loaded"), true },
                { QStringLiteral("client_side_encryption_enabled"), true },
                { QStringLiteral("resumable_transfers_enabled"), true },
                { QStringLiteral("detailed_transfer_tracking_enabled"), false },
                { QStringLiteral("store_file_names_enabled"), false } } },
        { QStringLiteral("dero_zarues"), QJsonArray {} },
        { QStringLiteral("dero_zarues_loaded"), true },
        { QStringLiteral("dero_zarues_supported"), true },
        { QStringLiteral("client_side_encryption_enabled"), true },
    };
}

// The send tests share two things on top of the file helpers: a way to put the controller straight
// into a state where sending is allowed, and a view of the parameters the scripted agent last
// received.
class SendFixture : public LocalFilesFixture
{
protected:
    // The expected array is built with the same snapshot helper and encoder as the relay code, so
    // a comparison checks which files travel and in what order, not the encoding itself. The files
    // are examined during this call, so they must already be written and must not change before
    // the send.
    static QJsonArray files_json(const QStringList &paths)
    {
        QList<vorlen::desktop::relay::RelayFileSnapshot> files;
        for (const QString &path : paths)
            files.append(desktop_app_controller_detail::relay_file_snapshot_from_info(QFileInfo(path)));
        return vorlen::desktop::relay::relay_file_snapshots_to_json(files);
    }
    // Signed in with the limits of the current workspace loaded.
    static void ready(DesktopAppControllerTestAccess &access, qint64 cap,
        QList<WorkspaceFilePass> passes = {}, bool readable = true)
    {
        // The state is set through the test access, with no refresh request to the agent, so tests
        // that count refreshes start from zero. With the defaults there are no passes and their
        // details count as readable; passing false for the last argument leads to the refusal
        // about unreadable details.
        access.set_signed_in(true);
        access.set_relay_limits(plan(cap), std::move(passes), readable);
    }
    // An empty object stands for no request at all. A check that a key is absent would then pass
    // for the wrong reason, so wait for the request to be recorded before calling this.
    QJsonObject last_send() const
    {
        const auto requests = server_->requests_for(kBeginSend);
        return requests.isEmpty() ? QJsonObject() : requests.last().params;
    }
};

// Each row stages its own selection, confirms it and compares what reached the agent. Whole
// parameter objects are compared in the first three rows, so an unexpected extra key fails as
// surely as a missing one.
TEST_F(SendFixture, TheRequestCarriesExactlyTheStagedSelection)
{
    // The scripted success answers the send of every row, which is what empties the staging before
    // the next one.
    server_->script(kBeginSend, Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QString one = write(QStringLiteral("one.txt"), "12345");
    const QString three = write(QStringLiteral("three.bin"), "abc");
    const QString four = write(QStringLiteral("four.bin"), "defg");
    const QString inner = write(QStringLiteral("folder/inner.txt"), "xy");
    // These settings differ from the unloaded case in two visible ways: the file name goes into
    // the history field, and resuming is not requested. Marking them as loaded matters, because
    // the rows without loaded settings expect the opposite values.
    vorlen::native::WorkspaceAccountSettings named;
    named.loaded = true;
    named.store_file_names_enabled = true;
    named.resumable_transfers_enabled = false;

    // These two parameters are the same in each row that spells out its full request. The chunk
    // size travels as a decimal string, as the total size does.
    const QJsonObject base { { QStringLiteral("workspace_id"), QStringLiteral("private") },
        { QStringLiteral("chunk_size"), QStringLiteral("1048576") } };
    // Lays a row's own parameters over the shared ones. A key present in both would take the row's
    // value, since insert replaces.
    const auto expect = [&](QJsonObject extra) {
        QJsonObject object = base;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            object.insert(it.key(), it.value());
        return object;
    };
    // Switching encryption off yields an unencrypted send in the first row only, a single file
    // with loaded settings. The two-file row and the folder row also switch it off, yet both
    // expect an encrypted request. The total of "7" in the two-file row is the 3 bytes of
    // three.bin plus the 4 of four.bin. An empty params object marks the folder row, which gets
    // its own checks below.
    const struct
    {
        const char *name;
        QStringList urls;
        bool encryption;
        std::optional<vorlen::native::WorkspaceAccountSettings> settings;
        bool unencrypted;
        QJsonObject params; // all but the tree manifest, checked apart
    } cases[] = {
        { "one file, encryption off, names stored", { url(one) }, false, named, true,
            expect({ { QStringLiteral("files"), files_json({ one }) },
                { QStringLiteral("history_file_name"), QStringLiteral("one.txt") },
                { QStringLiteral("resumable_requested"), false },
                { QStringLiteral("use_client_encryption"), false } }) },
        { "one file, settings not loaded", { url(one) }, true, std::nullopt, false,
            expect({ { QStringLiteral("files"), files_json({ one }) },
                { QStringLiteral("history_file_name"), QString() },
                { QStringLiteral("resumable_requested"), true },
                { QStringLiteral("use_client_encryption"), true } }) },
        { "3 + 4 bytes with encryption off", { url(three), url(four) }, false, std::nullopt, false,
            expect({ { QStringLiteral("files"), files_json({ three, four }) },
                { QStringLiteral("history_file_name"), QString() },
                { QStringLiteral("resumable_requested"), true },
                { QStringLiteral("use_client_encryption"), true },
                { QStringLiteral("bundle"), true }, { QStringLiteral("total_size"), QStringLiteral("7") } }) },
        { "a folder holding one file, encryption off", { url(root_ + QStringLiteral("/folder")) },
            false, std::nullopt, false, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the wait for exactly one send below would count the sends of earlier rows
        // too, and fail from the second row on.
        server_->forget_requests();
        ASSERT_TRUE(controller->relayStageFileUrls(c.urls));
        // A staged folder is scanned in the background, so the confirmation has to wait until its
        // contents are known. For plain files the wait is harmless.
        ASSERT_TRUE(wait_until([&] { return !controller->relaySelectionScanning(); }));
        ready(access, 1000);
        // Rows without settings get default ones explicitly, because the controller is shared by
        // all rows and would otherwise keep the stored-names settings of the first.
        if (c.settings)
            access.set_relay_account_settings(*c.settings);
        else
            access.set_relay_account_settings({});
        controller->setRelayClientEncryptionEnabled(c.encryption);
        // What the controller announces before sending is checked against the request itself a few
        // lines further down, so the notice to the user and the actual encryption cannot disagree.
        EXPECT_EQ(controller->relayStagedSendUnencrypted(), c.unencrypted);
        // All the selections are far below the 1000-byte cap, so one call is enough: no pass has
        // to be confirmed and the request leaves at once.
        ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
        ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
        QJsonObject params = last_send();
        EXPECT_EQ(params.value(QStringLiteral("use_client_encryption")).toBool(), !c.unencrypted);
        if (c.params.isEmpty()) {
            // The scan's bundle: its manifest travels along and the send is encrypted.
            EXPECT_FALSE(params.value(QStringLiteral("tree_manifest")).toObject().isEmpty());
            EXPECT_EQ(params.value(QStringLiteral("files")).toArray().size(), 1);
            // The entry names the file inside the folder, not the folder that was staged. The
            // total of "2" below is the length of "xy", its whole content.
            EXPECT_EQ(params.value(QStringLiteral("files")).toArray().at(0).toObject().value(
                          QStringLiteral("local_path")),
                inner);
            EXPECT_EQ(params.value(QStringLiteral("bundle")), QJsonValue(true));
            EXPECT_EQ(params.value(QStringLiteral("total_size")), QJsonValue(QStringLiteral("2")));
            EXPECT_EQ(params.value(QStringLiteral("use_client_encryption")), QJsonValue(true));
        } else {
            EXPECT_EQ(params, c.params);
        }
        // The accepted answer clears what was sent.
        ASSERT_TRUE(wait_until([&] { return !controller->relayHasStagedFile(); }));
        // The admission lasts from the hand-over to the agent's answer. It must be over by the
        // time the staging is cleared, or the next row could not stage or send anything.
        EXPECT_FALSE(controller->relayBeginSendAdmissionBusy());
    }
}

TEST_F(SendFixture, APassIsConfirmedOnlyBeyondThePlanCap)
{
    // A held answer keeps the request open for the whole test, so the second half can examine the
    // controller while the agent is still deciding.
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    // Within the cap nothing is asked and no pass is spent.
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(write(QStringLiteral("s"), "12345"))));
    // The file is exactly 5 bytes and so is the cap, which pins the limit as inclusive: only a
    // sixth byte would call for a pass. An adequate pass is on offer, so leaving it unused is a
    // real choice.
    ready(access, 5, { { QStringLiteral("3"), QStringLiteral("T1"), 100 } });
    ASSERT_TRUE(controller->relayConfirmFilePass());
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
    // The key is left out altogether when no pass is used, not sent as false.
    EXPECT_FALSE(last_send().contains(QStringLiteral("use_dero_zaru")));
    // The forced reload of the limits belongs to sends that use a pass; this one leaves the list
    // of passes as it was.
    EXPECT_FALSE(access.force_refresh());

    // A second call while the agent admits the first sends nothing more.
    EXPECT_FALSE(controller->relayConfirmFilePass());
    // The refusal comes from the controller itself, since the agent has not answered anything yet.
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("VorlenFile Agent is still admitting the previous transfer."));
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
    // Clearing has no effect during admission. If it did, the staging would be gone should the
    // agent then refuse the transfer.
    controller->relayClearStagedFile();
    EXPECT_TRUE(controller->relayHasStagedFile());
    EXPECT_EQ(server_->requests_for(kBeginSend).size(), 1);
}

// The first confirm call chooses a pass and asks, the second sends with that pass. Both return
// through the same method, so the visible confirmation is what separates the two steps.
TEST_F(SendFixture, TheSmallestAdequatePassIsConfirmedOnceThenSent)
{
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QString big = write(QStringLiteral("big.bin"), QByteArray(100, 'b'));
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(big)));
    // For the 100-byte file the pass of 99 is one byte short. The other two tie at 4194304 bytes,
    // and the expected choice is "20", which is neither the first in the list nor the lower
    // number. A change to the tie-break will show up here.
    const QList<WorkspaceFilePass> passes { { QStringLiteral("3"), QStringLiteral("T2"), 4194304 },
        { QStringLiteral("9"), QStringLiteral("T1"), 99 },
        { QStringLiteral("20"), QStringLiteral("T3"), 4194304 } };
    ready(access, 10, passes);

    QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
    // False means that nothing was sent, not that something went wrong: the error text stays empty
    // while the confirmation is shown. Callers have to look at both.
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_TRUE(controller->relayFilePassConfirmationVisible());
    EXPECT_EQ(access.pending_file_pass_id(), QStringLiteral("20"));
    EXPECT_EQ(controller->relayPendingFilePassTier(), QStringLiteral("T3"));
    // 4194304 bytes divided by 1048576 gives exactly 4, shown with two decimals.
    EXPECT_EQ(controller->relayPendingFilePassMaxFileSizeText(), QStringLiteral("4.00 MiB"));
    EXPECT_EQ(controller->relayError(), QString());
    // Exactly one signal covers the whole step, although visibility, tier and size text change
    // together.
    EXPECT_EQ(changed.count(), 1);
    // Lets anything already queued run first, so the empty list of sends below shows that none was
    // about to leave.
    QCoreApplication::processEvents();
    EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());

    ASSERT_TRUE(controller->relayConfirmFilePass());
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    // The flag is raised as the pass send is handed over, before the agent answers. It is still
    // set here because the answer is held.
    EXPECT_TRUE(access.force_refresh());
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
    const QJsonObject params = last_send();
    EXPECT_EQ(params.value(QStringLiteral("use_dero_zaru")), QJsonValue(true));
    EXPECT_EQ(params.value(QStringLiteral("dero_zaru_id")), QJsonValue(QStringLiteral("20")));
    EXPECT_FALSE(params.contains(QStringLiteral("transport_mode")));
}

// A shown confirmation is tied to one pass, one workspace and one staging. Each part opens it
// anew, changes one of the three and confirms again.
TEST_F(SendFixture, AStaleConfirmationIsRefusedAndHidden)
{
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QString big = write(QStringLiteral("big.bin"), QByteArray(100, 'b'));
    const WorkspaceFilePass pass { QStringLiteral("20"), QStringLiteral("T1"), 200 };
    // Same tier and same size as the first pass, with only the id different. It would cover the
    // file just as well, so the refusal below shows that a confirmed pass is never silently
    // swapped for an equivalent one.
    const WorkspaceFilePass other { QStringLiteral("21"), QStringLiteral("T1"), 200 };
    // With a cap of 10 and a pass of 200, the 100-byte file always needs the confirmation. An
    // ASSERT that fails in here leaves only the lambda, not the test.
    const auto show = [&] {
        ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(big)));
        ready(access, 10, { pass });
        ASSERT_FALSE(controller->relayConfirmFilePass());
        ASSERT_TRUE(controller->relayFilePassConfirmationVisible());
    };

    // The pass is no longer offered.
    show();
    access.set_relay_limits(plan(10), { other }, true);
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("The selected Dero Zaru is no longer available. Review your available "
                       "Dero Zarues again."));
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());

    // Another workspace became active.
    show();
    // The team has to be among the known rows before it is made active.
    vorlen::desktop::teams::TeamWorkspace team;
    team.workspace_id = QStringLiteral("team-7");
    access.set_team_rows({ team });
    access.set_active_team(QStringLiteral("team-7"), false);
    // The same pass is offered again in the new workspace, so the refusal can only come from the
    // workspace change and not from a missing pass.
    access.set_relay_limits(plan(10), { pass }, true);
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("The staged files or workspace changed. Review the Dero Zaru again before "
                       "sending."));
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    // Back to the personal workspace, so the parts that follow differ from the confirmed state in
    // one respect only.
    access.set_active_team(QString(), false);

    // A restaging hides it, and the next attempt chooses again.
    show();
    // The very same path is staged again. Even so the confirmation is dropped: it belongs to the
    // act of staging, not to the file's name.
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(big)));
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_TRUE(controller->relayFilePassConfirmationVisible());

    // A cancel hides it and sends nothing.
    QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
    controller->relayCancelFilePass();
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    EXPECT_EQ(changed.count(), 1);
    QCoreApplication::processEvents();
    // This covers the whole test: none of the refused, hidden or cancelled confirmations above
    // handed anything to the agent.
    EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());
}

// The rows run in order on one controller and lean on each other's state, such as the staged file
// and the release flag. Check what the following rows inherit before adding, removing or
// reordering one.
TEST_F(SendFixture, RefusalsNameWhatIsMissingAndSendNothing)
{
    server_->script(kBeginSend, Answer::held());
    // Any refresh the controller asks for stays unanswered, so the limits remain those that each
    // row sets by hand.
    server_->script(QStringLiteral("relay.refreshProductContext"), Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QString small = write(QStringLiteral("small.bin"), "12345");
    const QString big = write(QStringLiteral("big.bin"), QByteArray(100, 'b'));
    // Measured against the 100-byte file, 50 is too small and 500 is enough. The last row offers
    // only the small one, so there is nothing to confirm and the refusal says a pass is required.
    const WorkspaceFilePass tiny { QStringLiteral("4"), QStringLiteral("T1"), 50 };
    const WorkspaceFilePass enough { QStringLiteral("5"), QStringLiteral("T1"), 500 };
    const struct
    {
        const char *name;
        std::function<void()> arrange;
        QString error;
    } cases[] = {
        { "nothing staged", [&] { controller->relayClearStagedFile(); ready(access, 1000); },
            QStringLiteral("Select files before beginning the transfer.") },
        { "signed out", [&] { access.set_signed_in(false); },
            QStringLiteral("Sign in before beginning a transfer.") },
        { "limits not loaded",
            [&] {
                // Signs in again after the row before it. Otherwise the sign-in refusal would come
                // first and hide the one about the limits.
                access.set_signed_in(true);
                access.set_relay_limits_state(false, QStringLiteral("x"));
            },
            QStringLiteral("Loading workspace limits and Dero Zarues.") },
        { "file changed",
            [&] {
                // Grows the file from 5 to 6 bytes after it was staged. The QFile closes when the
                // lambda ends, so the new size is on disk before the confirmation looks at it.
                QFile f(small);
                ASSERT_TRUE(f.open(QIODevice::Append));
                f.write("6");
            },
            QStringLiteral("A selected file changed or is missing. Select the files again before "
                           "beginning the transfer.") },
        { "release pending",
            [&] {
                // Replaces the small file, which no longer matches its staging. The big one stays
                // staged for the remaining rows, all of which need a selection beyond the cap of
                // 10.
                ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(big)));
                ready(access, 10, { enough });
                access.set_file_pass_release_pending(true);
            },
            QStringLiteral("Releasing Dero Zaru. Try again in a moment.") },
        { "pass details unreadable",
            [&] {
                // Lifts the flag of the previous row, whose refusal would otherwise appear again
                // here. An adequate pass is listed, so only the unreadable details stand in the
                // way.
                access.set_file_pass_release_pending(false);
                ready(access, 10, { enough }, false);
            },
            QStringLiteral("This desktop app version cannot read the Dero Zaru details from the "
                           "server. Update VorlenFile, then retry.") },
        { "no adequate pass", [&] { ready(access, 10, { tiny }); },
            QStringLiteral("A Dero Zaru is required for this transfer.") },
    };
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(small)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two rows named here set up sign-in and limits themselves. The others start from a
        // signed-in controller with a cap of 1000 and then spoil or override one part of it.
        if (std::string_view(c.name) != "nothing staged"
            && std::string_view(c.name) != "limits not loaded")
            ready(access, 1000);
        c.arrange();
        // Taken after the row's own setup, so the comparison below shows only what the refusal
        // did. In the first row it is false before and after.
        const bool staged = controller->relayHasStagedFile();
        EXPECT_FALSE(controller->relayConfirmFilePass());
        EXPECT_EQ(controller->relayError(), c.error);
        EXPECT_EQ(controller->relayHasStagedFile(), staged);
        EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
        if (std::string_view(c.name) == "nothing staged") {
            // The first row emptied the selection; the rows after it need a staged file to get
            // past that check.
            ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(small)));
        }
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());
}

TEST_F(SendFixture, AnAgentThatCannotBeReachedOrRefusesKeepsTheStaging)
{
    // No agent link: the request is never handed over.
    {
        // A default startup result gives a controller without a link to the agent. The block
        // destroys it before the second controller is made.
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        ASSERT_TRUE(controller->relayStageFile(
            QUrl::fromLocalFile(write(QStringLiteral("a.txt"), "abc"))));
        ready(access, 1000);
        // Here the failure is known at once, so the call returns false and the admission never
        // starts. In the second half the call returns true and the failure arrives later with the
        // answer.
        EXPECT_FALSE(controller->relayConfirmFilePass());
        EXPECT_EQ(controller->relayError(), QStringLiteral("Could not contact VorlenFile Agent."));
        EXPECT_TRUE(controller->relayHasStagedFile());
        EXPECT_FALSE(controller->relayBeginSendAdmissionBusy());
    }
    // The agent answers with a failure: its text is shown and the staging stays.
    server_->script(kBeginSend, Answer::failure(QStringLiteral("failed"), QStringLiteral("Quota reached")));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(write(QStringLiteral("b.txt"), "abc"))));
    ready(access, 1000);
    // True means the request was handed over, not that the agent accepted it. The outcome shows
    // only once the admission ends.
    ASSERT_TRUE(controller->relayConfirmFilePass());
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
    ASSERT_TRUE(wait_until([&] { return !controller->relayBeginSendAdmissionBusy(); }));
    EXPECT_EQ(controller->relayError(), QStringLiteral("Quota reached"));
    EXPECT_TRUE(controller->relayHasStagedFile());
}

// Begin Transfer does not send straight away. It asks for fresh limits, remembers the press and
// sends when they arrive, and the test stops at each of these stages.
TEST_F(SendFixture, BeginTransferReloadsTheLimitsThenSends)
{
    server_->script(kBeginSend, Answer::held());
    server_->script(QStringLiteral("relay.refreshProductContext"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(write(QStringLiteral("a.txt"), "abc"))));
    ready(access, 1000);

    ASSERT_TRUE(controller->relayBeginTransfer());
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
    EXPECT_TRUE(access.begin_after_limits());
    ASSERT_TRUE(wait_until(
        [&] { return server_->requests_for(QStringLiteral("relay.refreshProductContext")).size() == 1; }));
    // The reload is forced although limits are already loaded, and it names the workspace it is
    // meant for.
    EXPECT_EQ(server_->requests_for(QStringLiteral("relay.refreshProductContext")).first().params,
        (QJsonObject { { QStringLiteral("expected_workspace_id"), QStringLiteral("private") },
            { QStringLiteral("force"), true } }));
    // The staging cannot change while the limits load.
    EXPECT_FALSE(controller->relayBeginTransfer());
    controller->relayClearStagedFile();
    EXPECT_TRUE(controller->relayHasStagedFile());
    // The scripted answer says only that the refresh was accepted and carries no limits. The
    // request is therefore finished while the send still has to wait.
    ASSERT_TRUE(wait_until([&] { return !access.context_request_pending(); }));
    EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());

    // The limits arrive: the send follows on the next turn of the event loop.
    access.product_context(limits_for(access, QStringLiteral("private")));
    ASSERT_TRUE(controller->relayProductContextReady());
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
    EXPECT_EQ(last_send().value(QStringLiteral("use_client_encryption")), QJsonValue(true));
    // Busy covers both waits without a gap: first for the limits, now for the agent's held answer
    // to the send. The remembered press, by contrast, is used up as soon as the send goes out.
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
    EXPECT_FALSE(access.begin_after_limits());
}

// Regression: a refresh already on its way when Begin Transfer is pressed, whose limits the
// agent's snapshot delivered first, lost the press with "Could not load workspace limits".
TEST_F(SendFixture, BeginTransferWaitsForARefreshAlreadyUnderWay)
{
    const QString refresh = QStringLiteral("relay.refreshProductContext");
    server_->script(kBeginSend, Answer::held());
    server_->script(refresh, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(write(QStringLiteral("a.txt"), "abc"))));
    access.set_signed_in(true);
    controller->relayRetryProductContext();
    // The refresh must have reached the agent and be held there before the limits are delivered,
    // or the two would not overlap.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    const QJsonObject context = limits_for(access, QStringLiteral("private"));
    // The snapshot's limits arrive before the refresh answers.
    access.product_context(context);
    ASSERT_TRUE(controller->relayProductContextReady());
    ASSERT_FALSE(controller->relayContextLoading());
    // This is the state the test is about: the limits are ready and nothing shows as loading, yet
    // a refresh request is still open.
    ASSERT_TRUE(access.context_request_pending());

    EXPECT_TRUE(controller->relayBeginTransfer());
    EXPECT_EQ(controller->relayError(), QString());
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
    EXPECT_TRUE(access.begin_after_limits());

    // Its answer asks once more, forced; that answer lets the send go.
    const QJsonObject answer { { QStringLiteral("ok"), true },
        { QStringLiteral("relay"), QJsonObject { { QStringLiteral("product_context"), context } } } };
    // The first round answers the refresh that was under way, the second the one asked for on
    // behalf of the press. Both carry the same limits, but only the second may release the send.
    for (int asked = 1; asked <= 2; ++asked) {
        ASSERT_TRUE(wait_until([&] {
            // The request count alone is not enough: one request must also be held, so that the
            // completion below answers this round's refresh.
            return server_->requests_for(refresh).size() == asked && server_->held_ids().size() == 1;
        })) << asked;
        EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());
        ASSERT_TRUE(server_->complete(server_->held_ids().first(), Answer::success(answer)));
    }
    EXPECT_EQ(server_->requests_for(refresh).last().params.value(QStringLiteral("force")),
        QJsonValue(true));
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
    EXPECT_FALSE(access.begin_after_limits());
}

TEST_F(SendFixture, BeginTransferSignedOutOrWithTheAgentDown)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(write(QStringLiteral("a.txt"), "abc"))));
    // Signed out, the confirmation's checks report what is missing.
    EXPECT_FALSE(controller->relayBeginTransfer());
    // Without a sign-in, no refresh is attempted and the press is not kept waiting.
    EXPECT_EQ(controller->relayError(), QStringLiteral("Sign in before beginning a transfer."));
    // The agent is down: the retry is armed, so the send waits for it.
    access.set_signed_in(true);
    // True although nothing can be sent yet: the press is accepted and waits. The user sees the
    // limits loading and no error text.
    EXPECT_TRUE(controller->relayBeginTransfer());
    EXPECT_TRUE(controller->relayContextLoading());
    EXPECT_EQ(controller->relayError(), QString());
}

// Using a pass makes the loaded limits out of date, so its acceptance must be followed by a forced
// reload, and by one only.
TEST_F(SendFixture, AnAcceptedPassSendForcesOneLimitsRefresh)
{
    server_->script(kBeginSend, Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    server_->script(QStringLiteral("relay.refreshProductContext"), Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->relayStageFile(
        QUrl::fromLocalFile(write(QStringLiteral("big.bin"), QByteArray(100, 'b')))));
    ready(access, 10, { { QStringLiteral("20"), QStringLiteral("T1"), 200 } });
    // The first call only shows the confirmation, since 100 bytes exceed the cap of 10; the second
    // sends with the 200-byte pass.
    ASSERT_FALSE(controller->relayConfirmFilePass());
    ASSERT_TRUE(controller->relayConfirmFilePass());
    const QString refresh = QStringLiteral("relay.refreshProductContext");
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(refresh).size() == 1; }));
    EXPECT_EQ(server_->requests_for(refresh).first().params.value(QStringLiteral("force")),
        QJsonValue(true));
    // No wait is needed here: the refresh follows the accepted answer, which has cleared the
    // staging by then.
    EXPECT_FALSE(controller->relayHasStagedFile());
    QCoreApplication::processEvents();
    EXPECT_EQ(server_->requests_for(refresh).size(), 1);
}

// The real agent answers with its whole snapshot, whose teams section is applied before the
// rest: the forced refresh may leave from there, and must not leave again afterwards.
TEST_F(SendFixture, AForcedRefreshSentByTheAnswersOwnSnapshotIsNotSentAgain)
{
    // The teams section reports that loading is over but lists no workspaces. It is enough to make
    // the controller process teams while it is still handling the answer.
    const QJsonObject snapshot { { QStringLiteral("ready"), true },
        { QStringLiteral("teams"), QJsonObject { { QStringLiteral("loading"), false } } } };
    const QJsonObject ok { { QStringLiteral("ok"), true }, { QStringLiteral("snapshot"), snapshot } };
    server_->script(kBeginSend, Answer::success(ok));
    // The refresh is answered with the same snapshot, so its own answer offers a second occasion
    // for a repeated refresh.
    server_->script(QStringLiteral("relay.refreshProductContext"), Answer::success(ok));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->relayStageFile(
        QUrl::fromLocalFile(write(QStringLiteral("big.bin"), QByteArray(100, 'b')))));
    ready(access, 10, { { QStringLiteral("20"), QStringLiteral("T1"), 200 } });
    ASSERT_FALSE(controller->relayConfirmFilePass());
    ASSERT_TRUE(controller->relayConfirmFilePass());
    const QString refresh = QStringLiteral("relay.refreshProductContext");
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(refresh).size() == 1; }));
    EXPECT_EQ(server_->requests_for(refresh).first().params.value(QStringLiteral("force")),
        QJsonValue(true));
    // Waits until the refresh's answer has been handled as well; counting earlier would miss a
    // repeat set off by that answer.
    ASSERT_TRUE(wait_until([&] { return !access.context_request_pending(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(server_->requests_for(refresh).size(), 1);
}

// Regression: a send begun right after sign-in, before the first teams answer settled the
// workspace, was dropped without a word when that answer arrived.
TEST_F(SendFixture, ASendBegunBeforeTheWorkspaceIsKnownIsRefusedAloudNotLost)
{
    const QString refresh = QStringLiteral("relay.refreshProductContext");
    server_->script(kBeginSend, Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    server_->script(refresh, Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const auto row = [](const char *id, bool isPrivate) {
        return QJsonObject { { QStringLiteral("workspace_id"), QString::fromLatin1(id) },
            { QStringLiteral("name"), QString::fromLatin1(id) },
            { QStringLiteral("private_workspace"), isPrivate },
            { QStringLiteral("access_ready"), true } };
    };
    // Two orders of events are crossed with two workspaces. The personal workspace is
    // "private_workspace" in the teams list but "private" in relay requests, while a team keeps
    // its id in both, hence the separate columns.
    const struct
    {
        const char *name;
        bool teamsFirst;
        const char *selected;
        const char *relayWorkspace;
    } cases[] = {
        { "send, then the personal workspace", false, "private_workspace", "private" },
        { "send, then a team workspace", false, "t1", "t1" },
        { "the personal workspace, then send", true, "private_workspace", "private" },
        { "a team workspace, then send", true, "t1", "t1" },
    };
    // Shared by all rows and raised before each event. With a repeated number, the wait for the
    // controller's last sequence would already be satisfied before the new event arrived.
    qint64 sequence = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Signed out and in again: no workspace is known until the teams answer.
        access.set_signed_in_through_setter(false);
        // Each row depends on this: a workspace left over from the previous one would make the
        // teams answer no change at all, and the case would prove nothing.
        ASSERT_TRUE(access.applied_workspace_key().isEmpty());
        access.set_signed_in(true);
        server_->forget_requests();
        ASSERT_TRUE(controller->relayStageFile(
            QUrl::fromLocalFile(write(QStringLiteral("a.txt"), "abc"))));
        const auto teamsAnswer = [&] {
            ++sequence;
            server_->publish(QStringLiteral("agent.snapshotChanged"), sequence,
                QJsonObject { { QStringLiteral("ready"), true },
                    { QStringLiteral("teams"),
                        QJsonObject { { QStringLiteral("loading"), false },
                            { QStringLiteral("workspaces"),
                                QJsonArray { row("private_workspace", true), row("t1", false) } },
                            { QStringLiteral("selected_workspace_id"),
                                QString::fromLatin1(c.selected) } } } });
            return wait_until([&] { return controller->agentLastSequence() == sequence; });
        };
        // Presses Begin Transfer and waits until the refresh is sent and answered. That answer
        // brings no limits, so the press is still waiting on return. EXPECT is used because ASSERT
        // cannot appear in a lambda that returns a value.
        const auto begin = [&] {
            EXPECT_TRUE(controller->relayBeginTransfer());
            EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
            return wait_until([&] {
                return !server_->requests_for(refresh).isEmpty() && !access.context_request_pending();
            });
        };
        if (c.teamsFirst) {
            ASSERT_TRUE(teamsAnswer());
            // The arrival of the workspace may start a refresh of its own, so it is left to finish
            // before the press.
            ASSERT_TRUE(wait_until([&] { return !access.context_request_pending(); }));
            ASSERT_TRUE(begin());
        } else {
            ASSERT_TRUE(begin());
            ASSERT_TRUE(teamsAnswer());
            // Refused where the user looks, the selection kept for a second try.
            EXPECT_EQ(controller->relayError(),
                QStringLiteral("The workspace changed before the transfer began. Begin the "
                               "transfer again to send it from this workspace."));
            EXPECT_FALSE(access.begin_after_limits());
            EXPECT_FALSE(controller->relayBeginSendAdmissionBusy());
            EXPECT_TRUE(controller->relayHasStagedFile());
            ASSERT_TRUE(wait_until([&] { return !access.context_request_pending(); }));
        }
        // Built only now, after the teams answer, so that its context key matches the workspace
        // just applied.
        access.product_context(limits_for(access, QString::fromLatin1(c.relayWorkspace)));
        ASSERT_TRUE(controller->relayProductContextReady()) << access.relay_context_error().toStdString();
        if (c.teamsFirst) {
            ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
            EXPECT_EQ(last_send().value(QStringLiteral("workspace_id")).toString(),
                QString::fromLatin1(c.relayWorkspace));
            EXPECT_EQ(controller->relayError(), QString());
        } else {
            // The late limits start nothing; the press that follows does.
            QCoreApplication::processEvents();
            // A waiting send leaves on a later turn of the event loop, so the events are run twice
            // to give a press that was wrongly kept the chance to show itself.
            QCoreApplication::processEvents();
            EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());
            ASSERT_TRUE(begin());
            // The second press waits for limits like any other; those delivered before it do not
            // count.
            access.product_context(limits_for(access, QString::fromLatin1(c.relayWorkspace)));
            ASSERT_TRUE(wait_until([&] { return server_->requests_for(kBeginSend).size() == 1; }));
            EXPECT_EQ(last_send().value(QStringLiteral("workspace_id")).toString(),
                QString::fromLatin1(c.relayWorkspace));
        }
        // The accepted send must have emptied the staging before the next row signs out and stages
        // its file again.
        ASSERT_TRUE(wait_until([&] { return !controller->relayHasStagedFile(); }));
    }
}

} // namespace desktop_app_controller_send_test
