// Receive preparation: what a pasted link leads to, the metadata lookup and its late answers,
// and the begin requests for a file and for a bundle.

#include "desktop_app_controller_fixture.h"

#include <QDir>

using Answer = ScriptedAgentServer::Answer;
using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

namespace {

// The j and k values have to stay well-formed: PastedLinkKinds refuses a bundle link whose j is
// just "x", while this one must be accepted and handed back unchanged. The tests compare the whole
// string with signal arguments and request params, so it carries no surrounding blanks.
const QString kBundle = QStringLiteral(
    "https://share.example.test/dl#bundle=v1&j=MjM0NTY3ODk6Ozw9Pj9AQQ&k="
    "CgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCk");
// A live link in its trimmed form. MetadataAnswersOfferASaveLocation pastes it with a leading
// space and expects exactly this text back, both in the signal and in the request.
const QString kLive = QStringLiteral("https://share.example.test/dl#dp="
                                     "d3NzOi8vcmVsYXkuZXhhbXBsZS50ZXN0Ojg0NDMvd3MvYWJjP3Rva2VuPWNoYW4tMSZ4PTI");

// The count is cumulative over the life of the server, so a test that sends the same method
// several times must expect the running total. It does not wait: wrap it in wait_until when a
// request is still on its way.
int sent(const ScriptedAgentServer &server, const char *method)
{
    return static_cast<int>(server.requests_for(QString::fromLatin1(method)).size());
}

} // namespace

// Refusals come back from relayPrepareDownload itself: the return value and the error text are
// read right after the call, without running the event loop. Only an accepted link leads to a
// signal or an agent request.
TEST_F(ControllerFixture, PastedLinkKinds)
{
    auto controller = make_ready();
    // The spy is connected before the first link is pasted, so its count covers all the cases. A
    // count of one at the end therefore also proves that the broken bundle link did not ask for a
    // folder.
    QSignalSpy folder(controller.get(), &DesktopAppController::relayBundleDownloadDirectoryRequested);
    const struct
    {
        const char *name;
        QString link;
        bool result;
        QString error;
    } cases[] = {
        { "blank", QStringLiteral("  "), false, QStringLiteral("Paste a Live or Cloud download link first.") },
        { "broken single", QStringLiteral("https://share.example.test/s#single=zz"), false,
            QStringLiteral("This download link is incomplete or invalid.") },
        { "broken bundle", QStringLiteral("https://share.example.test/dl#bundle=v1&j=x"), false,
            QStringLiteral("This transfer link is incomplete or invalid.") },
        { "bundle", kBundle, true, QString() },
    };
    // One controller runs through all the cases, so their order matters. The good bundle link
    // comes last: its empty expected error proves that an accepted link wipes the text left by the
    // broken one before it.
    for (const auto &c : cases) {
        EXPECT_EQ(controller->relayPrepareDownload(c.link), c.result) << c.name;
        EXPECT_EQ(controller->relayReceiveError(), c.error) << c.name;
    }
    ASSERT_EQ(folder.count(), 1);
    EXPECT_EQ(folder.at(0).at(0).toString(), kBundle);
    // The bundle case left the error line empty, so any text found now comes from this refusal.
    // The wording itself is left open here.
    EXPECT_FALSE(controller->relayPrepareDownload(QStringLiteral("not a link")));
    EXPECT_FALSE(controller->relayReceiveError().isEmpty());
    // Nothing of this reached the agent; a Cloud link is looked up with no password first.
    QCoreApplication::processEvents();
    EXPECT_EQ(sent(*server_, "relay.fetchDownloadMetadata"), 0);
    const QString cloud = QStringLiteral("https://share.example.test/c#cloud=v2&t=x");
    EXPECT_TRUE(controller->relayPrepareDownload(cloud));
    ASSERT_TRUE(wait_until([&] { return sent(*server_, "relay.fetchDownloadMetadata") == 1; }));
    // The comparison is on the whole object, so an additional key would fail it as well. The
    // password key must be present and empty on the first lookup, not absent.
    EXPECT_EQ(server_->requests_for(QStringLiteral("relay.fetchDownloadMetadata")).last().params,
        (QJsonObject { { QStringLiteral("download_link"), cloud },
            { QStringLiteral("password"), QString() } }));
}

TEST_F(ControllerFixture, MetadataAnswersOfferASaveLocation)
{
    // The answer has to be in place before the lookup is sent. Its file_name is empty on purpose,
    // which makes the controller fall back to the default name checked in the signal's fourth
    // argument.
    server_->script(QStringLiteral("relay.fetchDownloadMetadata"),
        Answer::success({ { QStringLiteral("download_metadata"),
            QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("file_name"), QString() } } } }));
    auto controller = make_ready();
    QSignalSpy save(controller.get(), &DesktopAppController::relayDownloadSaveRequested);
    ASSERT_TRUE(controller->relayPrepareDownload(QStringLiteral(" ") + kLive));
    // Nothing has run the event loop since the call, so the answer cannot have been handled yet
    // and the busy flag must still be up.
    EXPECT_TRUE(controller->relayDownloadMetadataBusy());
    // QSignalSpy::wait runs the event loop and returns as soon as the signal arrives; the 10000 ms
    // are just the limit for a failing run.
    ASSERT_TRUE(save.wait(10000));
    EXPECT_EQ(save.at(0).at(0).toString(), kLive);
    EXPECT_EQ(save.at(0).at(3).toString(), QStringLiteral("vorlenfile-download"));
    EXPECT_FALSE(controller->relayDownloadMetadataBusy());
    ASSERT_EQ(sent(*server_, "relay.fetchDownloadMetadata"), 1);
    EXPECT_EQ(server_->requests_for(QStringLiteral("relay.fetchDownloadMetadata")).at(0).params,
        (QJsonObject { { QStringLiteral("download_link"), kLive },
            { QStringLiteral("password"), QString() } }));

    // A failure on the link resets the preparation with the agent's text.
    server_->script(QStringLiteral("relay.fetchDownloadMetadata"),
        Answer::success({ { QStringLiteral("download_metadata"),
            QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("error"), QStringLiteral(" Gone ") } } } }));
    // A new lookup is accepted because the previous one has finished; ResetAbandonsALookup shows
    // that a pending one would make this call return false. No save signal follows a failed
    // lookup, so the test waits for the busy flag to drop instead.
    ASSERT_TRUE(controller->relayPrepareDownload(kLive));
    ASSERT_TRUE(wait_until([&] { return !controller->relayDownloadMetadataBusy(); }));
    // The agent sent " Gone " with blanks on both sides, and the window shows it trimmed.
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("Gone"));
}

TEST_F(ControllerFixture, ResetAbandonsALookup)
{
    // A held answer leaves the request recorded but unanswered until complete() is called with its
    // id. That lets the test place the reset between the request and its answer.
    server_->script(QStringLiteral("relay.fetchDownloadMetadata"), Answer::held());
    auto controller = make_ready();
    QSignalSpy save(controller.get(), &DesktopAppController::relayDownloadSaveRequested);
    ASSERT_TRUE(controller->relayPrepareDownload(kLive));
    EXPECT_FALSE(controller->relayPrepareDownload(kLive)); // a lookup is pending
    // The request must have reached the server before the reset, since its id is read from the
    // recorded request and is needed to answer it late.
    ASSERT_TRUE(wait_until([&] { return sent(*server_, "relay.fetchDownloadMetadata") == 1; }));
    // The reset drops the busy flag at once, without waiting for the answer the agent still owes.
    controller->relayResetDownloadPreparation();
    EXPECT_FALSE(controller->relayDownloadMetadataBusy());
    const QString id = server_->requests_for(QStringLiteral("relay.fetchDownloadMetadata")).at(0).id;
    ASSERT_TRUE(server_->complete(id,
        Answer::success({ { QStringLiteral("download_metadata"),
            QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("file_name"), QStringLiteral("a.bin") } } } })));
    // A later lookup's answer proves the late one has been delivered and dropped.
    server_->script(QStringLiteral("relay.fetchDownloadMetadata"),
        Answer::success({ { QStringLiteral("download_metadata"),
            QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("file_name"), QStringLiteral("b.bin") } } } }));
    ASSERT_TRUE(controller->relayPrepareDownload(kLive));
    ASSERT_TRUE(save.wait(10000));
    // Two different file names tell the answers apart. Had the late answer been accepted, its
    // signal would have come first and row 0 would name a.bin; a single signal naming b.bin shows
    // that the abandoned lookup left no trace.
    ASSERT_EQ(save.count(), 1);
    EXPECT_EQ(save.at(0).at(3).toString(), QStringLiteral("b.bin"));
}

TEST_F(ControllerFixture, BeginRequestsForAFileAndABundle)
{
    // Both begin methods are held so that the busy flags can be read while the agent has not yet
    // answered.
    server_->script(QStringLiteral("relay.beginReceive"), Answer::held());
    server_->script(QStringLiteral("relay.beginBundleReceive"), Answer::held());
    auto controller = make_ready();
    QTemporaryDir target;
    const QString out = QDir(target.path()).filePath(QStringLiteral("a.bin"));
    // The three refusals concern, in turn, the link, the output and the pairing of both: an https
    // URL is not a local place to save to, and a bundle link cannot be saved to a single file.
    const struct
    {
        const char *name;
        QString link;
        QUrl output;
        QString error;
    } refusals[] = {
        { "no link", QString(), QUrl::fromLocalFile(out), QStringLiteral("Paste a Live or Cloud download link first.") },
        { "no output", kLive, QUrl(QStringLiteral("https://example.test/a.bin")),
            QStringLiteral("Choose where to save the download.") },
        { "bundle", kBundle, QUrl::fromLocalFile(out), QStringLiteral("Choose a destination folder for this transfer.") },
    };
    for (const auto &c : refusals) {
        EXPECT_FALSE(controller->relayBeginDownload(c.link, c.output)) << c.name;
        EXPECT_EQ(controller->relayReceiveError(), c.error) << c.name;
    }
    // The folder is the third argument, and it is empty here; the file URL in the second does not
    // stand in for it. The text says "the transfer", whereas relayBeginDownload says "this
    // transfer" for a bundle link, so the two strings must not be merged.
    EXPECT_FALSE(controller->relayBeginBundleDownload(kBundle, QUrl::fromLocalFile(out), QUrl(), QString()));
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("Choose a destination folder for the transfer."));

    // The target is given as a plain path parsed by QUrl, not through fromLocalFile. The request
    // must still carry exactly that path as output_path.
    ASSERT_TRUE(controller->relayBeginDownload(kLive, QUrl(out)));
    EXPECT_TRUE(controller->relayBeginReceiveAdmissionBusy());
    // While the first begin waits for its admission a second one is refused, which is why the
    // server sees a single relay.beginReceive.
    EXPECT_FALSE(controller->relayBeginDownload(kLive, QUrl::fromLocalFile(out)));
    ASSERT_TRUE(wait_until([&] { return sent(*server_, "relay.beginReceive") == 1; }));
    EXPECT_EQ(server_->requests_for(QStringLiteral("relay.beginReceive")).at(0).params,
        (QJsonObject { { QStringLiteral("download_link"), kLive },
            { QStringLiteral("output_path"), out }, { QStringLiteral("resumable_requested"), true } }));
    // Answering the held request ends the admission. The test waits for the flag to drop so that
    // the bundle begin below starts from an idle controller.
    ASSERT_TRUE(server_->complete(server_->requests_for(QStringLiteral("relay.beginReceive")).at(0).id,
        Answer::success({ { QStringLiteral("ok"), true } })));
    ASSERT_TRUE(wait_until([&] { return !controller->relayBeginReceiveAdmissionBusy(); }));

    ASSERT_TRUE(controller->relayBeginBundleDownload(kBundle, QUrl(), QUrl::fromLocalFile(target.path()), QString()));
    // A bundle begin shows up in the metadata busy flag, unlike the file begin above, which raises
    // the admission flag.
    EXPECT_TRUE(controller->relayDownloadMetadataBusy());
    ASSERT_TRUE(wait_until([&] { return sent(*server_, "relay.beginBundleReceive") == 1; }));
    // The empty password passed to the call is left out of the request altogether: the exact
    // comparison allows just these two keys.
    EXPECT_EQ(server_->requests_for(QStringLiteral("relay.beginBundleReceive")).at(0).params,
        (QJsonObject { { QStringLiteral("download_link"), kBundle },
            { QStringLiteral("destination_directory"), target.path() } }));
}

// A protected Cloud link: the password dialog, a refused password said so, then the folder, and
// the receive admitted with the password that the look-up accepted.
TEST_F(ControllerFixture, ACloudLinkAsksForItsPasswordThenItsFolder)
{
    const QString link = QStringLiteral("https://share.example.test/c#cloud=v2&t=abc");
    // This one scripted answer serves two lookups, the first without a password and the second
    // with the wrong one. The controller must tell them apart by whether a password had been
    // submitted.
    const Answer locked = Answer::success({ { QStringLiteral("download_metadata"),
        QJsonObject { { QStringLiteral("ok"), false },
            { QStringLiteral("error_code"), QStringLiteral("cloud_transfer_password_required") },
            { QStringLiteral("password_required"), true } } } });
    server_->script(QStringLiteral("relay.fetchDownloadMetadata"), locked);
    server_->script(QStringLiteral("relay.beginReceive"), Answer::held());
    auto controller = make_ready();
    QSignalSpy folder(controller.get(), &DesktopAppController::relayBundleDownloadDirectoryRequested);
    QTemporaryDir target;

    ASSERT_TRUE(controller->relayPrepareDownload(link));
    ASSERT_TRUE(wait_until([&] { return controller->relayDownloadPasswordRequested(); }));
    // No password has been tried yet, so the dialog opens without an error. The same answer after
    // a submitted password yields the "not accepted" text below.
    EXPECT_TRUE(controller->relayDownloadPasswordError().isEmpty());
    // An empty password is refused on this side and sends nothing. The total of three lookups
    // further down, for the paste, "wrong" and " right ", confirms it.
    EXPECT_FALSE(controller->relaySubmitDownloadPassword(QString()));

    ASSERT_TRUE(controller->relaySubmitDownloadPassword(QStringLiteral("wrong")));
    ASSERT_TRUE(wait_until([&] { return !controller->relayDownloadMetadataBusy(); }));
    EXPECT_TRUE(controller->relayDownloadPasswordRequested());
    EXPECT_EQ(controller->relayDownloadPasswordError(), QStringLiteral("Password was not accepted. Try again."));

    // The new script must be set before the next password goes out. requires_directory turns the
    // accepted lookup into a folder request instead of a save location.
    server_->script(QStringLiteral("relay.fetchDownloadMetadata"),
        Answer::success({ { QStringLiteral("download_metadata"),
            QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("requires_directory"), true } } } }));
    ASSERT_TRUE(controller->relaySubmitDownloadPassword(QStringLiteral(" right ")));
    ASSERT_TRUE(folder.wait(10000));
    EXPECT_EQ(folder.at(0).at(0).toString(), link);
    EXPECT_FALSE(controller->relayDownloadPasswordRequested());
    const auto lookups = server_->requests_for(QStringLiteral("relay.fetchDownloadMetadata"));
    ASSERT_EQ(lookups.size(), 3);
    // The blanks belong to the password and must survive, although links and agent error texts are
    // trimmed.
    EXPECT_EQ(lookups.at(2).params.value(QStringLiteral("password")), QJsonValue(QStringLiteral(" right ")));

    // A missing folder is refused; a chosen one admits the receive with that password.
    EXPECT_FALSE(controller->relayBeginBundleDownload(link, QUrl::fromLocalFile(target.filePath(QStringLiteral("none")))));
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("Choose a destination folder for the transfer."));
    // This call carries no password; the controller has to add the one from the accepted lookup.
    // The refused attempt with the missing folder just before must not have discarded it.
    ASSERT_TRUE(controller->relayBeginBundleDownload(link, QUrl::fromLocalFile(target.path())));
    EXPECT_TRUE(controller->relayBeginReceiveAdmissionBusy());
    ASSERT_TRUE(wait_until([&] { return sent(*server_, "relay.beginReceive") == 1; }));
    // The chosen folder travels as output_path. Unlike the live begin request, this one has a
    // password and no resumable_requested key.
    EXPECT_EQ(server_->requests_for(QStringLiteral("relay.beginReceive")).at(0).params,
        (QJsonObject { { QStringLiteral("download_link"), link },
            { QStringLiteral("output_path"), target.path() },
            { QStringLiteral("password"), QStringLiteral(" right ") } }));
    // A Cloud link is begun through relayBeginBundleDownload, yet it must go out as
    // relay.beginReceive; the bundle method is for bundle links.
    EXPECT_EQ(sent(*server_, "relay.beginBundleReceive"), 0);
}

TEST_F(ControllerFixture, LimitsRefreshSendsOneRequestAtATime)
{
    // Holding the answer keeps the first refresh in flight, so the second call really meets a
    // pending one.
    server_->script(QStringLiteral("relay.refreshProductContext"), Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    controller->relayRetryProductContext();
    controller->relayRetryProductContext();
    EXPECT_TRUE(controller->relayContextLoading());
    EXPECT_FALSE(controller->relayProductContextReady());
    // Requests arrive in order: once a later one is in, any second refresh would be too.
    ASSERT_TRUE(controller->transferQueueClearCompleted());
    ASSERT_TRUE(wait_until([&] { return sent(*server_, "transferQueue.clearCompleted") == 1; }));
    const auto requests = server_->requests_for(QStringLiteral("relay.refreshProductContext"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.at(0).params,
        (QJsonObject { { QStringLiteral("expected_workspace_id"), QStringLiteral("private") },
            { QStringLiteral("force"), true } }));
}

TEST_F(ControllerFixture, LimitsWithoutTheAgentArmTheRetry)
{
    // A default startup result gives a controller without an agent connection, so the refresh
    // fails at once instead of waiting for an answer.
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    controller->relayRetryProductContext();
    EXPECT_EQ(controller->relayContextError(), QStringLiteral("VorlenFile Agent is not available."));
    EXPECT_TRUE(controller->relayContextLoading()); // the 5000 ms retry is armed
    EXPECT_FALSE(controller->relayProductContextReady());
    // Signed out, nothing is retried.
    access.set_signed_in(false);
    // Calling retry while signed out does more than refuse: it clears both the armed loading state
    // and the earlier error text.
    controller->relayRetryProductContext();
    EXPECT_FALSE(controller->relayContextLoading());
    EXPECT_EQ(controller->relayContextError(), QString());
}

TEST_F(ControllerFixture, RefreshAfterAPurchase)
{
    UrlRecorder urls;
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // Nothing was purchased: nothing refreshes.
    controller->relayRefreshFilePassesAfterPurchase();
    EXPECT_FALSE(access.relay_purchase_refresh());
    // Opening the purchase sets the pending flag, which the refresh needs: the same refresh call
    // just before it did nothing.
    controller->relayOpenFilePassPurchase();
    EXPECT_TRUE(controller->relayFilePassPurchasePending());

    // Signed out the refresh cannot start, and says so.
    controller->relayRefreshFilePassesAfterPurchase();
    EXPECT_FALSE(access.relay_purchase_refresh());
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("Could not refresh Dero Zaru availability. Try again."));

    // Signed in without the agent, the automatic retry keeps the refresh open and quiet.
    access.set_relay_errors({}, {});
    access.set_signed_in(true);
    controller->relayRefreshFilePassesAfterPurchase();
    EXPECT_TRUE(access.relay_purchase_refresh());
    // The error lines were emptied just before this step, so an empty text here means the refresh
    // added none, although the agent is absent.
    EXPECT_EQ(controller->relayError(), QString());
    EXPECT_TRUE(controller->relayContextLoading());
}

// The agent repeats its own relay texts in every snapshot it publishes; the window's own
// refusals stay until the agent has something new to say, and its receive text is taken only
// while no link is being prepared on this side.
TEST_F(ControllerFixture, TheAgentsRepeatedRelayTextsLeaveTheWindowsOwnInPlace)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The counter is raised before each use, so the snapshots are numbered 101, 102 and so on, and
    // none looks older than the one before.
    qint64 sequence = 100;
    const auto publish = [&](const QString &error, const QString &receive) {
        access.snapshot({ { QStringLiteral("ready"), true },
                            { QStringLiteral("relay"),
                                QJsonObject { { QStringLiteral("error"), error },
                                    { QStringLiteral("receive_error"), receive } } } },
            ++sequence);
    };
    const QString cloud = QStringLiteral("This download link is incomplete or invalid.");
    const QString notReady = QStringLiteral("The download link is not ready yet.");
    // This first snapshot fixes what the agent last said as two empty texts. Later empty texts
    // then count as repeats and not as news.
    publish(QString(), QString());

    // The two refusals fill different lines: the link goes to relayReceiveError and the copy to
    // relayError, so both lines hold a text of the window's own.
    EXPECT_FALSE(controller->relayPrepareDownload(QStringLiteral("https://share.example.test/s#single=zz")));
    EXPECT_FALSE(controller->relayCopyShareUrl(QStringLiteral("unknown")));
    publish(QString(), QString());
    EXPECT_EQ(controller->relayError(), notReady);
    EXPECT_EQ(controller->relayReceiveError(), cloud);

    // A new agent text replaces the send line, and so does its clearing; the receive line is
    // still this side's while a link is prepared.
    publish(QStringLiteral("Relay down"), QStringLiteral("Lookup failed"));
    EXPECT_EQ(controller->relayError(), QStringLiteral("Relay down"));
    EXPECT_EQ(controller->relayReceiveError(), cloud);
    // The receive text repeats while the send text goes empty. Going from "Relay down" to empty is
    // a change, so the send line is cleared; had it been empty before, the window's text would
    // have stayed.
    publish(QString(), QStringLiteral("Lookup failed"));
    EXPECT_TRUE(controller->relayError().isEmpty());
    EXPECT_EQ(controller->relayReceiveError(), cloud);

    // Once a begin request went out, the agent's receive text shows again.
    ASSERT_TRUE(controller->relayBeginDownload(kLive, QUrl::fromLocalFile(dir_.filePath(QStringLiteral("x.bin")))));
    publish(QString(), QStringLiteral("Lookup failed"));
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("Lookup failed"));
    // A reset hands the line back to this side.
    controller->relayResetDownloadPreparation();
    // The agent repeats the text that was showing a moment ago. After the reset it must not
    // return, so the line stays empty.
    publish(QString(), QStringLiteral("Lookup failed"));
    EXPECT_TRUE(controller->relayReceiveError().isEmpty());
}
