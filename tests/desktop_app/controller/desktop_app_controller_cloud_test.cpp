// Cloud delivery in the window: the options the service offers, the retention bounds, the policy
// agreement bound to one selection, the Cloud keys of a send, saved links and management requests.

#include "desktop_app_controller_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QUuid>

namespace desktop_app_controller_cloud_test {

using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;
using desktop_app_controller_detail::human_size_text;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::native::WorkspaceFilePass;

const QString kOptions = QStringLiteral("cloudTransfers.options");
const QString kBeginSend = QStringLiteral("relay.beginSend");
// Retention is counted in seconds. Seven days are 604800 and thirty days 2592000, both well within
// int.
constexpr int kDay = 86400;

// The "enabled" part of an options answer: one plain boolean per funding, saying whether the
// service offers it.
QJsonObject fundings(bool filePass, bool free, bool subscription)
{
    return { { QStringLiteral("dero_zaru"), filePass }, { QStringLiteral("free_account"), free },
        { QStringLiteral("relay_subscription"), subscription } };
}

// The "funding" part of the preview: whether this account can use each funding. Here every flag
// sits in an object of its own, unlike in fundings.
QJsonObject eligibility(bool filePass, bool free, bool subscription)
{
    const auto one = [](bool eligible) { return QJsonObject { { QStringLiteral("eligible"), eligible } }; };
    return { { QStringLiteral("dero_zaru"), one(filePass) }, { QStringLiteral("free_account"), one(free) },
        { QStringLiteral("relay_subscription"), one(subscription) } };
}

// Everything offered and usable, one day to thirty days, a free-storage preview of 0 bytes.
QJsonObject offered(const QString &relayState = {}, bool subscriptionEligible = true)
{
    // Offered and usable are separate facts: subscriptionEligible changes the preview alone, so
    // false gives a subscription that is offered but cannot be used. The byte figures are text, as
    // the controller is expected to read them.
    return {
        { QStringLiteral("enabled"), fundings(true, true, true) },
        { QStringLiteral("preview"),
            QJsonObject {
                { QStringLiteral("authenticated"), true },
                { QStringLiteral("funding"), eligibility(true, true, subscriptionEligible) },
                { QStringLiteral("storage"),
                    QJsonObject { { QStringLiteral("free_account"),
                        QJsonObject { { QStringLiteral("policy_loaded"), true },
                            { QStringLiteral("available_bytes"), QStringLiteral("0") } } } } },
                { QStringLiteral("relay"),
                    QJsonObject { { QStringLiteral("state"), relayState },
                        { QStringLiteral("policy_loaded"), true },
                        { QStringLiteral("remaining_included_bytes"), QStringLiteral("2048") } } },
            } },
        { QStringLiteral("max_retention_seconds"), 30 * kDay },
        { QStringLiteral("min_retention_seconds"), kDay },
    };
}

vorlen::native::WorkspaceEntitlements plan(qint64 cap)
{
    // The parsed result is dereferenced directly, so these two fields must be enough for the parse
    // to succeed. The cap is passed as decimal text.
    return *vorlen::native::parse_workspace_entitlements(
        QJsonObject { { QStringLiteral("max_file_size"), QString::number(cap) },
            { QStringLiteral("resume_enabled"), true } });
}

// Adds three steps to the local-files fixture: answering an options request, staging a file and
// reading the last send. An ASSERT that fails inside a helper ends that helper, not the test that
// called it.
class CloudFixture : public LocalFilesFixture
{
protected:
    // Sends the answer exactly as given, so a test can leave out ok or pass nothing at all.
    void options(DesktopAppController &controller, const QJsonObject &result)
    {
        DesktopAppControllerTestAccess access(controller);
        server_->script(kOptions, Answer::success(result));
        ASSERT_TRUE(controller.relayRefreshCloudOptions());
        // Returns once the answer has been handled, so callers can read the resulting state
        // without waiting.
        ASSERT_TRUE(wait_until([&] { return !access.cloud_options_pending(); }));
    }
    void offer(DesktopAppController &controller, const QJsonObject &fields)
    {
        // Wraps the fields in an answer that says ok, for tests that care about the options and
        // not about how they are verified.
        options(controller, QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("options"), fields } });
    }
    // Signed in, one staged file of the given bytes, the workspace's limits loaded, Cloud chosen.
    void stage(DesktopAppController &controller, const QByteArray &bytes, qint64 cap = 1000,
        QList<WorkspaceFilePass> passes = {})
    {
        DesktopAppControllerTestAccess access(controller);
        // The running number gives each staged file a new name, so staging twice in one test does
        // not overwrite the first file.
        const QString path = write(QStringLiteral("f%1.bin").arg(++files_), bytes);
        ASSERT_TRUE(controller.relayStageFileUrls({ url(path) }));
        // Scanning runs in the background. The account state is set once it has finished, so that
        // the selection is complete when the limits arrive.
        ASSERT_TRUE(wait_until([&] { return !controller.relaySelectionScanning(); }));
        access.set_signed_in(true);
        // The transport mode is left as it was. EmptyAndOversizedSendsPickTheirFunding depends on
        // that, since it starts from a live mode that nobody picked.
        access.set_relay_limits(plan(cap), std::move(passes), true);
    }
    QJsonObject last_send() const
    {
        // Gives an empty object when nothing was sent, so a missing request shows up as a failed
        // comparison and not as an access past the end.
        const auto requests = server_->requests_for(kBeginSend);
        return requests.isEmpty() ? QJsonObject() : requests.last().params;
    }
    int files_ = 0;
};

// The bounds come from the server's answer and the chosen funding together, and each change of
// either can move the retention. The steps share one controller, so the state left by one is the
// starting point of the next.
TEST_F(CloudFixture, RetentionBoundsAndTheOptionsAnswer)
{
    auto controller = make_ready();
    QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
    // Picks a funding up front, so the answers below change nothing but the bounds and the
    // retention.
    controller->setRelayCloudFunding(QStringLiteral("free_account"));

    // The default bounds are one week each: the lower bound wins and nothing is emitted.
    changed.clear();
    controller->setRelayCloudRetentionSeconds(2 * kDay);
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 7 * kDay);
    // The request for two days is raised to seven, which is the value already held, so there is no
    // change to announce.
    EXPECT_EQ(changed.count(), 0);

    struct Row
    {
        const char *name;
        QJsonObject answer;
        // Whether the answer counts as verified. The rows show that a missing ok is accepted when
        // the options hold something, while an empty options object is not.
        bool verified;
        int minimum;
        int maximum;
        int retention;
    };
    // Values that would cross the bounds are ignored: a maximum of one day lies below the
    // seven-day minimum, a minimum of 0 is no period, and 700000 exceeds the 604800 seconds of a
    // week. The last row has to stay last, because its one-day minimum is what the clamps below
    // work with.
    const Row rows[] = {
        { "ok absent, options empty", QJsonObject { { QStringLiteral("options"), QJsonObject {} } },
            false, 7 * kDay, 7 * kDay, 7 * kDay },
        { "a maximum of one day", QJsonObject { { QStringLiteral("options"),
            QJsonObject { { QStringLiteral("max_retention_seconds"), kDay } } } }, true, 7 * kDay,
            7 * kDay, 7 * kDay },
        { "a minimum of 0", QJsonObject { { QStringLiteral("options"),
            QJsonObject { { QStringLiteral("min_retention_seconds"), 0 } } } }, true, 7 * kDay,
            7 * kDay, 7 * kDay },
        { "a minimum of 700000", QJsonObject { { QStringLiteral("options"),
            QJsonObject { { QStringLiteral("min_retention_seconds"), 700000 } } } }, true, 7 * kDay,
            7 * kDay, 7 * kDay },
        { "a 3-day default above a 1-day minimum", QJsonObject { { QStringLiteral("options"),
            QJsonObject { { QStringLiteral("min_retention_seconds"), kDay },
                { QStringLiteral("default_expiry_seconds"), 3 * kDay } } } }, true, kDay, 7 * kDay,
            3 * kDay },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        options(*controller, row.answer);
        EXPECT_EQ(controller->relayCloudOptionsVerified(), row.verified);
        EXPECT_EQ(controller->relayCloudMinimumRetentionSeconds(), row.minimum);
        EXPECT_EQ(controller->relayCloudMaximumRetentionSeconds(), row.maximum);
        // Nobody has picked a period that could be kept within these bounds, so the last row's
        // default of three days becomes the retention.
        EXPECT_EQ(controller->relayCloudRetentionSeconds(), row.retention);
    }

    // With a one-day minimum: whole days inside the bounds, clamped outside them.
    const struct
    {
        int asked;
        int kept;
    } clamps[] = { { 2 * kDay, 2 * kDay }, { 100000, kDay }, { 900000, 7 * kDay } };
    // 100000 seconds are one day and 13600 seconds, which is cut to 86400. 900000 are more than
    // ten days and are held at the maximum of 604800. Two days fit and are kept.
    for (const auto &clamp : clamps) {
        controller->setRelayCloudRetentionSeconds(clamp.asked);
        EXPECT_EQ(controller->relayCloudRetentionSeconds(), clamp.kept) << clamp.asked;
    }
    // A default that arrives later leaves the chosen retention alone.
    offer(*controller, QJsonObject { { QStringLiteral("min_retention_seconds"), kDay },
                           { QStringLiteral("default_expiry_seconds"), 3 * kDay } });
    // The last clamp left seven days as a period that was set explicitly, so the default of three
    // days must not replace it.
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 7 * kDay);

    // A subscription may keep files up to the server's maximum, in whole days.
    offer(*controller, QJsonObject { { QStringLiteral("max_retention_seconds"), 30 * kDay },
                           { QStringLiteral("min_retention_seconds"), kDay } });
    // The same answer allows thirty days, yet under free storage the maximum remained a week. The
    // server's larger figure takes effect with the change of funding.
    controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    EXPECT_EQ(controller->relayCloudMaximumRetentionSeconds(), 30 * kDay);
    controller->setRelayCloudRetentionSeconds(1000000);
    // 1000000 divided by 86400 is a little over 11.5, so eleven whole days remain, and 11 times
    // 86400 is 950400.
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 950400);
    // Back to free storage, the week's bound applies again.
    controller->setRelayCloudFunding(QStringLiteral("free_account"));
    // The eleven days chosen for the subscription no longer fit and are shortened as part of the
    // change of funding.
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 7 * kDay);
}

// Until an answer verifies them, every applied snapshot asks for the Cloud options once more;
// a pending ask is never doubled, and once verified the snapshots ask no more.
TEST_F(CloudFixture, EverySnapshotAsksAgainForUnverifiedOptions)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Lets the request made on startup finish, so that it is not mistaken for one caused by a
    // snapshot below.
    ASSERT_TRUE(wait_until([&] { return !access.cloud_options_pending(); }));
    qint64 sequence = 100;
    // Publishes a snapshot; whether applying it left an options request pending.
    const auto snapshot = [&] {
        // Each snapshot needs a sequence number of its own, because the wait below recognises the
        // applied snapshot by that number.
        ++sequence;
        // The payload says nothing about Cloud, so it is the applying of a snapshot, not its
        // content, that leads to the request.
        server_->publish(QStringLiteral("agent.snapshotChanged"), sequence,
            QJsonObject { { QStringLiteral("ready"), true } });
        EXPECT_TRUE(wait_until([&] { return controller->agentLastSequence() == sequence; }));
        return access.cloud_options_pending();
    };
    const auto settled = [&] { return wait_until([&] { return !access.cloud_options_pending(); }); };

    struct Row
    {
        const char *name;
        Answer answer;
        bool verified;
    };
    // The order matters: the first three rows leave the options unverified, which the next row's
    // first snapshot needs in order to ask. The verified row ends that and so comes last.
    const Row rows[] = {
        { "an empty answer", Answer::success({}), false },
        { "a refusal", Answer::failure(QStringLiteral("cloud_unavailable"), QStringLiteral("Later.")),
            false },
        { "ok false", Answer::success({ { QStringLiteral("ok"), false },
                          { QStringLiteral("options"), offered() } }), false },
        { "verified", Answer::success({ { QStringLiteral("ok"), true },
                          { QStringLiteral("options"), offered() } }), true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server_->script(kOptions, row.answer);
        // Clears the log so that the counts below cover this row alone.
        server_->forget_requests();
        // Still unverified from the row before: this snapshot asks.
        ASSERT_TRUE(snapshot());
        ASSERT_TRUE(settled());
        EXPECT_EQ(server_->requests_for(kOptions).size(), 1);
        EXPECT_EQ(controller->relayCloudOptionsVerified(), row.verified);
        // The next one asks again only while they stay unverified.
        EXPECT_EQ(snapshot(), !row.verified);
        ASSERT_TRUE(settled());
        // Two requests mean that the first answer did not verify the options and the second
        // snapshot asked again. One means that the second snapshot stayed quiet.
        EXPECT_EQ(server_->requests_for(kOptions).size(), row.verified ? 1 : 2);
    }

    // Unverified again, with the answer held: later snapshots do not send a second request.
    options(*controller, {});
    // An empty answer takes back an earlier verification, which is what puts the controller into
    // the asking state again.
    ASSERT_FALSE(controller->relayCloudOptionsVerified());
    server_->script(kOptions, Answer::held());
    server_->forget_requests();
    ASSERT_TRUE(snapshot());
    // Waits until the request has really reached the server, so the snapshots that follow meet one
    // that is in flight.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // True because the held request is still pending, not because another was sent; the count
    // below tells the two apart.
    EXPECT_TRUE(snapshot());
    EXPECT_TRUE(snapshot());
    EXPECT_EQ(server_->requests_for(kOptions).size(), 1);
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success({ { QStringLiteral("ok"), true }, { QStringLiteral("options"), offered() } })));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(controller->relayCloudOptionsVerified());
}

TEST_F(CloudFixture, ModeAndFundingSettersAcceptOnlyTheirValues)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The comparison is case-sensitive, so this spelling falls back to "live". The call still
    // counts as the user's choice of a mode.
    controller->setRelayTransportMode(QStringLiteral("Cloud_Backed"));
    EXPECT_EQ(controller->relayTransportMode(), QStringLiteral("live"));
    EXPECT_TRUE(access.relay_transport_chosen());
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));
    EXPECT_EQ(controller->relayTransportMode(), QStringLiteral("cloud_backed"));

    // An unknown funding is dropped without being recorded as a choice, whereas the empty one
    // below is a valid way to choose none. The difference matters because answers bring a default
    // funding only until one was chosen.
    controller->setRelayCloudFunding(QStringLiteral("other"));
    EXPECT_TRUE(controller->relayCloudFunding().isEmpty());
    EXPECT_FALSE(access.relay_cloud_funding_chosen());
    controller->setRelayCloudFunding(QString());
    EXPECT_TRUE(access.relay_cloud_funding_chosen());

    // Names and passwords are kept exactly, markup and blanks included.
    const QString name = QStringLiteral("  <b>x</b>\u202Eevil ") + QString(10000, QLatin1Char('n'));
    controller->setRelayCloudFriendlyName(name);
    controller->setRelayCloudPassword(QStringLiteral(" "));
    EXPECT_EQ(controller->relayCloudFriendlyName(), name);
    EXPECT_EQ(controller->relayCloudPassword(), QStringLiteral(" "));
}

// The relay state in the preview decides which fundings are shown. Every answer replaces the
// previous one, so the rows can run on a single controller.
TEST_F(CloudFixture, WhatIsOfferedFollowsTheRelayPreview)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    const struct
    {
        // With no state both fundings are shown and free storage is the default. "included" and
        // "trial_blocked" hide free storage, "free" and "free_fallback" hide the subscription, and
        // the default is then the one that remains.
        const char *state;
        bool free;
        bool subscription;
        const char *defaultFunding;
    } rows[] = {
        { "", true, true, "free_account" },
        { "included", false, true, "relay_subscription" },
        { "trial_blocked", false, true, "relay_subscription" },
        { "free", true, false, "free_account" },
        { "free_fallback", true, false, "free_account" },
    };
    // Until the user picks one, each answer brings its default funding.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.state);
        offer(*controller, offered(QString::fromLatin1(row.state)));
        EXPECT_TRUE(controller->relayCloudOffered());
        EXPECT_EQ(controller->relayCloudFreeFundingVisible(), row.free);
        EXPECT_EQ(controller->relayCloudSubscriptionFundingVisible(), row.subscription);
        // No setter has been called yet, so the funding is free to follow each answer, from free
        // storage to the subscription and back.
        EXPECT_EQ(controller->relayCloudFunding(), QString::fromLatin1(row.defaultFunding));
        EXPECT_TRUE(controller->relayCloudFundingAvailable());
    }
    // A picked funding stays, usable or not.
    controller->setRelayCloudFunding(QStringLiteral("dero_zaru"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.state);
        offer(*controller, offered(QString::fromLatin1(row.state)));
        EXPECT_EQ(controller->relayCloudFunding(), QStringLiteral("dero_zaru"));
        EXPECT_TRUE(controller->relayCloudFilePassAvailable());
        // Availability is reported for the selected funding alone, so each one has to be selected
        // in turn to be checked. A hidden funding can still be selected; it is then reported as
        // unavailable.
        controller->setRelayCloudFunding(QStringLiteral("free_account"));
        EXPECT_EQ(controller->relayCloudFundingAvailable(), row.free);
        controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
        EXPECT_EQ(controller->relayCloudFundingAvailable(), row.subscription);
        // Puts the picked funding back, because the next row checks that an answer leaves it in
        // place.
        controller->setRelayCloudFunding(QStringLiteral("dero_zaru"));
    }
    // A workspace change forgets the offer.
    access.invalidate_cloud(false);
    EXPECT_FALSE(controller->relayCloudOffered());
    // A funding is still picked at this point, but without an offer behind it that is not enough
    // to make it available.
    EXPECT_FALSE(controller->relayCloudFundingAvailable());
}

// Compares whole texts, because the wording tells the user about charges and deletion. The
// advisory lists all three fundings, while the policy summary describes the selected one.
TEST_F(CloudFixture, AdvisoryAndPolicyTextsAreExact)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Starts with a line break so that it can be appended to any section that cannot be used.
    const QString unavailable = QStringLiteral("\nCurrently unavailable. Choose another available option.");
    const QString filePass = QStringLiteral(
        "Dero Zaru\nAn eligible Dero Zaru is required. It is consumed when the entire encrypted "
        "upload completes, even if nobody downloads the files. Choose a download period of up to "
        "seven days from completed upload. Seven days is the default. The selected deadline cannot "
        "be extended. The first confirmed saved download of the complete transfer stops new "
        "downloads and starts automatic deletion. Account storage and Zazuv allowances are not "
        "charged. Use Vault for repeated downloads.");
    const QString free = QStringLiteral(
        "Free account storage\nUses available account storage within free transfer limits. Choose "
        "a download period of up to seven days from completed upload. Seven days is the default. "
        "Capacity is checked before upload. The first confirmed saved download of the complete "
        "transfer stops new downloads and starts automatic deletion. Account storage remains used "
        "until deletion is verified. Use Vault for repeated downloads.");
    const QString subscription = QStringLiteral(
        "Zazuv subscription\nUses shared account storage. Zazuv usage is counted once when the "
        "recipient receives download access to the whole batch. Saved-file confirmation is "
        "separate. Seven days is the default download period from completed upload. Choose a "
        "shorter or longer period within the server maximum. Eligible active transfers can be "
        "extended within the configured maximum. The first confirmed saved download of the "
        "complete transfer stops new downloads and starts automatic deletion. Account storage "
        "remains used until deletion is verified. Use Vault for repeated downloads.");

    // Signed out with nothing known: every section unavailable, a one-week maximum.
    EXPECT_EQ(controller->relayCloudFundingAdvisory(),
        filePass + unavailable + QStringLiteral("\n\n") + free + unavailable
            + QStringLiteral("\n\n") + subscription + QStringLiteral("\nServer maximum: 7 days.")
            + unavailable);

    // Everything usable; a zero storage figure is written as "0 B".
    access.set_signed_in(true);
    // The preview allows all three fundings, so the unavailable notes disappear and the known
    // figures are added. The allowance of "2048" is formatted by the controller's own helper, so
    // its unit style is not fixed here, whereas the zero is spelled out.
    offer(*controller, offered());
    EXPECT_EQ(controller->relayCloudFundingAdvisory(),
        filePass + QStringLiteral("\n\n") + free + QStringLiteral("\nCurrently available storage: 0 B.")
            + QStringLiteral("\n\n") + subscription + QStringLiteral("\nServer maximum: 30 days.")
            + QStringLiteral("\nRemaining included allowance: %1. Capacity is checked before upload.")
                  .arg(human_size_text(2048)));

    // The opening and closing paragraphs are the same for every funding; the part between them is
    // what the funding and the retention change.
    const QString head = QStringLiteral("Files and file metadata are encrypted on your device. "
                                        "Share the link during upload. Recipients can download "
                                        "data as it becomes available.\n\n");
    const QString tail = QStringLiteral(
        "\n\nExpiry or deletion prevents new downloads immediately. VorlenFile deletes its stored "
        "copy automatically in the background. Transfer management cannot recover your link or "
        "decrypt files.\n\nReviewing this policy does not accept it.");
    // With no funding selected the middle part asks for one, as there are no charges to describe
    // yet.
    controller->setRelayCloudFunding(QString());
    EXPECT_EQ(controller->relayCloudPolicySummary(),
        head
            + QStringLiteral("Choose how to fund this cloud transfer to review its charges and "
                             "retention policy.")
            + tail);
    controller->setRelayCloudFunding(QStringLiteral("free_account"));
    // A single day gives the singular form, "1 day". The cases below cover the plural and the
    // seven days that are written as a word.
    controller->setRelayCloudRetentionSeconds(kDay);
    EXPECT_EQ(controller->relayCloudPolicySummary(),
        head
            + QStringLiteral("Retained encrypted files use shared account storage. Free transfer "
                             "limits apply. The link expires 1 day after upload completes. Seven "
                             "days is the default and maximum download period. The first confirmed "
                             "saved download of the complete transfer prevents new downloads and "
                             "starts automatic deletion. Account storage remains used until "
                             "deletion is verified. Use Vault for repeated downloads.")
            + tail);
    controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    // Twelve days are possible because the subscription's maximum is the server's thirty. The text
    // then names the period in figures together with that maximum.
    controller->setRelayCloudRetentionSeconds(12 * kDay);
    // mid(9) cuts off the nine letters of "completed", so the text searched for begins at the
    // comma after it.
    EXPECT_TRUE(controller->relayCloudPolicySummary().contains(
        QStringLiteral("completed, separately from saved-file confirmation. The link expires 12 days "
                       "after upload completes. Seven days is the default download period. Server "
                       "maximum: 30 days.")
            .mid(9)));
    controller->setRelayCloudRetentionSeconds(7 * kDay);
    EXPECT_TRUE(controller->relayCloudPolicySummary().contains(
        QStringLiteral("The link expires seven days after upload completes.")));
}

// Follows one selection from the first question to the request: the agreement is tied to a prompt
// id, becomes void when the selection changes and is used up by the send.
TEST_F(CloudFixture, TheCloudSendAsksOnceAndCarriesTheCloudKeys)
{
    // The request is left unanswered, so the checks on it run while the send is still being
    // admitted.
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy prompt(controller.get(), &DesktopAppController::relayCloudPolicyAcceptanceRequired);
    stage(*controller, "abc");
    offer(*controller, offered());
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));
    // Nobody picked a funding, so this is the default brought by the options answer.
    EXPECT_EQ(controller->relayCloudFunding(), QStringLiteral("free_account"));

    // Asked once for this selection, however often Begin Transfer is pressed.
    EXPECT_FALSE(controller->relayConfirmFilePass());
    // Still refused, and no second prompt is raised, because the first is open for an unchanged
    // selection.
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_EQ(prompt.count(), 1);
    const QString first = controller->relayCloudPolicyConfirmationId();
    // The id must be a random UUID. A string that is no UUID parses to a null one, whose version
    // does not compare equal to Random.
    EXPECT_EQ(QUuid::fromString(first).version(), QUuid::Random);
    EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());

    // An agreement to another prompt is ignored; a changed retention closes this one, and
    // agreeing to it then says so.
    controller->acceptRelayCloudPolicy(QStringLiteral("another"), false);
    EXPECT_EQ(controller->relayCloudPolicyConfirmationId(), first);
    controller->setRelayCloudRetentionSeconds(2 * kDay);
    EXPECT_TRUE(controller->relayCloudPolicyConfirmationId().isEmpty());
    // Uses the id of the prompt that the new retention closed. It has to be refused, since the
    // user agreed to a different period.
    controller->acceptRelayCloudPolicy(first, false);
    EXPECT_EQ(controller->relayError(), QStringLiteral("Your transfer changed. Review it and begin again."));
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_EQ(prompt.count(), 2);
    // The new prompt gets an id of its own, so a late answer to the old one cannot be taken for
    // agreement to this one.
    EXPECT_NE(controller->relayCloudPolicyConfirmationId(), first);

    // Agreed: the send carries the Cloud keys, a blank name left out, a one-space password kept.
    controller->dismissRelayCloudPolicy();
    EXPECT_TRUE(controller->relayCloudPolicyConfirmationId().isEmpty());
    controller->setRelayCloudFriendlyName(QStringLiteral("   "));
    controller->setRelayCloudPassword(QStringLiteral(" "));
    // Sets the agreement directly, without a prompt id; the second prompt was dismissed above.
    controller->setRelayCloudPolicyAccepted(true);
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    // The agreement is spent at the moment of sending, before the agent has answered, so the next
    // send has to ask again.
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
    ASSERT_TRUE(wait_until([&] { return !server_->requests_for(kBeginSend).isEmpty(); }));
    QJsonObject params = last_send();
    EXPECT_EQ(params.value(QStringLiteral("transport_mode")), QJsonValue(QStringLiteral("cloud_backed")));
    EXPECT_EQ(params.value(QStringLiteral("funding")), QJsonValue(QStringLiteral("free_account")));
    EXPECT_EQ(params.value(QStringLiteral("cloud_policy_accepted")), QJsonValue(true));
    // Two days are sent as 172800 seconds, the period chosen above and not the default of a week.
    EXPECT_EQ(params.value(QStringLiteral("retention_seconds")), QJsonValue(2 * kDay));
    EXPECT_EQ(params.value(QStringLiteral("password")), QJsonValue(QStringLiteral(" ")));
    EXPECT_FALSE(params.contains(QStringLiteral("friendly_name")));
    EXPECT_FALSE(params.contains(QStringLiteral("use_dero_zaru")));
    QStringList keys = params.keys();
    keys.sort();
    // Lists every key, so a field added to the request fails here even if the values checked above
    // are right. The empty friendly name and the keys of a Dero Zaru send must not appear.
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("chunk_size"), QStringLiteral("cloud_policy_accepted"),
            QStringLiteral("files"), QStringLiteral("funding"), QStringLiteral("history_file_name"),
            QStringLiteral("password"), QStringLiteral("resumable_requested"),
            QStringLiteral("retention_seconds"), QStringLiteral("transport_mode"),
            QStringLiteral("use_client_encryption"), QStringLiteral("workspace_id") }));
}

// An agreement covers one attempt, even one that is refused. The exception is the question about
// the pass, because confirming it continues the same attempt.
TEST_F(CloudFixture, EveryAttemptButTheDeroZaruConfirmationUsesTheAgreementUp)
{
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Four bytes against a cap of 1000 and a pass that covers 100, so neither limit gets in the
    // way. The pass id "7" is looked for in the request below.
    stage(*controller, "abcd", 1000, { WorkspaceFilePass { QStringLiteral("7"), QStringLiteral("T1"), 100 } });
    // The subscription is offered but marked as not eligible, which is what makes the first
    // attempt fail.
    offer(*controller, offered(QString(), false));
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));

    // A funding that cannot be used refuses the send and spends the agreement.
    controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    controller->setRelayCloudPolicyAccepted(true);
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_EQ(controller->relayError(), QStringLiteral("Choose an available funding option before sending."));
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());

    // A Dero Zaru send asks to confirm the pass and keeps the agreement for that confirmation.
    controller->setRelayCloudFunding(QStringLiteral("dero_zaru"));
    controller->setRelayCloudPolicyAccepted(true);
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_TRUE(controller->relayFilePassConfirmationVisible());
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    // The same call a second time: with the question on screen it counts as the confirmation and
    // sends.
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return !server_->requests_for(kBeginSend).isEmpty(); }));
    const QJsonObject params = last_send();
    EXPECT_EQ(params.value(QStringLiteral("funding")), QJsonValue(QStringLiteral("dero_zaru")));
    EXPECT_EQ(params.value(QStringLiteral("dero_zaru_id")), QJsonValue(QStringLiteral("7")));
    // These two keys accompany a Dero Zaru funding; the free storage send above had to leave
    // use_dero_zaru out.
    EXPECT_EQ(params.value(QStringLiteral("use_dero_zaru")), QJsonValue(true));
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
    // While that send is admitted, a new attempt touches nothing.
    controller->setRelayCloudPolicyAccepted(true);
    EXPECT_FALSE(controller->relayConfirmFilePass());
    // The first send is held by the server. This refusal comes before the agreement is looked at,
    // which is why the agreement survives it.
    EXPECT_EQ(controller->relayError(), QStringLiteral("VorlenFile Agent is still admitting the previous transfer."));
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    // Cancelling a pass confirmation withdraws the agreement too.
    controller->relayCancelFilePass();
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
}

TEST_F(CloudFixture, EmptyAndOversizedSendsPickTheirFunding)
{
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Counts the policy questions, which tells a send that was turned into a Cloud send from one
    // that was simply refused.
    QSignalSpy prompt(controller.get(), &DesktopAppController::relayCloudPolicyAcceptanceRequired);

    // Over the plan's cap with a pass that covers it, an unsteered live send turns into a
    // Cloud Dero Zaru send, once.
    stage(*controller, "abcdef", 4, { WorkspaceFilePass { QStringLiteral("3"), QStringLiteral("T1"), 10 } });
    // Six bytes exceed the cap of four and fit the pass that covers ten. No mode or funding has
    // been picked, which leaves the controller free to choose both.
    offer(*controller, offered());
    // Refused although the pass fits, because the send has become a Cloud send and its policy has
    // not been agreed to.
    EXPECT_FALSE(controller->relayConfirmFilePass());
    EXPECT_EQ(controller->relayTransportMode(), QStringLiteral("cloud_backed"));
    EXPECT_EQ(controller->relayCloudFunding(), QStringLiteral("dero_zaru"));
    // The funding is recorded as chosen, so a later answer does not replace it with a default. The
    // mode is not, which tells the controller's own switch from one made by the user.
    EXPECT_TRUE(access.relay_cloud_funding_chosen());
    EXPECT_FALSE(access.relay_transport_chosen());
    EXPECT_EQ(prompt.count(), 1);
    controller->relayCancelFilePass();
}

// The Cloud options may answer after a live send over the plan's cap asked to confirm its pass
// (a slow agent, a late refresh): the default funding they bring concerns Cloud sends only, so
// the question stays up and confirming it sends. In Cloud mode the answer withdraws it.
TEST_F(CloudFixture, ALateOptionsAnswerLeavesALiveSendsPassConfirmationStanding)
{
    server_->script(kBeginSend, Answer::held());
    auto controller = make_ready();
    stage(*controller, "abcdef", 4,
        { WorkspaceFilePass { QStringLiteral("3"), QStringLiteral("T1"), 10 } });
    // Picking live explicitly keeps the controller from turning this oversized send into a Cloud
    // send, as it does for a mode nobody picked.
    controller->setRelayTransportMode(QStringLiteral("live"));
    EXPECT_FALSE(controller->relayConfirmFilePass());
    ASSERT_TRUE(controller->relayFilePassConfirmationVisible())
        << controller->relayError().toStdString();
    // No options have been offered yet, so there is no default funding. The check below depends on
    // the answer being what brings it.
    EXPECT_TRUE(controller->relayCloudFunding().isEmpty());

    offer(*controller, offered());
    EXPECT_EQ(controller->relayCloudFunding(), QStringLiteral("free_account"));
    EXPECT_TRUE(controller->relayFilePassConfirmationVisible());
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return !server_->requests_for(kBeginSend).isEmpty(); }));
    const QJsonObject params = last_send();
    EXPECT_EQ(params.value(QStringLiteral("dero_zaru_id")), QJsonValue(QStringLiteral("3")));
    // Written as a inequality on purpose: a live send may leave the key out or carry another
    // value, and either is accepted.
    EXPECT_NE(
        params.value(QStringLiteral("transport_mode")), QJsonValue(QStringLiteral("cloud_backed")));

    // Cloud mode on a chosen Dero Zaru: the same answer takes the question down.
    auto cloud = make_ready();
    stage(*cloud, "abcdef", 4,
        { WorkspaceFilePass { QStringLiteral("3"), QStringLiteral("T1"), 10 } });
    offer(*cloud, offered());
    cloud->setRelayTransportMode(QStringLiteral("cloud_backed"));
    cloud->setRelayCloudFunding(QStringLiteral("dero_zaru"));
    // Agrees to the policy beforehand, so that the call below gets as far as the question about
    // the pass.
    cloud->setRelayCloudPolicyAccepted(true);
    EXPECT_FALSE(cloud->relayConfirmFilePass());
    ASSERT_TRUE(cloud->relayFilePassConfirmationVisible()) << cloud->relayError().toStdString();
    // Nothing in the answer has changed and the funding was picked by the user, yet its arrival
    // alone withdraws the question in Cloud mode.
    offer(*cloud, offered());
    EXPECT_FALSE(cloud->relayFilePassConfirmationVisible());
}

// A bundle without bytes is not sent under the subscription: the controller changes the funding to
// free storage and asks about the policy again.
TEST_F(CloudFixture, AnEmptyCloudSendGoesOnFreeStorage)
{
    server_->script(kBeginSend, Answer::held());
    auto empty = make_ready();
    // A folder holding only a folder: a bundle of no bytes.
    ASSERT_TRUE(QDir(root_).mkpath(QStringLiteral("hollow/inner")));
    // Staged by hand instead of through stage, which writes a file and would give the selection
    // some content.
    ASSERT_TRUE(empty->relayStageFileUrls({ url(root_ + QStringLiteral("/hollow")) }));
    ASSERT_TRUE(wait_until([&] { return !empty->relaySelectionScanning(); }));
    // An empty folder tree still counts as something to send, although its total size is zero.
    ASSERT_TRUE(empty->relayHasStagedFile()) << empty->relayError().toStdString();
    DesktopAppControllerTestAccess access(*empty);
    access.set_signed_in(true);
    access.set_relay_limits(plan(1000), {}, true);
    offer(*empty, offered());
    empty->setRelayTransportMode(QStringLiteral("cloud_backed"));
    empty->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    QSignalSpy prompt(empty.get(), &DesktopAppController::relayCloudPolicyAcceptanceRequired);
    empty->setRelayCloudPolicyAccepted(true);
    // The agreement covered the subscription; the switched funding is asked about again.
    EXPECT_FALSE(empty->relayConfirmFilePass());
    // The funding was changed by the attempt itself, even though the subscription had been picked
    // explicitly.
    EXPECT_EQ(empty->relayCloudFunding(), QStringLiteral("free_account"));
    EXPECT_EQ(prompt.count(), 1);
    EXPECT_TRUE(server_->requests_for(kBeginSend).isEmpty());
    EXPECT_FALSE(empty->relayCloudPolicyConfirmationId().isEmpty());
    empty->setRelayCloudPolicyAccepted(true);
    // The funding is already free storage now, so the new agreement matches the selection and the
    // send goes through.
    ASSERT_TRUE(empty->relayConfirmFilePass()) << empty->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return !server_->requests_for(kBeginSend).isEmpty(); }));
    EXPECT_EQ(last_send().value(QStringLiteral("funding")), QJsonValue(QStringLiteral("free_account")));
}

// The standing choice is kept in the settings store, so each step checks the property and the
// stored value together.
TEST_F(CloudFixture, AlwaysAgreeIsStoredAndTurnedOffByWithdrawingTheAgreement)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy prompt(controller.get(), &DesktopAppController::relayCloudPolicyAcceptanceRequired);
    const QString key = desktop_app_controller_detail::cloud_policy_preference_key;

    // Turning it on needs a standing agreement.
    controller->setRelayCloudAlwaysAgreePolicy(true);
    EXPECT_FALSE(controller->relayCloudAlwaysAgreePolicy());
    // Nothing may be written when the switch is refused, or the choice could come into force at
    // the next start.
    EXPECT_FALSE(store_->setting(key).has_value());
    controller->setRelayCloudPolicyAccepted(true);
    controller->setRelayCloudAlwaysAgreePolicy(true);
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
    // Stored as the text "1". Switching it off removes the entry instead of storing another value.
    EXPECT_EQ(store_->setting(key), std::optional<QString>(QStringLiteral("1")));

    // With it on, a Cloud send is not asked about.
    server_->script(kBeginSend, Answer::held());
    stage(*controller, "abc");
    offer(*controller, offered());
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));
    // The file, the options and the mode have all changed since the user agreed. Without the
    // standing choice that would be a new selection in need of a new agreement.
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    EXPECT_EQ(prompt.count(), 0);
    ASSERT_TRUE(wait_until([&] { return !server_->requests_for(kBeginSend).isEmpty(); }));
    EXPECT_EQ(last_send().value(QStringLiteral("cloud_policy_accepted")), QJsonValue(true));
    // A send uses up an ordinary agreement, but the standing choice has to outlast it.
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
    // Answers the held send, so its admission is over before the agreement is withdrawn below.
    server_->complete(server_->held_ids().value(0), Answer::success({ { QStringLiteral("ok"), true } }));
    ASSERT_TRUE(wait_until([&] { return !controller->relayBeginSendAdmissionBusy(); }));

    // Withdrawing the agreement turns it off and removes the stored key.
    controller->setRelayCloudPolicyAccepted(false);
    EXPECT_FALSE(controller->relayCloudAlwaysAgreePolicy());
    EXPECT_FALSE(store_->setting(key).has_value());

    // The review dialog's switch writes it directly; without a database it cannot.
    EXPECT_TRUE(controller->updateRelayCloudPolicyPreference(true));
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
    // The last argument leaves out the settings store, so there is nowhere to keep the choice.
    auto unsaved = make(DesktopAgentStartupResult {}, nullptr, false);
    EXPECT_FALSE(unsaved->updateRelayCloudPolicyPreference(true));
    EXPECT_EQ(unsaved->relayError(), QStringLiteral("The Cloud agreement choice could not be saved on this device."));
    // A choice that could not be saved must not appear as switched on.
    EXPECT_FALSE(unsaved->relayCloudAlwaysAgreePolicy());
}

TEST_F(CloudFixture, AnAgreementIsBoundToItsSelection)
{
    // Holds the request for fresh limits, so Begin Transfer stops halfway and the agreement can be
    // inspected before a send spends it.
    server_->script(QStringLiteral("relay.refreshProductContext"), Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    stage(*controller, "abc");
    offer(*controller, offered());
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));
    // Refused because the policy question has just been raised; its id is read on the next line.
    EXPECT_FALSE(controller->relayBeginTransfer());
    const QString id = controller->relayCloudPolicyConfirmationId();
    ASSERT_FALSE(id.isEmpty());

    // Agreeing restarts Begin Transfer, which waits for fresh limits with the agreement standing.
    controller->acceptRelayCloudPolicy(id, false);
    EXPECT_TRUE(controller->relayCloudPolicyConfirmationId().isEmpty());
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    EXPECT_TRUE(controller->relayError().isEmpty());
    // The second argument of the agreement was false, so it covers this selection without becoming
    // the standing choice.
    EXPECT_FALSE(controller->relayCloudAlwaysAgreePolicy());

    // Another funding or another retention is another selection; a name is not.
    controller->setRelayCloudFriendlyName(QStringLiteral("Holiday"));
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    // The funding decides what the user is charged, so an agreement given for free storage cannot
    // carry over to the subscription.
    controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
}

// Saved Cloud links.

TEST_F(CloudFixture, ForgettingRunsInBatchesOfAHundred)
{
    // Every batch gets the same successful answer, so the run continues until all ids have been
    // sent.
    server_->script(QStringLiteral("cloudLinks.forget"),
        Answer::success(QJsonObject { { QStringLiteral("links"), QJsonArray {} } }));
    QList<bool> loading;
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    // Refused because nobody is signed in; the same kind of call is accepted further down.
    EXPECT_FALSE(controller->cloudLinksForget({ QStringLiteral("a") }));
    access.set_signed_in(true);
    EXPECT_FALSE(controller->cloudLinksForget({}));
    // One empty id refuses the whole call, so the valid id beside it is not forgotten either.
    EXPECT_FALSE(controller->cloudLinksForget({ QStringLiteral("a"), QString() }));
    EXPECT_TRUE(server_->requests_for(QStringLiteral("cloudLinks.forget")).isEmpty());

    QStringList ids;
    for (int i = 0; i < 250; ++i)
        ids.append(QStringLiteral("t%1").arg(i));
    // Repeats an id from the first batch. The list now has 251 entries and 250 different ids,
    // which should give batches of 100, 100 and 50.
    ids.append(QStringLiteral("t3"));
    // Records the loading flag at every change signal, so that a flag dropped between two batches
    // would be seen.
    QObject::connect(controller.get(), &DesktopAppController::savedCloudLinksChanged,
        [&] { loading.append(controller->savedCloudLinksLoading()); });
    ASSERT_TRUE(controller->cloudLinksForget(ids));
    ASSERT_TRUE(wait_until([&] { return !controller->savedCloudLinksLoading(); }));
    const auto sent = server_->requests_for(QStringLiteral("cloudLinks.forget"));
    ASSERT_EQ(sent.size(), 3);
    QStringList all;
    QList<qsizetype> sizes;
    for (const auto &request : sent) {
        const QJsonArray batch = request.params.value(QStringLiteral("transfer_ids")).toArray();
        sizes.append(batch.size());
        for (const QJsonValue &id : batch)
            all.append(id.toString());
        EXPECT_EQ(request.params.value(QStringLiteral("workspace_id")),
            QJsonValue(QStringLiteral("private_workspace")));
    }
    EXPECT_EQ(sizes, (QList<qsizetype> { 100, 100, 50 }));
    // Removes the repeated id again. What is left is the expected order, so the first occurrence
    // is the one that was kept.
    ids.removeLast();
    EXPECT_EQ(all, ids);
    // Loading until the last batch's answer, not before.
    ASSERT_FALSE(loading.isEmpty());
    EXPECT_FALSE(loading.last());
    // Exactly one false among the recorded values: loading ended once, with the last batch.
    EXPECT_EQ(loading.count(false), 1);
}

// A saved link can outlive its transfer, so copying first looks at what is known about the
// transfer's state.
TEST_F(CloudFixture, CopyingASavedLinkRespectsItsAvailability)
{
    server_->script(QStringLiteral("cloudLinks.list"),
        Answer::success(QJsonObject { { QStringLiteral("links"),
            QJsonArray {
                QJsonObject { { QStringLiteral("id"), QStringLiteral("open") },
                    { QStringLiteral("share_url"), QStringLiteral("https://share.example.test/c#cloud=v2&k=1") } },
                QJsonObject { { QStringLiteral("id"), QStringLiteral("used") },
                    { QStringLiteral("share_url"), QStringLiteral("https://share.example.test/c#cloud=v2&k=2") } },
                QJsonObject { { QStringLiteral("id"), QStringLiteral("gone") },
                    { QStringLiteral("share_url"), QStringLiteral("https://share.example.test/c#cloud=v2&k=3") } },
            } } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    ASSERT_TRUE(controller->cloudLinksRefresh());
    ASSERT_TRUE(wait_until([&] { return controller->savedCloudLinks().size() == 3; }));
    // The flag tells the two kinds of closed link apart: true for one whose delivery is complete,
    // false for one that is unavailable for another reason. Each has its own message.
    access.set_cloud_link_state(QStringLiteral("used"), true);
    access.set_cloud_link_state(QStringLiteral("gone"), false);

    const struct
    {
        const char *id;
        bool copied;
        const char *error;
    } rows[] = {
        { "used", false, "Delivery complete. This Cloud link no longer accepts new downloads." },
        { "gone", false, "This Cloud link is no longer available for download." },
        { "open", true, "" },
    };
    QGuiApplication::clipboard()->clear();
    // The usable link comes last, so its empty error also shows that a successful copy clears the
    // message left by the refusals.
    for (const auto &row : rows) {
        EXPECT_EQ(controller->cloudLinksCopy(QString::fromLatin1(row.id)), row.copied) << row.id;
        EXPECT_EQ(controller->savedCloudLinksError(), QString::fromLatin1(row.error)) << row.id;
    }
    // The clipboard was emptied before the loop, so a refused row that copied its link would have
    // had to be overwritten to go unnoticed; the copied flags above rule that out.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://share.example.test/c#cloud=v2&k=1"));
    // An id without a saved link leaves the line as it was.
    access.set_cloud_link_state(QStringLiteral("gone"), false);
    // Puts its refusal on the error line, which the unknown id on the next line must leave in
    // place.
    EXPECT_FALSE(controller->cloudLinksCopy(QStringLiteral("gone")));
    EXPECT_FALSE(controller->cloudLinksCopy(QStringLiteral("missing")));
    EXPECT_EQ(controller->savedCloudLinksError(), QStringLiteral("This Cloud link is no longer available for download."));
}

// The server reports states as numbers. Codes the controller does not recognise must not mark a
// transfer, because a mark is permanent and blocks its link.
TEST_F(CloudFixture, StateCodesDecideAvailability)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    // Loads one transfer through a focus request with the given codes. The values are QJsonValue
    // so that text, booleans and fractions can be passed as well as whole numbers.
    const auto focus = [&](const QString &id, const QJsonValue &delivery, const QJsonValue &cleanup) {
        server_->script(QStringLiteral("cloudTransfers.get"),
            Answer::success(QJsonObject { { QStringLiteral("data"),
                QJsonObject { { QStringLiteral("transfer"),
                    QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("upload_state"), 3 },
                        { QStringLiteral("delivery_state"), delivery },
                        { QStringLiteral("cleanup_state"), cleanup } } } } } }));
        EXPECT_TRUE(controller->cloudTransfersFocusMetadata(id));
        EXPECT_TRUE(wait_until([&] { return !access.cloud_focus_pending(); }));
    };
    const struct
    {
        // Codes that are unknown or not whole numbers decide nothing, and one bad code is enough:
        // delivery 4 with cleanup 0 is left unmarked, although 4 means delivered. The text "4" is
        // read as the number. Codes 4 and 5 for delivery and 2 for cleanup close the transfer, and
        // 4 alone marks it as used.
        const char *name;
        QJsonValue delivery;
        QJsonValue cleanup;
        bool unavailable;
        bool used;
    } rows[] = {
        { "delivery 7", 7, 1, false, false },
        { "cleanup 0", 4, 0, false, false },
        { "a boolean code", true, 1, false, false },
        { "a fraction", 2.5, 1, false, false },
        { "available", 2, 1, false, false },
        { "delivered, as text", QStringLiteral("4"), 1, true, true },
        { "revoked", 5, 1, true, false },
        { "deletion pending", 2, 2, true, false },
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh id, since a mark left by one row would spoil the next. The ids run
        // from t1 to t8, which makes t7 the revoked transfer used below.
        const QString id = QStringLiteral("t%1").arg(++n);
        focus(id, row.delivery, row.cleanup);
        // The second argument selects the question: false asks whether the transfer is
        // unavailable, true whether it was used.
        EXPECT_EQ(access.cloud_marked(id, false), row.unavailable);
        EXPECT_EQ(access.cloud_marked(id, true), row.used);
    }
    // Marked once, a transfer stays marked when it later reads as available.
    focus(QStringLiteral("t7"), 2, 1);
    EXPECT_TRUE(access.cloud_marked(QStringLiteral("t7"), false));
    // A focus answer about another transfer is no answer.
    server_->script(QStringLiteral("cloudTransfers.get"),
        Answer::success(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("transfer"), QJsonObject { { QStringLiteral("id"), QStringLiteral("zz") } } } } } }));
    // Asks for "t1" but is answered about "zz", so the answer must end in an error and not be
    // taken over.
    EXPECT_TRUE(controller->cloudTransfersFocusMetadata(QStringLiteral("t1")));
    EXPECT_TRUE(wait_until([&] { return !access.cloud_focus_pending(); }));
    EXPECT_EQ(controller->cloudTransfersError(), QStringLiteral("Cloud transfer metadata is unavailable."));
}

// Management requests.

TEST_F(CloudFixture, ListRequestsCarryTheirFiltersAndStatusRequestsRunTwoAtATime)
{
    // Leaves every list request open, so each refresh below starts while the one before it is
    // unanswered.
    server_->script(QStringLiteral("cloudTransfers.list"), Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    const struct
    {
        // The numbers are sent as text. 0 stands for no filter, and 4 for the funding or 6 for the
        // cleanup state are dropped in the same way. The sort is trimmed and lowercased, and an
        // unknown one such as "oldest" becomes "recent".
        int funding;
        int cleanup;
        const char *sort;
        QJsonObject params;
    } rows[] = {
        { 2, 5, "  NAME_DESC ", { { QStringLiteral("funding"), QStringLiteral("2") },
                                    { QStringLiteral("cleanup_state"), QStringLiteral("5") },
                                    { QStringLiteral("sort"), QStringLiteral("name_desc") } } },
        { 4, 6, "oldest", { { QStringLiteral("sort"), QStringLiteral("recent") } } },
        { 0, 0, "expiry", { { QStringLiteral("sort"), QStringLiteral("expiry") } } },
    };
    for (const auto &row : rows) {
        server_->forget_requests();
        // Accepted although the previous refresh is still unanswered; the new one takes its place.
        ASSERT_TRUE(controller->cloudTransfersRefresh(row.funding, row.cleanup, QString::fromLatin1(row.sort)));
        EXPECT_TRUE(controller->cloudTransfersLoading());
        ASSERT_TRUE(wait_until([&] {
            return !server_->requests_for(QStringLiteral("cloudTransfers.list")).isEmpty()
                && !server_->requests_for(QStringLiteral("cloudLinks.list")).isEmpty();
        }));
        EXPECT_EQ(server_->requests_for(QStringLiteral("cloudTransfers.list")).last().params, row.params)
            << row.sort;
        // A refresh also reloads the saved links. That request names the workspace and carries
        // none of the filters.
        EXPECT_EQ(server_->requests_for(QStringLiteral("cloudLinks.list")).last().params,
            (QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("private_workspace") } }));
    }
    // The page of the last refresh: three transfers.
    // Only the last refresh is still awaited; the earlier ones were given up.
    const QString live = server_->requests_for(QStringLiteral("cloudTransfers.list")).last().id;
    QJsonArray transfers;
    for (const char *id : { "a", "b", "c" })
        transfers.append(QJsonObject { { QStringLiteral("id"), QString::fromLatin1(id) } });
    // The answer includes a cursor, which is what lets the controller report that there is more to
    // load.
    server_->complete(live,
        Answer::success(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("transfers"), transfers },
                { QStringLiteral("cursor"), QStringLiteral("next") } } } }));
    ASSERT_TRUE(wait_until([&] { return !controller->cloudTransfersLoading(); }));
    EXPECT_TRUE(controller->cloudTransfersHasMore());

    server_->script(QStringLiteral("cloudTransfers.get"), Answer::held());
    server_->forget_requests();
    EXPECT_TRUE(controller->cloudTransfersRefreshStatuses());
    // Three transfers are on the page, but the third request has to wait until one of the first
    // two is answered.
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(QStringLiteral("cloudTransfers.get")).size() == 2; }));
    // Gives a third request, had one been sent, the chance to arrive before the count is checked
    // again.
    QCoreApplication::processEvents();
    EXPECT_EQ(server_->requests_for(QStringLiteral("cloudTransfers.get")).size(), 2);
    const QString first = server_->requests_for(QStringLiteral("cloudTransfers.get")).first().id;
    // A failure frees the place just as a success would, so one transfer that is gone does not
    // stall the round.
    server_->complete(first, Answer::failure(QStringLiteral("gone"), QStringLiteral("gone")));
    ASSERT_TRUE(wait_until([&] { return server_->requests_for(QStringLiteral("cloudTransfers.get")).size() == 3; }));
    // Collected as a set, because the round has to cover every transfer but the order is not
    // prescribed.
    QSet<QString> asked;
    for (const auto &request : server_->requests_for(QStringLiteral("cloudTransfers.get")))
        asked.insert(request.params.value(QStringLiteral("transfer_id")).toString());
    EXPECT_EQ(asked, (QSet<QString> { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));

    // Actions: blank ids are refused, the rest carry what was given.
    EXPECT_FALSE(controller->cloudTransfersRename(QStringLiteral("  "), QStringLiteral("x")));
    // The id is valid here, so it is the blank expiry that causes the refusal.
    EXPECT_FALSE(controller->cloudTransfersExtendExpiry(QStringLiteral("a"), QStringLiteral(" ")));
    server_->script(QStringLiteral("cloudTransfers.rename"), Answer::held());
    // The new name goes out with its blanks and markup untouched, like the friendly name of a
    // send.
    EXPECT_TRUE(controller->cloudTransfersRename(QStringLiteral("a"), QStringLiteral(" <i>New</i> ")));
    // Names the transfer whose action is running. The rename is held, so it is still set when it
    // is read.
    EXPECT_EQ(controller->cloudTransfersActionId(), QStringLiteral("a"));
    ASSERT_TRUE(wait_until([&] { return !server_->requests_for(QStringLiteral("cloudTransfers.rename")).isEmpty(); }));
    EXPECT_EQ(server_->requests_for(QStringLiteral("cloudTransfers.rename")).last().params,
        (QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("a") },
            { QStringLiteral("friendly_name"), QStringLiteral(" <i>New</i> ") } }));
    // A busy list refuses a status round.
    EXPECT_FALSE(controller->cloudTransfersRefreshStatuses());
}

// The request ends in a signal that the window can act on, so the tests look at the signal and its
// arguments as well as the return value.
TEST_F(CloudFixture, ManageOpensTheCloudTabOnlyForTheActiveWorkspace)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy requested(controller.get(), &DesktopAppController::cloudTransferManagementRequested);
    // Sets the active workspace but leaves the user signed out, so the first refusal comes from
    // the missing sign-in.
    access.set_active_team(QStringLiteral("private_workspace"), false);
    EXPECT_FALSE(controller->cloudTransfersManage(QStringLiteral("t1"), QString()));
    access.set_signed_in(true);
    EXPECT_FALSE(controller->cloudTransfersManage(QString(), QString()));
    EXPECT_TRUE(requested.isEmpty());
    // An empty workspace and the short form "private" both lead to the active one, and the signal
    // carries its full name in either case.
    for (const QString &workspace : { QString(), QStringLiteral("private") }) {
        EXPECT_TRUE(controller->cloudTransfersManage(QStringLiteral("t1"), workspace));
        ASSERT_EQ(requested.size(), 1);
        // Takes the signal out of the spy, so the next round can again expect exactly one.
        EXPECT_EQ(requested.takeFirst(),
            (QVariantList { QStringLiteral("t1"), QStringLiteral("private_workspace") }));
    }
    // Another workspace goes through the workspace switch, which refuses one it does not know.
    EXPECT_FALSE(controller->cloudTransfersManage(QStringLiteral("t1"), QStringLiteral("team-9")));
    EXPECT_TRUE(requested.isEmpty());
}

} // namespace desktop_app_controller_cloud_test

namespace desktop_app_controller_cloud_test {

// The Cloud tab's rows from a loaded page, the focused transfer and the saved links.
TEST_F(CloudFixture, TheViewListMergesPagesFocusAndSavedLinks)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    // Builds a transfer as the list request returns it. The states describe one that is available,
    // so no row here is marked as closed.
    const auto record = [](const char *id, int funding, int cleanup, qint64 created) {
        return QJsonObject { { QStringLiteral("id"), QString::fromLatin1(id) },
            { QStringLiteral("funding"), funding }, { QStringLiteral("upload_state"), 3 },
            { QStringLiteral("delivery_state"), 2 }, { QStringLiteral("cleanup_state"), cleanup },
            { QStringLiteral("created_at"), created } };
    };
    const auto link = [](const char *id, const char *funding, const char *created) {
        // A saved link names its funding in words and gives its creation time as text, while a
        // transfer uses numbers for both. The merge has to compare the two forms.
        return QJsonObject { { QStringLiteral("id"), QString::fromLatin1(id) },
            { QStringLiteral("funding"), QString::fromLatin1(funding) },
            { QStringLiteral("created_at"), QString::fromLatin1(created) },
            { QStringLiteral("share_url"), QStringLiteral("https://share.example.test/c#cloud=v2&t=") + QString::fromLatin1(id) },
            { QStringLiteral("can_forget"), true } };
    };
    server_->script(QStringLiteral("cloudLinks.list"),
        Answer::success(QJsonObject { { QStringLiteral("links"),
            QJsonArray { link("b", "free_account", "200"), link("solo", "relay_subscription", "250"),
                link("f", "dero_zaru", "50") } } }));
    server_->script(QStringLiteral("cloudTransfers.list"),
        Answer::success(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("transfers"),
                QJsonArray { record("a", 2, 1, 300), record("b", 2, 1, 200), record("c", 3, 1, 100) } } } } }));
    // Reads the ids in display order, so one comparison covers the order as well as the content.
    const auto ids = [&] {
        QStringList list;
        for (const QVariant &row : controller->cloudTransfers())
            list.append(row.toMap().value(QStringLiteral("id")).toString());
        return list;
    };
    const auto load = [&](int funding, int cleanup) {
        ASSERT_TRUE(controller->cloudTransfersRefresh(funding, cleanup, QStringLiteral("recent")));
        // A refresh loads the page and the saved links separately, and the rows are complete once
        // both have arrived.
        ASSERT_TRUE(wait_until([&] { return !controller->cloudTransfersLoading() && !controller->savedCloudLinksLoading(); }));
    };

    // Focused "f" off the page; link-only "solo" placed by creation time between "a" and "b".
    server_->script(QStringLiteral("cloudTransfers.get"),
        Answer::success(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("transfer"), record("f", 1, 1, 50) } } } }));
    load(0, 0);
    ASSERT_TRUE(controller->cloudTransfersFocusMetadata(QStringLiteral("f")));
    ASSERT_TRUE(wait_until([&] { return !access.cloud_focus_pending(); }));
    // Newest first by creation time: a at 300, solo at 250, b at 200, c at 100 and f at 50. The
    // link for f adds no second row, since the focused transfer has the same id.
    EXPECT_EQ(ids(), (QStringList { QStringLiteral("a"), QStringLiteral("solo"), QStringLiteral("b"),
                         QStringLiteral("c"), QStringLiteral("f") }));
    const QVariantList rows = controller->cloudTransfers();
    // Known from its link alone, so it can be copied but has no details to show. Row c is the
    // opposite case, and b has both.
    const QVariantMap solo = rows.at(1).toMap();
    EXPECT_FALSE(solo.value(QStringLiteral("metadata_available")).toBool());
    EXPECT_TRUE(solo.value(QStringLiteral("can_copy_share_url")).toBool());
    const QVariantMap c = rows.at(3).toMap();
    EXPECT_TRUE(c.value(QStringLiteral("metadata_available")).toBool());
    EXPECT_FALSE(c.value(QStringLiteral("can_copy_share_url")).toBool());
    EXPECT_TRUE(rows.at(2).toMap().value(QStringLiteral("can_copy_share_url")).toBool());

    // Filtered to free storage: the focused Dero Zaru row and the subscription link drop out,
    // and a focused row that is on the page is listed once.
    load(2, 0);
    // The scripted page still contains c, whose funding is 3. It stays listed, so the page is
    // shown as the server returned it, and the filter is applied here just to the focused transfer
    // and the link-only rows.
    EXPECT_EQ(ids(), (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    server_->script(QStringLiteral("cloudTransfers.get"),
        Answer::success(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("transfer"), record("a", 2, 1, 300) } } } }));
    ASSERT_TRUE(controller->cloudTransfersFocusMetadata(QStringLiteral("a")));
    ASSERT_TRUE(wait_until([&] { return !access.cloud_focus_pending(); }));
    // The focused transfer is now also on the page, and the two must be merged into one row.
    EXPECT_EQ(ids().count(QStringLiteral("a")), 1);
    // A cleanup filter leaves link-only rows in.
    load(0, 4);
    // A link carries no cleanup state that could be compared with the filter, so the row is kept.
    EXPECT_TRUE(ids().contains(QStringLiteral("solo")));
}

} // namespace desktop_app_controller_cloud_test

namespace desktop_app_controller_cloud_test {

// While the transfers screen is shown, links of transfers that can no longer be downloaded are
// forgotten on their own; a failed run blocks the next until the user refreshes.
TEST_F(CloudFixture, UnavailableLinksAreForgottenWhileShownAndAFailureBlocksTheNextRun)
{
    // can_forget says whether a link may be removed; the run below has to respect it.
    const auto linkTo = [](const char *id, bool canForget) {
        return QJsonObject { { QStringLiteral("id"), QString::fromLatin1(id) },
            { QStringLiteral("share_url"), QStringLiteral("https://share.example.test/c#cloud=v2") },
            { QStringLiteral("can_forget"), canForget } };
    };
    server_->script(QStringLiteral("cloudLinks.list"),
        Answer::success(QJsonObject { { QStringLiteral("links"),
            QJsonArray { linkTo("gone", true), linkTo("kept", false) } } }));
    // Whatever transfer is asked about, the answer describes "gone" with delivery code 5, which
    // closes it and makes its link a candidate for forgetting.
    server_->script(QStringLiteral("cloudTransfers.get"),
        Answer::success(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("transfer"),
                QJsonObject { { QStringLiteral("id"), QStringLiteral("gone") },
                    { QStringLiteral("upload_state"), 3 }, { QStringLiteral("delivery_state"), 5 },
                    { QStringLiteral("cleanup_state"), 1 } } } } } }));
    server_->script(QStringLiteral("cloudLinks.forget"),
        Answer::failure(QStringLiteral("busy"), QStringLiteral("Saved links are busy")));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    const auto forgets = [&] { return server_->requests_for(QStringLiteral("cloudLinks.forget")); };

    // Nothing is called to forget a link. Showing the screen loads the links and the states, and
    // the run follows from those.
    controller->cloudTransfersSetVisible(true);
    ASSERT_TRUE(wait_until([&] { return forgets().size() == 1; }));
    // "kept" is left out, as its link may not be forgotten.
    EXPECT_EQ(forgets().first().params.value(QStringLiteral("transfer_ids")).toArray(),
        (QJsonArray { QStringLiteral("gone") }));
    // The failure reloads the list and stays on screen; no second run starts on its own.
    ASSERT_TRUE(wait_until([&] {
        // Two list requests: the first came with showing the screen, the second is the reload
        // after the failure. Waiting for both means the error is checked after the reload, which
        // must not clear it.
        return !controller->savedCloudLinksLoading()
            && server_->requests_for(QStringLiteral("cloudLinks.list")).size() == 2;
    }));
    EXPECT_EQ(controller->savedCloudLinksError(), QStringLiteral("Saved links are busy"));
    EXPECT_TRUE(access.cloud_links_auto_forget_suspended());
    // Reports the closed transfer once more while the link is still saved. That would be reason
    // enough for a run, so the unchanged count shows the block at work.
    ASSERT_TRUE(controller->cloudTransfersFocusMetadata(QStringLiteral("gone")));
    ASSERT_TRUE(wait_until([&] { return !access.cloud_focus_pending(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(forgets().size(), 1);

    // Hidden, the status round stops and nothing is forgotten any more.
    controller->cloudTransfersSetVisible(false);
    // From here on a run would succeed, so a failing answer cannot be the reason why none is seen.
    server_->script(QStringLiteral("cloudLinks.forget"),
        Answer::success(QJsonObject { { QStringLiteral("links"), QJsonArray {} } }));
    // A refresh by the user lifts the block left by the failure, which leaves the hidden screen as
    // the thing that prevents a run.
    ASSERT_TRUE(controller->cloudLinksRefresh());
    ASSERT_TRUE(wait_until([&] { return !controller->savedCloudLinksLoading(); }));
    // Lets a request that was just queued reach the server before the final count.
    QCoreApplication::processEvents();
    EXPECT_EQ(forgets().size(), 1);
}

} // namespace desktop_app_controller_cloud_test
