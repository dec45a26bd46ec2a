// The relay workspace's limits as the agent publishes them, and what waits for them.

#include "desktop_app_controller_fixture.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <functional>

namespace desktop_app_controller_product_context_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

// The one text expected for each malformed context in the refusal table. It is compared with
// relayContextError() as a whole, so a new wording in the controller must be repeated here.
const QString kInvalid = QStringLiteral("VorlenFile Agent provided invalid workspace limits.");

// Builds a context the controller accepts when `key` and `workspace` match its own current ones.
// Tests start from this and break single values through with(), so a refusal can be put down to
// the changed value. The plan cap of 1000 and the pass cap of 5000 are also the two bounds the
// purchase test measures its files against.
QJsonObject valid_context(const QString &key, const QString &workspace)
{
    // The key and the pass id are padded with spaces on purpose: contexts built here are expected
    // to be accepted, which shows that the padding is tolerated. An empty `key` therefore arrives
    // as two spaces, not as an empty string.
    return QJsonObject {
        { QStringLiteral("context_key"), QStringLiteral(" %1 ").arg(key) },
        { QStringLiteral("workspace_id"), workspace },
        { QStringLiteral("loading"), false },
        { QStringLiteral("ready"), true },
        { QStringLiteral("entitlements"),
            QJsonObject { { QStringLiteral("loaded"), true },
                { QStringLiteral("resume_enabled"), true },
                { QStringLiteral("teams_enabled"), false },
                { QStringLiteral("overage_enabled"), false },
                { QStringLiteral("billing_enabled"), true },
                { QStringLiteral("vault_sync_enabled"), false },
                { QStringLiteral("plan"), QStringLiteral("plus") },
                { QStringLiteral("max_file_size"), 1000 } } },
        { QStringLiteral("account_settings"),
            QJsonObject { { QStringLiteral("loaded"), true },
                { QStringLiteral("client_side_encryption_enabled"), false },
                { QStringLiteral("resumable_transfers_enabled"), true },
                { QStringLiteral("detailed_transfer_tracking_enabled"), false },
                { QStringLiteral("store_file_names_enabled"), true } } },
        { QStringLiteral("dero_zarues"),
            QJsonArray { QJsonObject { { QStringLiteral("dero_zaru_id"), QStringLiteral(" 17 ") },
                { QStringLiteral("tier"), QStringLiteral("T2") },
                { QStringLiteral("max_file_size"), 5000 } } } },
        { QStringLiteral("dero_zarues_loaded"), true },
        { QStringLiteral("dero_zarues_supported"), true },
        { QStringLiteral("client_side_encryption_enabled"), false },
    };
}

// Sets `value` at a path of object keys ("a/b") or of the first pass ("pass/key").
QJsonObject with(QJsonObject context, const QString &path, const QJsonValue &value)
{
    // Parts after the second are ignored, so a path reaches at most one level below the top:
    // "entitlements/max_file_size" works, a third level does not.
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.size() == 1) {
        // An undefined value means the key has to be absent, which lets a table test a missing
        // field beside one of the wrong type.
        if (value.isUndefined())
            context.remove(path);
        else
            context.insert(path, value);
        return context;
    }
    // "pass" is no key of the context but a short name for the first entry of the array. It has to
    // be caught before the general branch below, which would add a new object called "pass" and
    // leave the real entry as it was.
    if (parts.first() == QLatin1String("pass")) {
        // Qt hands JSON arrays and objects out as copies. The changed pass must go back into the
        // array and the array back into the context, or the change is lost. The array needs an
        // entry at index 0, which valid_context() provides.
        QJsonArray passes = context.value(QStringLiteral("dero_zarues")).toArray();
        QJsonObject pass = passes.at(0).toObject();
        pass.insert(parts.at(1), value);
        passes[0] = pass;
        context.insert(QStringLiteral("dero_zarues"), passes);
        return context;
    }
    // This is a copy as well, hence the insert at the end. A parent that is missing or no object
    // reads as an empty object here, so the path would be created and not reported.
    QJsonObject inner = context.value(parts.first()).toObject();
    if (value.isUndefined())
        inner.remove(parts.at(1));
    else
        inner.insert(parts.at(1), value);
    context.insert(parts.first(), inner);
    return context;
}

// Gives each test a signed-in controller with an empty agent startup result. Contexts do not come
// from an agent: tests pass them in through access_->product_context() and then read the outcome
// from the controller or through the test access.
class ProductContextFixture : public ControllerFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the lines below use store_ and secure_store_, which
        // this class inherits.
        ControllerFixture::SetUp();
        vorlen::desktop::DesktopActiveSession session;
        // The padding checks that the account id is trimmed before it becomes part of the context
        // key: the key test expects "guid-1:private" without spaces.
        session.global_account_guid = QStringLiteral(" guid-1 ");
        // The API, app and web addresses all differ, so the check of cloud_origin() can tell which
        // of them was taken. It expects this one.
        session.api_base_url = QUrl(QStringLiteral("https://api.eu.example.test"));
        session.app_base_url = QUrl(QStringLiteral("https://eu.example.test"));
        resolver_ = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(
            vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
        // The session is in place before the controller receives the resolver, so the controller
        // can find the account from its first look.
        resolver_->set_active_session_override(session);
        controller_ = std::make_unique<DesktopAppController>(resolver_.get(), &secure_store_,
            QUrl(QStringLiteral("https://web.example.test")), false, store_.get(), nullptr,
            DesktopAgentStartupResult {});
        access_ = std::make_unique<DesktopAppControllerTestAccess>(*controller_);
        // Sets the state directly, without a sign-in. relayProductContextReady() needs it besides
        // valid limits, as the next tests show by switching it off.
        access_->set_signed_in(true);
    }

    // Runs what the controller deferred to the next turn of the event loop.
    static void next_turn() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }

    // The order of these members matters. They are destroyed from the last to the first, so
    // access_ goes before the controller it refers to, and the controller before the resolver it
    // holds by raw pointer.
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver_;
    std::unique_ptr<DesktopAppController> controller_;
    std::unique_ptr<DesktopAppControllerTestAccess> access_;
};

// The key is the account id, a colon and the workspace. A team appears under its own id, as in
// "guid-1:team-7", while a private workspace appears as "private" whatever its id is.
TEST_F(ProductContextFixture, TheKeyNamesTheAccountAndTheRelayWorkspace)
{
    EXPECT_EQ(access_->context_key(), QStringLiteral("guid-1:private"));
    vorlen::desktop::teams::TeamWorkspace team;
    team.workspace_id = QStringLiteral("team-7");
    vorlen::desktop::teams::TeamWorkspace personal;
    personal.workspace_id = QStringLiteral("p-1");
    // This flag decides, not the id: with it "p-1" gives "guid-1:private", so the id does not show
    // up in the key.
    personal.private_workspace = true;
    access_->set_team_rows({ team, personal });
    access_->set_active_team(QStringLiteral("team-7"), false);
    EXPECT_EQ(access_->context_key(), QStringLiteral("guid-1:team-7"));
    access_->set_active_team(QStringLiteral("p-1"), false);
    EXPECT_EQ(access_->context_key(), QStringLiteral("guid-1:private"));
    EXPECT_EQ(access_->cloud_origin(), QUrl(QStringLiteral("https://api.eu.example.test")));
}

// Follows one accepted context through to the getters, the pending refresh flag and the change
// signals, then checks what readiness depends on besides the limits.
TEST_F(ProductContextFixture, AValidContextMakesTheLimitsReady)
{
    QSignalSpy relay(controller_.get(), &DesktopAppController::relayStateChanged);
    QSignalSpy vault(controller_.get(), &DesktopAppController::vaultStateChanged);
    // Set beforehand so that the check further down can see the accepted context clear it.
    access_->set_force_refresh(true);
    access_->product_context(valid_context(access_->context_key(), QStringLiteral("private")));
    EXPECT_TRUE(controller_->relayProductContextReady());
    EXPECT_TRUE(access_->limits_loaded());
    EXPECT_FALSE(access_->force_refresh());
    EXPECT_EQ(access_->relay_entitlements().plan, QStringLiteral("plus"));
    EXPECT_EQ(access_->relay_entitlements().max_file_size, 1000);
    EXPECT_EQ(access_->file_pass_count(), 1);
    EXPECT_FALSE(controller_->relayClientEncryptionEnabled());
    EXPECT_TRUE(controller_->relayStoreFileNamesEnabled());
    // The relay signal may come more than once for one context, but the vault signal is held to
    // exactly one.
    EXPECT_GE(relay.count(), 1);
    EXPECT_EQ(vault.count(), 1);

    // Signed out, the same limits are not the account's any more.
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->relayProductContextReady());

    // A maximum file size of 0 is a plan that allows nothing, not a malformed one.
    access_->set_signed_in(true);
    // The lower bounds differ by field: a plan's 0 is accepted here, while the refusal table below
    // expects a plan's -1 and a pass's 0 to be turned down.
    access_->product_context(with(valid_context(access_->context_key(), QStringLiteral("private")),
        QStringLiteral("entitlements/max_file_size"), 0));
    EXPECT_TRUE(controller_->relayProductContextReady());
}

// The key and the workspace id must both match the controller's own. A context that fails this is
// dropped without an error or a signal, unlike a malformed one, which is reported.
TEST_F(ProductContextFixture, AContextOfAnotherAccountOrWorkspaceChangesNothing)
{
    QSignalSpy relay(controller_.get(), &DesktopAppController::relayStateChanged);
    QSignalSpy vault(controller_.get(), &DesktopAppController::vaultStateChanged);
    const QString key = access_->context_key();
    // In order: another account, the right key with another workspace id, a blank key, and an
    // empty workspace id.
    for (const QJsonObject &context :
        { valid_context(QStringLiteral("guid-2:private"), QStringLiteral("private")),
            valid_context(key, QStringLiteral("team-7")),
            valid_context(QString(), QStringLiteral("private")), valid_context(key, QString()) }) {
        access_->product_context(context);
        EXPECT_FALSE(access_->limits_loaded());
    }
    EXPECT_EQ(relay.count(), 0);
    EXPECT_EQ(vault.count(), 0);
    // valid_context() sets this to false, so a value of true shows that nothing of the four
    // contexts was applied.
    EXPECT_TRUE(controller_->relayClientEncryptionEnabled());
}

// A malformed context closes the limits for use but does not wipe them: readiness goes away, a
// retry starts, and the plan and pass of the last good context stay stored.
TEST_F(ProductContextFixture, MalformedLimitsAreRefusedAndThePreviousOnesKept)
{
    const QString key = access_->context_key();
    const QJsonObject valid = valid_context(key, QStringLiteral("private"));
    // Each row breaks one rule. Pass ids must be plain decimal digits without a leading zero, so
    // "0123" and "12a" fail where " 17 " passes. Switches must be real booleans, so "true" and 1
    // fail. The pass list must be an array of objects, so both [5] and {} fail.
    const struct
    {
        const char *path;
        QJsonValue value;
    } cases[] = {
        { "pass/dero_zaru_id", QStringLiteral("0123") },
        { "pass/dero_zaru_id", QStringLiteral("12a") },
        { "pass/tier", QStringLiteral("T5") },
        { "pass/max_file_size", 0 },
        { "entitlements/max_file_size", QJsonValue::Undefined },
        { "entitlements/max_file_size", -1 },
        { "entitlements/loaded", false },
        { "entitlements/teams_enabled", QStringLiteral("true") },
        { "entitlements/relay_transfer_policy", QStringLiteral("unlimited") },
        { "account_settings/loaded", false },
        { "account_settings/store_file_names_enabled", 1 },
        { "dero_zarues", QJsonArray { 5 } },
        { "dero_zarues", QJsonObject {} },
        { "dero_zarues_loaded", QStringLiteral("true") },
        { "client_side_encryption_enabled", QJsonValue::Undefined },
        { "entitlements", QJsonValue::Undefined },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Each round begins from accepted limits, so the refusal is seen as a change from ready
        // and no error of an earlier row can satisfy the checks.
        access_->product_context(valid);
        ASSERT_TRUE(controller_->relayProductContextReady());
        // A retry still running from the row before would make the retry check below pass by
        // itself, so it is stopped first.
        access_->stop_context_retry();
        access_->set_relay_purchase_refresh(true);
        access_->product_context(with(valid, QString::fromLatin1(c.path), c.value));
        EXPECT_FALSE(controller_->relayProductContextReady());
        EXPECT_FALSE(access_->limits_loaded());
        EXPECT_FALSE(access_->context_loading());
        EXPECT_EQ(controller_->relayContextError(), kInvalid);
        EXPECT_TRUE(access_->context_retry_running());
        // The scheduled retry keeps a refresh after a purchase open and quiet.
        EXPECT_TRUE(access_->relay_purchase_refresh());
        EXPECT_EQ(controller_->relayError(), QString());
        // An accepted context clears this flag, so finding it set shows that the refusal itself
        // asks for the next read to be forced.
        EXPECT_TRUE(access_->force_refresh());
        EXPECT_EQ(access_->relay_entitlements().plan, QStringLiteral("plus"));
        EXPECT_EQ(access_->file_pass_count(), 1);
    }
}

// A context that is well formed but not ready takes the old limits away, unlike a malformed one:
// the plan becomes empty and the pass count 0.
TEST_F(ProductContextFixture, LoadingAndFailedContextsResetTheLimits)
{
    const QString key = access_->context_key();
    const QJsonObject valid = valid_context(key, QStringLiteral("private"));
    // The rows cover a context still loading, one that ended without a reason and gets the
    // standard text, and one whose own reason is shown trimmed of its spaces.
    const struct
    {
        const char *name;
        QJsonObject context;
        bool loading;
        QString error;
    } cases[] = {
        { "loading", with(valid, QStringLiteral("loading"), true), true, QString() },
        { "gave up", with(valid, QStringLiteral("ready"), false), false,
            QStringLiteral("Could not load workspace limits.") },
        { "gave up with a reason",
            with(with(valid, QStringLiteral("ready"), false), QStringLiteral("error"),
                QStringLiteral(" Plan service down ")),
            false, QStringLiteral("Plan service down") },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        access_->product_context(valid);
        access_->stop_context_retry();
        access_->clear_context_errors();
        access_->set_relay_purchase_refresh(true);
        access_->product_context(c.context);
        EXPECT_FALSE(access_->limits_loaded());
        EXPECT_EQ(access_->context_loading(), c.loading);
        // The public getter reports loading in all three rows, even where the internal flag above
        // is false. In those rows a retry is running, as the next checks show.
        EXPECT_TRUE(controller_->relayContextLoading());
        EXPECT_EQ(controller_->relayContextError(), c.error);
        EXPECT_EQ(access_->context_retry_running(), !c.loading);
        EXPECT_TRUE(access_->relay_purchase_refresh());
        EXPECT_EQ(controller_->relayError(), QString());
        EXPECT_TRUE(access_->relay_entitlements().plan.isEmpty());
        EXPECT_EQ(access_->file_pass_count(), 0);
        EXPECT_TRUE(controller_->relayResumableTransfersEnabled());
        // The valid context had this switched on, so false shows a return to the default and not a
        // value left over.
        EXPECT_FALSE(controller_->relayStoreFileNamesEnabled());
    }
}

// A send can be parked until limits for its key arrive. It continues in a later turn of the event
// loop, so whatever happens before that turn can still drop it or keep it waiting.
TEST_F(ProductContextFixture, AWaitingSendContinuesOnlyWithTheLimitsItWaitedFor)
{
    const QString key = access_->context_key();
    const QJsonObject valid = valid_context(key, QStringLiteral("private"));
    // Nothing is staged, so reaching the send confirmation shows its first refusal.
    const QString reached = QStringLiteral("Select files before beginning the transfer.");
    const struct
    {
        const char *name;
        // An empty function marks the case that acts after the context has arrived and before the
        // deferred turn. The others act before the context.
        std::function<void()> meanwhile;
        bool stillWaiting;
        bool confirmed;
    } cases[] = {
        { "unchanged", [] {}, false, true },
        { "the selection changed", [&] { access_->change_selection(); }, false, false },
        { "a forced refresh first", [&] { access_->set_force_refresh(true); }, true, false },
        { "signed out before the next turn", nullptr, false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one controller, and earlier ones leave it signed out, with a refresh
        // forced or with an error shown, so all three are reset here.
        access_->set_signed_in(true);
        access_->set_force_refresh(false);
        access_->set_relay_errors(QString(), QString());
        access_->await_begin(key);
        if (c.meanwhile)
            c.meanwhile();
        access_->product_context(valid);
        if (!c.meanwhile)
            access_->set_signed_in(false);
        // Without this turn the deferred part would not have run, and the checks would see the
        // state before the decision.
        next_turn();
        EXPECT_EQ(access_->begin_awaiting(), c.stillWaiting);
        EXPECT_EQ(controller_->relayError(), c.confirmed ? reached : QString());
    }

    // Another refresh already on its way decides.
    access_->set_signed_in(true);
    access_->set_force_refresh(false);
    access_->set_relay_errors(QString(), QString());
    access_->await_begin(key);
    access_->set_context_request(QStringLiteral("in-flight"));
    access_->product_context(valid);
    next_turn();
    // The limits did arrive, but with a request still open the send stays parked and says nothing.
    EXPECT_TRUE(access_->begin_awaiting());
    EXPECT_TRUE(controller_->relayError().isEmpty());
}

// After a purchase the refreshed limits decide whether the staged files can use a pass: they must
// be over the plan cap of 1000 and within the pass cap of 5000.
TEST_F(ProductContextFixture, ARefreshedPurchaseOffersThePassWhenItFits)
{
    const QString key = access_->context_key();
    const QJsonObject valid = valid_context(key, QStringLiteral("private"));
    // Traced with those caps: 4000 is over 1000 and within 5000, so it is offered; 900 needs no
    // pass; a bundle of 6000 exceeds the pass; with nothing staged there is nothing to offer.
    const struct
    {
        const char *name;
        int files;
        qint64 fileSize;
        qint64 rawSize;
        bool offered;
    } cases[] = {
        { "one file over the cap, within the pass", 1, 4000, 4000, true },
        { "one file within the cap", 1, 900, 900, false },
        { "a bundle over the pass", 3, 6000, 6000, false },
        { "a bundle within the pass", 3, 4000, 4000, true },
        { "nothing staged", 0, 0, 0, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        access_->stage_sizes(c.files, c.fileSize, c.rawSize);
        // Stands for the notice shown while the purchase is awaited. The context must clear it at
        // once, before the offer is made.
        access_->set_relay_errors(QStringLiteral("Waiting for your purchase"), QString());
        access_->set_purchase_refresh_pending();
        access_->product_context(valid);
        EXPECT_FALSE(access_->purchase_refresh_pending());
        EXPECT_TRUE(controller_->relayError().isEmpty());
        // The pending flag and the notice are settled as the context arrives, but the offer itself
        // is deferred, so its result can be read only after this turn.
        next_turn();
        // Without an agent link, reaching the send confirmation ends at the hand-over.
        EXPECT_EQ(controller_->relayError(),
            c.offered ? QStringLiteral("Could not contact VorlenFile Agent.") : QString());
    }
}

} // namespace desktop_app_controller_product_context_test
