// What the agent's answers change, feature by feature.

#include "desktop_app_controller_fixture.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>

namespace desktop_app_controller_effects_test {

using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;

// Builds a list answer with its transfers under "data". The cursor is a QJsonValue so that a test
// can leave it out, set it to null, or give it a wrong type such as a number.
QJsonObject cloud_page(const QJsonArray &transfers, const QJsonValue &cursor)
{
    QJsonObject data { { QStringLiteral("transfers"), transfers } };
    // Undefined means no cursor member at all, which is a different input from a cursor that is
    // present and null.
    if (!cursor.isUndefined())
        data.insert(QStringLiteral("cursor"), cursor);
    return QJsonObject { { QStringLiteral("data"), data } };
}

// An empty id still writes the member, giving an entry whose id is blank.
QJsonObject cloud_transfer(const QString &id, const QString &name)
{
    return QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("friendly_name"), name } };
}

// All pages go through one controller, so each step starts from the list the step before has left.
TEST_F(ControllerFixture, CloudTransferPagesMergeByIdAndInvalidPagesKeepTheList)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Fetches one page: more=false asks for the first page and more=true for the one after the
    // current cursor. It returns once the request is no longer pending, so the expectations that
    // follow see the handled answer.
    const auto page = [&](const QJsonObject &result, bool more) {
        // Scripted again before each call, since every page needs a different answer from the same
        // method.
        server_->script(QStringLiteral("cloudTransfers.list"), Answer::success(result));
        EXPECT_TRUE(access.cloud_list(more));
        EXPECT_TRUE(wait_until([&] { return !access.cloud_list_pending(); }));
    };

    page(cloud_page({ cloud_transfer(QStringLiteral("a"), QStringLiteral("A")),
             cloud_transfer(QStringLiteral("b"), QStringLiteral("B")) },
             QStringLiteral("next")),
        false);
    EXPECT_EQ(access.cloud_transfer_ids(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    // The cursor "next" is a non-empty string, which is what announces another page.
    EXPECT_TRUE(controller->cloudTransfersHasMore());

    // The next page replaces a repeated id in place and skips entries without one.
    page(cloud_page({ cloud_transfer(QStringLiteral("b"), QStringLiteral("B2")),
             cloud_transfer(QString(), QStringLiteral("none")),
             cloud_transfer(QStringLiteral("c"), QStringLiteral("C")) },
             QJsonValue::Undefined),
        true);
    // The page held b, a blank id and c. The blank one is gone, c is appended, and b is not listed
    // twice.
    EXPECT_EQ(access.cloud_transfer_ids(),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    // Index 1 is where b stood before, now with the newer name: the row was updated without
    // moving.
    EXPECT_EQ(access.cloud_transfer(1).value(QStringLiteral("friendly_name")).toString(),
        QStringLiteral("B2"));
    EXPECT_FALSE(controller->cloudTransfersHasMore());

    // Invalid pages set the error and keep the list.
    for (const QJsonObject &bad : { QJsonObject {},
             cloud_page({ cloud_transfer(QStringLiteral("z"), QStringLiteral("Z")) }, 7) }) {
        // The first bad page is an empty object without "data". The second holds a well-formed
        // transfer "z" but has the number 7 as its cursor, so the page is refused as a whole and
        // "z" must not slip in. Both ask for a first page, which would otherwise have replaced the
        // list.
        page(bad, false);
        EXPECT_EQ(controller->cloudTransfersError(),
            QStringLiteral("Cloud transfer management returned an invalid page."));
        // Still a, b and c from the two good pages.
        EXPECT_EQ(access.cloud_transfer_ids().size(), 3);
    }

    // A fresh first page starts over.
    page(cloud_page({ cloud_transfer(QStringLiteral("d"), QStringLiteral("D")) }, QStringLiteral("")),
        false);
    // Seeing d alone also shows that the empty string is an acceptable cursor; a refused page
    // would have left the three older rows.
    EXPECT_EQ(access.cloud_transfer_ids(), QStringList { QStringLiteral("d") });

    // The service ends its last page with a null cursor: no next page, not a broken one.
    page(cloud_page({ cloud_transfer(QStringLiteral("e"), QStringLiteral("E")) }, QJsonValue::Null),
        false);
    // The list has changed from d to e, which proves that the page with the null cursor was
    // applied and not just tolerated.
    EXPECT_EQ(access.cloud_transfer_ids(), QStringList { QStringLiteral("e") });
    EXPECT_FALSE(controller->cloudTransfersHasMore());
}

// Retention limits from the service are brought into a range the window can offer. All values are
// in seconds: 86400 is a day, 604800 a week and 2592000 thirty days.
TEST_F(ControllerFixture, CloudOptionsBoundTheRetention)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Applies one options answer and returns when its request has ended. The fields are passed as
    // they are, so leaving one out tests its fallback.
    const auto options = [&](const QJsonObject &fields) {
        server_->script(QStringLiteral("cloudTransfers.options"),
            Answer::success(QJsonObject { { QStringLiteral("options"), fields } }));
        EXPECT_TRUE(access.cloud_options());
        EXPECT_TRUE(wait_until([&] { return !access.cloud_options_pending(); }));
    };

    // Three days as the maximum and an hour as the minimum both come out as a week. The default of
    // 9999999 lies far above that maximum and is cut to 604800.
    options({ { QStringLiteral("max_retention_seconds"), 259200 },
        { QStringLiteral("min_retention_seconds"), 3600 },
        { QStringLiteral("default_expiry_seconds"), 9999999 } });
    // Adjusted values still count as verified, because the answer did carry a maximum.
    EXPECT_TRUE(controller->relayCloudOptionsVerified());
    EXPECT_EQ(controller->relayCloudMaximumRetentionSeconds(), 604800);
    EXPECT_EQ(controller->relayCloudMinimumRetentionSeconds(), 604800);
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 604800);

    // Here the values lie inside the range, so one day as the minimum and two days as the default
    // are taken as they stand.
    options({ { QStringLiteral("max_retention_seconds"), 2592000 },
        { QStringLiteral("min_retention_seconds"), 86400 },
        { QStringLiteral("default_expiry_seconds"), 172800 } });
    EXPECT_EQ(controller->relayCloudMinimumRetentionSeconds(), 86400);
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 172800);

    // A retention the user chose stays while it fits; a smaller maximum lowers it and the
    // policy must be agreed to again. Only a subscription keeps files beyond a week.
    controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    // Fourteen days, more than a week, so it depends on the subscription funding set just before.
    controller->setRelayCloudRetentionSeconds(1209600);
    controller->setRelayCloudPolicyAccepted(true);
    options({ { QStringLiteral("max_retention_seconds"), 2592000 } });
    // Fourteen days fit within thirty, so neither the choice nor the agreement to the policy is
    // touched.
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 1209600);
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    // With no maximum in the answer the limit falls back to a week: 1209600 becomes 604800, the
    // agreement is withdrawn with it, and the options no longer count as verified.
    options({});
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 604800);
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
    EXPECT_FALSE(controller->relayCloudOptionsVerified());
}

// Admission is asynchronous, so what is staged when the answer comes may not be what was sent. The
// controller must clear the selection just in the case where it is still the admitted one.
TEST_F(ControllerFixture, SendAdmissionAnswers)
{
    server_->script(QStringLiteral("relay.beginSend"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    // The staged files changed while the agent admitted the send: the new ones stay.
    access.stage_selection(QStringLiteral("first.bin"));
    // Planted so that the success further down can be seen to clear it.
    access.set_relay_errors(QStringLiteral("old"), QString());
    ASSERT_TRUE(access.relay_begin_send({}));
    // Replaced before the event loop is waited on, so the answer for first.bin is handled with
    // second.bin already staged.
    access.stage_selection(QStringLiteral("second.bin"));
    access.change_selection();
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_TRUE(controller->relayHasStagedFile());
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("second.bin"));
    // The earlier error goes away on success even when the staged files are kept.
    EXPECT_TRUE(controller->relayError().isEmpty());

    // Unchanged, the admitted selection is cleared.
    ASSERT_TRUE(access.relay_begin_send({}));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_FALSE(controller->relayHasStagedFile());

    // A refusal names the first text the agent gave, else ours.
    struct Refusal
    {
        // The call itself succeeds; what makes it a refusal is a result without "ok" set to true.
        // RPC errors take another path and are not covered here.
        QJsonObject result;
        QString error;
    };
    // The rows fix the order of the sources: "error", then "safe_error_message", then the relay
    // error inside the snapshot, then a text of the window's own. In the first row " Too large "
    // wins over "x" and is trimmed.
    const QList<Refusal> refusals {
        { { { QStringLiteral("error"), QStringLiteral(" Too large ") },
              { QStringLiteral("safe_error_message"), QStringLiteral("x") } },
            QStringLiteral("Too large") },
        { { { QStringLiteral("safe_error_message"), QStringLiteral("Quota") } },
            QStringLiteral("Quota") },
        { { { QStringLiteral("snapshot"),
              QJsonObject { { QStringLiteral("relay"),
                  QJsonObject { { QStringLiteral("error"), QStringLiteral("Relay busy") } } } } } },
            QStringLiteral("Relay busy") },
        { {}, QStringLiteral("VorlenFile Agent could not begin this Zazuv transfer.") },
    };
    // The error of the previous row is still shown when the next request starts, so each row also
    // checks that the new text replaces it.
    for (const Refusal &r : refusals) {
        server_->script(QStringLiteral("relay.beginSend"), Answer::success(r.result));
        ASSERT_TRUE(access.relay_begin_send({}));
        ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
        EXPECT_EQ(controller->relayError(), r.error);
    }
}

// Covers the plain and the bundle receive side by side: the first is scripted to be refused
// without any text, the second to be accepted.
TEST_F(ControllerFixture, ReceiveAdmissionAnswers)
{
    server_->script(QStringLiteral("relay.beginReceive"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    server_->script(QStringLiteral("relay.beginBundleReceive"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QJsonObject link { { QStringLiteral("download_link"), QStringLiteral("https://l/1") } };

    // The refusal carries no reason, so the general download text is used, and it goes to the
    // receive line and not to the send line.
    ASSERT_TRUE(access.relay(QStringLiteral("relay.beginReceive"), link));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("Could not start the download. Try again."));
    // An error already shown is kept.
    access.set_relay_errors(QString(), QStringLiteral("The link expired."));
    ASSERT_TRUE(access.relay(QStringLiteral("relay.beginReceive"), link));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    // The general text says less than the one already shown, so it must not overwrite it.
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("The link expired."));

    // The signal is the only outcome of an accepted bundle that this test observes, so the spy
    // must exist before the request goes out.
    QSignalSpy queued(controller.get(), &DesktopAppController::relayBundleDownloadQueued);
    ASSERT_TRUE(access.bundle_receive(QStringLiteral("https://l/bundle")));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    // Stops the test when nothing was emitted, as reading the first entry of an empty spy would be
    // invalid.
    ASSERT_EQ(queued.count(), 1);
    // The answer holds just "ok", so the link in the signal has to be the one remembered from the
    // request.
    EXPECT_EQ(queued.first().first().toString(), QStringLiteral("https://l/bundle"));
}

// Both answers are refusals with neither a snapshot nor a text. Each must still reach its own
// outlet: a signal for the settings and an error line for the sync review.
TEST_F(ControllerFixture, VaultAnswersWithoutASnapshotOfTheirOwn)
{
    server_->script(QStringLiteral("vault.sync.clearFailures"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    server_->script(QStringLiteral("vault.saveSettings"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy saved(controller.get(), &DesktopAppController::vaultSettingsSaveFinished);
    // Both requests are sent before any wait, so they are outstanding together and their answers
    // must not be mixed up.
    ASSERT_TRUE(access.vault_sync_review(QStringLiteral("vault.sync.clearFailures")));
    ASSERT_TRUE(access.vault_settings_save());
    ASSERT_TRUE(wait_until([&] { return saved.count() == 1; }));
    // The signal passes on the answer's "ok", so the receiver learns that saving failed and not
    // merely that it has ended.
    EXPECT_FALSE(saved.first().first().toBool());
    // Has a wait of its own so that the test does not depend on which of the two answers is
    // handled first.
    ASSERT_TRUE(wait_until([&] { return !controller->vaultSyncReviewActionError().isEmpty(); }));
    EXPECT_EQ(controller->vaultSyncReviewActionError(),
        QStringLiteral("Could not clear failed Vault Sync transfers."));
}

// One method gives several outcomes: ask for a password, ask for a folder, ask where to save, or
// show an error. The steps share a controller, so a prompt opened by one has to be closed by a
// later one.
TEST_F(ControllerFixture, DownloadMetadataAnswers)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QString link = QStringLiteral("https://relay.example.test/d/1");
    // Scripts the metadata, asks for the link with the given password and returns when the request
    // has ended. An empty password means that the user has not entered one.
    const auto metadata = [&](const QJsonObject &m, const QString &password) {
        server_->script(QStringLiteral("relay.fetchDownloadMetadata"),
            Answer::success(QJsonObject { { QStringLiteral("download_metadata"), m } }));
        EXPECT_TRUE(access.download_metadata(link, password));
        EXPECT_TRUE(wait_until([&] { return !access.download_metadata_pending(); }));
    };
    const QJsonObject password { { QStringLiteral("error_code"),
                                     QStringLiteral("cloud_transfer_password_required") },
        { QStringLiteral("password_required"), true } };

    // No password was sent yet, so the answer opens the prompt without blaming the user for
    // anything.
    metadata(password, QString());
    EXPECT_TRUE(controller->relayDownloadPasswordRequested());
    EXPECT_TRUE(controller->relayDownloadPasswordError().isEmpty());
    // The very same answer now follows a password that was sent, and that alone turns the request
    // into a rejection with an error text.
    metadata(password, QStringLiteral("wrong"));
    EXPECT_EQ(controller->relayDownloadPasswordError(),
        QStringLiteral("Password was not accepted. Try again."));

    QSignalSpy folder(controller.get(), &DesktopAppController::relayBundleDownloadDirectoryRequested);
    metadata({ { QStringLiteral("ok"), true }, { QStringLiteral("requires_directory"), true } },
        QString());
    // Exactly one signal, and the test stops otherwise because its arguments are read next.
    ASSERT_EQ(folder.count(), 1);
    EXPECT_EQ(folder.first().at(0).toString(), link);
    // The answer names no folder, so the proposal starts at the user's home directory.
    EXPECT_EQ(folder.first().at(1).toUrl(), QUrl::fromLocalFile(QDir::homePath()));
    // The prompt from the password steps above is closed by an answer that succeeds.
    EXPECT_FALSE(controller->relayDownloadPasswordRequested());

    QSignalSpy save(controller.get(), &DesktopAppController::relayDownloadSaveRequested);
    metadata({ { QStringLiteral("ok"), true }, { QStringLiteral("file_name"), QStringLiteral("../a:b.txt") } },
        QString());
    ASSERT_EQ(save.count(), 1);
    // The offered name comes from the other side and must not steer the path: "../a:b.txt" loses
    // its "../" and the colon becomes an underscore, which leaves "a_b.txt".
    EXPECT_EQ(save.first().at(3).toString(), QStringLiteral("a_b.txt"));

    // Refused with no error code and no password flag, so it is neither a prompt nor a wrong
    // password and gets the general filename text.
    metadata({ { QStringLiteral("ok"), false } }, QString());
    EXPECT_EQ(controller->relayReceiveError(),
        QStringLiteral("Could not read the Zazuv download filename."));
}

// Abandoning a request does not stop the agent from answering. The ids are therefore moved to the
// ignored set, where a late answer is recognised and dropped, while the pending state is cleared
// at once.
TEST_F(ControllerFixture, InvalidatingCloudManagementAbandonsEveryCloudRequest)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The answers to these two are deliberately not awaited: both requests must still be open when
    // the state is invalidated.
    ASSERT_TRUE(access.cloud_list(false));
    ASSERT_TRUE(access.cloud_options());
    access.plant_cloud_state(QStringLiteral("status-1"), QStringLiteral("action-1"));
    // Created after the state was planted, so the count below covers the invalidation alone.
    QSignalSpy scope(controller.get(), &DesktopAppController::cloudTransferManagementScopeChanged);

    // The same origin keeps what is known of Cloud downloads and links.
    access.invalidate_cloud(false);
    for (const char *id : { "status-1", "action-1", "links" })
        EXPECT_TRUE(access.cloud_ignored(QString::fromLatin1(id))) << id;
    // No event loop has run since the call, so these flags were cleared by the invalidation and
    // not by an answer.
    EXPECT_FALSE(access.cloud_list_pending());
    EXPECT_FALSE(access.cloud_options_pending());
    EXPECT_TRUE(controller->cloudTransfers().isEmpty());
    EXPECT_FALSE(controller->relayCloudOptionsVerified());
    // Both availability entries survive because the argument was false.
    EXPECT_EQ(access.cloud_availability_entries(), 2);
    EXPECT_EQ(scope.count(), 1);

    // True stands for a changed origin: what was known about downloads and links then no longer
    // applies, and the two entries go.
    access.invalidate_cloud(true);
    EXPECT_EQ(access.cloud_availability_entries(), 0);

    // The abandoned list answer ({} here, an invalid page) changes nothing: a later request's
    // answer comes after it on the same link.
    ASSERT_TRUE(access.update(QStringLiteral("updates.check")));
    ASSERT_TRUE(wait_until([&] { return !access.update_requests_pending(); }));
    EXPECT_TRUE(controller->cloudTransfersError().isEmpty());
}

// A single-transfer answer nests its object under "data" and "transfer", unlike a list page, which
// has an array under "transfers".
QJsonObject cloud_get(const QString &id, const QString &name)
{
    return QJsonObject { { QStringLiteral("data"),
        QJsonObject { { QStringLiteral("transfer"), cloud_transfer(id, name) } } } };
}

// An answer that never came, with the transport's own text as the reason.
vorlen::desktop::ipc::RpcResponse lost(const QString &id)
{
    vorlen::desktop::ipc::RpcResponse response;
    response.id = id;
    response.valid = false;
    response.local_error = QStringLiteral("IPC socket closed");
    return response;
}

// Every request asks about t1. An answer naming another transfer must not be taken for t1, yet it
// still has to end its request, or the window would wait forever.
TEST_F(ControllerFixture, CloudStatusAndMetadataAnswersTakeOnlyTheTransferAskedAbout)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy cloud(controller.get(), &DesktopAppController::cloudTransfersChanged);

    // Status answers, matching or not, end their request and tell the Cloud list.
    server_->script(QStringLiteral("cloudTransfers.get"),
        Answer::success(cloud_get(QStringLiteral("other"), QStringLiteral("O"))));
    // Asks for t1 while the agent is scripted to answer with "other".
    access.cloud_status(QStringLiteral("t1"));
    ASSERT_TRUE(wait_until([&] { return access.cloud_status_pending() == 0; }));
    // The list is told once even though the answer did not match, since the end of the request is
    // itself a change to show.
    EXPECT_EQ(cloud.count(), 1);

    // An empty error means that the error line is left alone, not that it is cleared. The metadata
    // name is what must be stored after the row.
    struct Case
    {
        const char *name;
        Answer answer;
        QString error;
        QString metadataName;
    };
    // The order of the rows matters. The first stores "Mine"; the others are failures that must
    // leave it in place, so they would mean nothing if run before it.
    const QList<Case> cases {
        { "match", Answer::success(cloud_get(QStringLiteral("t1"), QStringLiteral("Mine"))),
            QString(), QStringLiteral("Mine") },
        { "another transfer",
            Answer::success(cloud_get(QStringLiteral("t2"), QStringLiteral("Theirs"))),
            QStringLiteral("Cloud transfer metadata is unavailable."), QStringLiteral("Mine") },
        { "refused", Answer::failure(QStringLiteral("not_found"), QStringLiteral("No such transfer")),
            QStringLiteral("No such transfer"), QStringLiteral("Mine") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that tells an untouched error line from one that was cleared: after the
        // matching row it must still read "stale".
        access.set_cloud_error(QStringLiteral("stale"));
        server_->script(QStringLiteral("cloudTransfers.get"), c.answer);
        access.cloud_focus(QStringLiteral("t1"));
        ASSERT_TRUE(wait_until([&] { return !access.cloud_focus_pending(); }));
        // Turns the empty error of a row into the planted marker; any other text must have
        // replaced it.
        EXPECT_EQ(controller->cloudTransfersError(), c.error.isEmpty() ? QStringLiteral("stale") : c.error);
        EXPECT_EQ(access.cloud_focus_metadata().value(QStringLiteral("friendly_name")).toString(),
            c.metadataName);
    }

    // An answer lost with the connection shows the local error.
    access.deliver(lost(access.cloud_focus(QStringLiteral("t1"))));
    // A lost answer ends the request as well, so the focused row can be asked for again.
    EXPECT_FALSE(access.cloud_focus_pending());
    EXPECT_EQ(controller->cloudTransfersError(), QStringLiteral("IPC socket closed"));
}

// A forget is followed by a list refresh, and a refresh that succeeds would normally wipe the
// error line. The steps show that the text of a failed forget outlives exactly one such list
// answer.
TEST_F(ControllerFixture, SavedCloudLinksAnswersAndAFailedForgetKeepsItsText)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QJsonArray links { QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("a") } },
        QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("b") } } };
    // Runs one request to its end, either a list or a forget. For a forget, rest holds the ids
    // queued for later batches and automatic tells whether the window started it by itself and not
    // the user.
    const auto answer = [&](const QString &method, const Answer &a, bool forget,
                            const QStringList &rest = {}, bool automatic = false) {
        server_->script(method, a);
        if (forget)
            access.cloud_links_forget(rest, automatic);
        else
            access.cloud_links_list();
        // Returns when nothing is pending for saved links, so the next step may script another
        // answer.
        EXPECT_TRUE(wait_until([&] { return !access.cloud_links_pending(); }));
    };
    const QString list = QStringLiteral("cloudLinks.list");
    const QString forget = QStringLiteral("cloudLinks.forget");

    answer(list, Answer::success(QJsonObject { { QStringLiteral("links"), links } }), false);
    EXPECT_EQ(controller->savedCloudLinks().size(), 2);
    EXPECT_TRUE(controller->savedCloudLinksError().isEmpty());

    // Without a links array the list stays and the error says why.
    answer(list, Answer::success(QJsonObject { { QStringLiteral("links"), QStringLiteral("x") } }),
        false);
    // The call succeeded but "links" was a string, so the text speaks of an invalid response and
    // not of a refusal.
    EXPECT_EQ(controller->savedCloudLinksError(),
        QStringLiteral("Saved Cloud link storage returned an invalid response."));
    // Both earlier rows are kept; an unreadable answer does not mean that there are no links.
    EXPECT_EQ(controller->savedCloudLinks().size(), 2);

    // A refused forget batch drops the batches after it and stays shown through the refresh
    // and the list answer that follows.
    answer(forget, Answer::failure(QStringLiteral("failed"), QStringLiteral("Storage is busy")),
        true, { QStringLiteral("c"), QStringLiteral("d") }, true);
    // The ids c and d were waiting behind the refused batch and are dropped, not sent to a store
    // that has just failed.
    EXPECT_TRUE(access.cloud_links_forget_queue().isEmpty());
    // Suspended and no longer running: automatic clean-up must not start again by itself after a
    // failure, which could otherwise repeat without end.
    EXPECT_TRUE(access.cloud_links_auto_forget_suspended());
    EXPECT_FALSE(access.cloud_links_auto_forget_running());
    EXPECT_EQ(controller->savedCloudLinksError(), QStringLiteral("Storage is busy"));
    answer(list, Answer::success(QJsonObject { { QStringLiteral("links"), QJsonArray {} } }), false);
    // The list answer itself was applied, as the rows are gone; it is just the error text that it
    // was not allowed to clear.
    EXPECT_TRUE(controller->savedCloudLinks().isEmpty());
    EXPECT_EQ(controller->savedCloudLinksError(), QStringLiteral("Storage is busy"));
    // Shown once: the next list answer has its own say.
    answer(list, Answer::success(QJsonObject { { QStringLiteral("links"), links } }), false);
    // The kept text was used up by the list answer before, so this one clears the line in the
    // normal way.
    EXPECT_TRUE(controller->savedCloudLinksError().isEmpty());

    // A forget that went through sends the rest of its queue and applies its snapshot.
    answer(forget,
        Answer::success(QJsonObject { { QStringLiteral("links"), QJsonArray { links.at(0) } },
            { QStringLiteral("snapshot"),
                QJsonObject { { QStringLiteral("sequence"), 41 },
                    { QStringLiteral("relay"), QJsonObject {} } } } }),
        true, { QStringLiteral("e") });
    // The row left is the one from the forget answer, which is applied directly as the new list.
    EXPECT_EQ(controller->savedCloudLinks().size(), 1);
    EXPECT_TRUE(access.cloud_links_forget_queue().isEmpty());
    // An empty queue alone proves little, as a refusal empties it too. Finding a request that
    // carries "e" shows that the rest was really sent.
    EXPECT_TRUE(wait_until([&] {
        const auto sent = server_->requests_for(forget);
        return !sent.isEmpty()
            && sent.last().params.value(QStringLiteral("transfer_ids")).toArray()
            == QJsonArray { QStringLiteral("e") };
    }));
    // The sequence of the snapshot inside the forget answer was taken over, so that answer serves
    // as a state update too.
    EXPECT_EQ(controller->agentLastSequence(), 41);
}

// A successful action is followed by a deferred refresh. By the time it runs, the user may have
// signed out or changed the filter, and then it must not be sent.
TEST_F(ControllerFixture, RefreshAfterACloudActionOnlyInTheSameScopeWhileSignedIn)
{
    server_->script(QStringLiteral("cloudTransfers.rename"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The filter under which the action is started; the follow-up has to ask with the same values.
    const QJsonObject scope { { QStringLiteral("funding"), QStringLiteral("2") },
        { QStringLiteral("sort"), QStringLiteral("name") } };
    // The follow-up shows as a fresh list request and a focus request for the focused row.
    const auto requests = [&] {
        // The counts add up over the whole test, so later steps compare against what the first
        // step has sent.
        return std::pair { server_->requests_for(QStringLiteral("cloudTransfers.list")).size(),
            server_->requests_for(QStringLiteral("cloudTransfers.get")).size() };
    };
    // Performs one rename on t1 and lets its follow-up run or be skipped. The arguments choose the
    // two conditions under which it has to be skipped.
    const auto act = [&](bool signedIn, bool changeScope) {
        access.set_signed_in(signedIn);
        access.set_cloud_scope(scope, QStringLiteral("t1"));
        // Planted so that the check after the answer shows a successful action clearing the line.
        access.set_cloud_error(QStringLiteral("old"));
        EXPECT_TRUE(access.cloud_action(QStringLiteral("t1")));
        EXPECT_TRUE(wait_until([&] { return !access.cloud_action_pending(); }));
        EXPECT_TRUE(controller->cloudTransfersError().isEmpty());
        // Done after the answer was handled but before the deferred follow-up gets its turn, which
        // is the gap this test is about.
        if (changeScope)
            access.set_cloud_scope({ { QStringLiteral("sort"), QStringLiteral("size") } }, {});
        // A later answer on the same link comes after the deferred follow-up.
        EXPECT_TRUE(access.update(QStringLiteral("updates.check")));
        EXPECT_TRUE(wait_until([&] { return !access.update_requests_pending(); }));
    };

    // Signed in and with the filter unchanged, so one list request and one focus request are sent.
    act(true, false);
    EXPECT_TRUE(wait_until([&] { return requests() == std::pair<qsizetype, qsizetype> { 1, 1 }; }));
    // The list asks with the stored filter, funding "2" and sort "name"; without it, the refresh
    // would show rows the user had filtered out.
    const auto list = server_->requests_for(QStringLiteral("cloudTransfers.list")).last().params;
    EXPECT_EQ(list.value(QStringLiteral("funding")), QJsonValue(QStringLiteral("2")));
    EXPECT_EQ(list.value(QStringLiteral("sort")), QJsonValue(QStringLiteral("name")));
    EXPECT_EQ(server_->requests_for(QStringLiteral("cloudTransfers.get")).last().params,
        (QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t1") } }));
    // First signed out, then signed in but with a new filter. Neither may add a request, so the
    // totals stay at one and one.
    act(false, false);
    act(true, true);
    EXPECT_EQ(requests(), (std::pair<qsizetype, qsizetype> { 1, 1 }));
}

// The link comes from an answer and ends up in a browser or on the clipboard, so its scheme is
// checked first. An https link passes; http, file and javascript are refused with the same text as
// a missing link.
TEST_F(ControllerFixture, ShareLinkAnswersOpenOrCopyOnlyAllowedLinks)
{
    // Collects the URLs that the controller opens, so the test can look at them afterwards.
    UrlRecorder recorder;
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The open flag chooses between opening and copying. The opened and copied members are the
    // expected effects, and a refused row expects neither.
    struct Case
    {
        const char *name;
        bool open;
        QJsonObject result;
        QString error;
        bool opened;
        QString copied;
    };
    // The fragment "#k" has to survive both ways, as the whole link is compared.
    const QString url = QStringLiteral("https://share.example.test/s/1#k");
    const QString unrecoverable = QStringLiteral("Could not recover the share link.");
    // The "refused" row carries a good link along with ok=false, which shows that the verdict is
    // read before the link. Its " Expired " is shown trimmed.
    const QList<Case> cases {
        { "open", true, { { QStringLiteral("ok"), true }, { QStringLiteral("share_url"), url } },
            QString(), true, QString() },
        { "copy", false, { { QStringLiteral("ok"), true }, { QStringLiteral("share_url"), url } },
            QString(), false, url },
        { "refused", true,
            { { QStringLiteral("ok"), false }, { QStringLiteral("error"), QStringLiteral(" Expired ") },
                { QStringLiteral("share_url"), url } },
            QStringLiteral("Expired"), false, QString() },
        { "no link", true, { { QStringLiteral("ok"), true } }, unrecoverable, false, QString() },
        { "script", true,
            { { QStringLiteral("ok"), true }, { QStringLiteral("share_url"), QStringLiteral("javascript:alert(1)") } },
            unrecoverable, false, QString() },
        { "local file", false,
            { { QStringLiteral("ok"), true }, { QStringLiteral("share_url"), QStringLiteral("file:///etc/passwd") } },
            unrecoverable, false, QString() },
        { "plain http", true,
            { { QStringLiteral("ok"), true }, { QStringLiteral("share_url"), QStringLiteral("http://share.example.test/s/1") } },
            unrecoverable, false, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.opened.clear();
        // The clipboard outlives a row: the link left by "copy" would break the empty text
        // expected in the rows after it.
        QGuiApplication::clipboard()->clear();
        // Gives the rows without an error something to clear.
        access.set_vault_error(QStringLiteral("old"));
        server_->script(QStringLiteral("vault.resolveShareLink"), Answer::success(c.result));
        ASSERT_TRUE(access.vault_share_link(c.open));
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }));
        EXPECT_FALSE(controller->vaultActionBusy());
        EXPECT_EQ(controller->vaultError(), c.error);
        // Checked before the first entry is read, and with zero expected it also proves that a
        // rejected link was not opened.
        ASSERT_EQ(recorder.opened.size(), c.opened ? 1 : 0);
        if (c.opened) {
            EXPECT_EQ(recorder.opened.first(), QUrl(url));
        }
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied);
    }
}

// Browsing for a destination and moving both report in the move dialog's line, although they find
// their texts in different places.
TEST_F(ControllerFixture, MoveAnswersWhileAMoveIsUnderWay)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Shared by the two tables below; the result is what the agent answers and the error is what
    // the dialog must show.
    struct Case
    {
        const char *name;
        QJsonObject result;
        QString error;
    };
    // The first row says ok but brings no folders, which is treated as a failure to load. The
    // other two show the general text and, when the agent gives one, its own text trimmed.
    const QList<Case> destinations {
        { "no folders", { { QStringLiteral("ok"), true } }, QStringLiteral("Could not load Vault folders.") },
        { "refused", { { QStringLiteral("ok"), false } },
            QStringLiteral("Could not browse the move destination.") },
        { "the agent's text",
            { { QStringLiteral("ok"), false },
                { QStringLiteral("move_destination_error"), QStringLiteral(" Folder gone ") } },
            QStringLiteral("Folder gone") },
    };
    for (const Case &c : destinations) {
        SCOPED_TRACE(c.name);
        server_->script(QStringLiteral("vault.browseMoveDestination"), Answer::success(c.result));
        ASSERT_TRUE(access.vault_move_destination());
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }));
        // Loading ends on failures too, or the dialog would keep waiting.
        EXPECT_FALSE(controller->vaultMoveDestinationLoading());
        EXPECT_EQ(controller->vaultMoveDestinationError(), c.error);
    }

    // Both answers are the same bare refusal. What differs is the Vault error already shown: when
    // there is one the dialog repeats it, and when there is none it uses a text of its own.
    const QList<Case> moves {
        { "refused, the vault line's text", { { QStringLiteral("ok"), false } },
            QStringLiteral("Quota exceeded") },
        { "refused, no text", { { QStringLiteral("ok"), false } },
            QStringLiteral("Could not move Vault items.") },
    };
    for (const Case &c : moves) {
        SCOPED_TRACE(c.name);
        // Plants the padded text just for the row that expects it. The choice depends on the
        // expected error, so changing that text in the table means changing it here as well.
        access.set_vault_error(c.error == QLatin1String("Quota exceeded") ? QStringLiteral(" Quota exceeded ")
                                                                          : QString());
        server_->script(QStringLiteral("vault.moveEntries"), Answer::success(c.result));
        ASSERT_TRUE(access.vault_move());
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }));
        EXPECT_EQ(controller->vaultMoveDestinationError(), c.error);
    }
}

// A failed refresh shows a reason and schedules a retry, but just when it concerns the context the
// window is showing now.
TEST_F(ControllerFixture, AFailedProductContextAnswerNamesTheAgentsReason)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Only a signed-in window retries.
    access.set_signed_in(true);
    // The key of the current context; an answer to a request made under a different key is out of
    // date.
    const QString key = access.context_key();
    // Builds a refused answer whose snapshot has the given relay section, so the rows differ just
    // in where a text can be found.
    const auto relay = [](const QJsonObject &section) {
        return QJsonObject { { QStringLiteral("ok"), false },
            { QStringLiteral("snapshot"), QJsonObject { { QStringLiteral("relay"), section } } } };
    };
    struct Case
    {
        const char *name;
        QString requestedKey;
        QJsonObject result;
        QString error;
    };
    // The order of the sources is the product context's error, then the relay's, then a text of
    // the window's own. In the first row both are present and " Plan unavailable " wins, trimmed.
    // The last two rows expect no error: one answer is for another key, the other was accepted.
    const QList<Case> cases {
        { "context error", key,
            relay({ { QStringLiteral("error"), QStringLiteral("Relay down") },
                { QStringLiteral("product_context"),
                    QJsonObject { { QStringLiteral("error"), QStringLiteral(" Plan unavailable ") } } } }),
            QStringLiteral("Plan unavailable") },
        { "relay error", key, relay({ { QStringLiteral("error"), QStringLiteral("Relay down") } }),
            QStringLiteral("Relay down") },
        { "no text", key, relay({}), QStringLiteral("Could not load workspace limits. Try again.") },
        { "another workspace's request", QStringLiteral("someone:else"), relay({}), QString() },
        { "accepted", key, { { QStringLiteral("ok"), true } }, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A retry started by an earlier row would still be running in the last two rows, which
        // expect none.
        access.stop_context_retry();
        access.clear_context_errors();
        // Set again for each row, so that the final check sees what this row's answer did to it.
        access.set_relay_purchase_refresh(true);
        server_->script(QStringLiteral("relay.refreshProductContext"), Answer::success(c.result));
        ASSERT_TRUE(access.relay_context(c.requestedKey, QStringLiteral("private"), false));
        // The id is cleared when the answer has been handled, also for a key that no longer
        // matches.
        ASSERT_TRUE(wait_until([&] { return access.relay_context_id().isEmpty(); }));
        EXPECT_EQ(access.relay_context_error(), c.error);
        // An error and a running retry go together: a row without an error text must not have
        // started the timer.
        EXPECT_EQ(access.context_retry_running(), !c.error.isEmpty());
        // A failure schedules the retry first, which keeps a refresh after a purchase open.
        EXPECT_TRUE(access.relay_purchase_refresh());
    }
}

} // namespace desktop_app_controller_effects_test
