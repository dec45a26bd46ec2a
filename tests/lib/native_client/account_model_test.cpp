/*
 * Exercises the account model without a network: the tests catch each command it emits and play
 * the controller by handing an answer with the same id to apply. The model has one request in
 * flight and at most one read waiting behind it. A waiting read leaves only when the event loop
 * runs, so tests call drain between an answer and the next command. What a user would see is
 * checked through read states, messages, feedback and the completed signal. The tests at the end
 * cover the helpers that turn recovery codes into text and store them in a file.
 */
#include "native_client/account_model.h"

#include "support/qt_gtest_printers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <utility>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

QString str(const char *text) { return QString::fromUtf8(text); }

// Drives the model by hand: every command is recorded, answers are fed through `apply`.
class AccountModelTest : public ::testing::Test
{
protected:
    // Sender and receiver live on one thread, so these slots run inside the emit. The lists are
    // therefore up to date as soon as request, refresh or apply returns.
    AccountModelTest()
    {
        QObject::connect(&model, &AccountModel::command, &model,
            [this](const QJsonObject &command) { commands.append(command); });
        QObject::connect(&model, &AccountModel::completed, &model,
            [this](const QString &operation, bool ok) { completions.append({ operation, ok }); });
    }

    // Needs at least one recorded command, as do the two helpers below; last() must not be called
    // on an empty list.
    QString lastId() const { return commands.last().value(QStringLiteral("id")).toString(); }
    QString lastOperation() const
    {
        return commands.last().value(QStringLiteral("operation")).toString();
    }
    QJsonObject lastParameters() const
    {
        return commands.last().value(QStringLiteral("parameters")).toObject();
    }
    // An operation without an entry gives an empty string, which differs from "idle".
    QString state(const char *operation) const
    {
        return model.readStates().value(str(operation)).toString();
    }

    // Answers the most recent command. After drain has sent a waiting read, that is the new read
    // and no longer the one before it.
    void answer(bool ok, const QJsonObject &body = {}, const QJsonValue &error = {})
    {
        QJsonObject reply { { QStringLiteral("id"), lastId() }, { QStringLiteral("ok"), ok },
            { QStringLiteral("body"), body } };
        if (!error.isUndefined())
            reply.insert(QStringLiteral("error"), error);
        model.apply(reply);
    }

    // Runs the deferred queue work.
    static void drain() { QCoreApplication::processEvents(); }

    // Builds a well-formed settings answer. The flags are positional: plan allows history,
    // encryption, resumable transfers, detailed tracking, file names.
    static QJsonObject settingsBody(bool history, bool encryption, bool resumable, bool detailed,
        bool names)
    {
        return { { QStringLiteral("transfer_history_available"), history },
            { QStringLiteral("settings"),
                QJsonObject { { QStringLiteral("client_side_encryption_enabled"), encryption },
                    { QStringLiteral("resumable_transfers_enabled"), resumable },
                    { QStringLiteral("detailed_transfer_tracking_enabled"), detailed },
                    { QStringLiteral("store_file_names_enabled"), names } } } };
    }

    // Call it only while the model is idle. Otherwise refresh just queues the read and the answer
    // goes to the command already in flight. The ASSERT leaves this helper only, not the test that
    // called it.
    void loadSettings(const QJsonObject &body)
    {
        model.refresh(QStringLiteral("settings"));
        answer(true, body);
        ASSERT_EQ(state("settings"), QStringLiteral("ready"));
    }

    // Does not check the resulting state, so that a test can also feed in a malformed security
    // status.
    void loadSecurity(const QJsonObject &security)
    {
        model.refresh(QStringLiteral("mfa.status"));
        answer(true, security);
    }

    AccountModel model;
    QList<QJsonObject> commands;
    // One pair of operation and outcome per completed signal, in the order received.
    QList<QPair<QString, bool>> completions;
};

TEST_F(AccountModelTest, ACommandCarriesAFreshIdTheOperationAndItsParameters)
{
    ASSERT_TRUE(model.request(QStringLiteral("username"),
        { { QStringLiteral("username"), QStringLiteral("neo") } }));
    ASSERT_EQ(commands.size(), 1);
    // A UUID has 32 hex digits and 4 hyphens, 36 characters; the form with braces would have 38.
    EXPECT_EQ(lastId().size(), 36);
    EXPECT_FALSE(lastId().startsWith(QLatin1Char('{')));
    EXPECT_EQ(lastOperation(), QStringLiteral("username"));
    EXPECT_EQ(lastParameters().value(QStringLiteral("username")).toString(), QStringLiteral("neo"));
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(model.pendingOperation(), QStringLiteral("username"));
    // While busy, request refuses and does not queue. Only refresh has a waiting place, as the
    // next tests show.
    EXPECT_FALSE(model.request(QStringLiteral("profile")));
    EXPECT_EQ(commands.size(), 1);

    answer(true, { { QStringLiteral("username"), QStringLiteral("neo") } });
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.message(), QStringLiteral("Username updated."));
    EXPECT_EQ(model.feedback().value(QStringLiteral("ok")).toBool(), true);
    ASSERT_EQ(completions.size(), 1);
    EXPECT_EQ(completions.first(), qMakePair(QStringLiteral("username"), true));
}

// The waiting place holds one read. A newer refresh takes it over, and the displaced read must not
// stay "loading", since no answer will ever come for it.
TEST_F(AccountModelTest, OnlyTheLatestQueuedRefreshWaitsAndADisplacedOneGetsItsStateBack)
{
    model.refresh(QStringLiteral("profile"));
    answer(true, { { QStringLiteral("email"), QStringLiteral("a@b.test") } });
    model.refresh(QStringLiteral("sessions"));
    ASSERT_EQ(commands.size(), 2);

    // The sessions read is in flight, so this one only waits. Its state already says "loading"
    // although no command was sent.
    model.refresh(QStringLiteral("profile"));
    EXPECT_EQ(state("profile"), QStringLiteral("loading"));
    model.refresh(QStringLiteral("mfa.status"));
    // Back to "ready" and not "idle", because the profile was read successfully at the start of
    // the test.
    EXPECT_EQ(state("profile"), QStringLiteral("ready"));
    EXPECT_EQ(state("mfa.status"), QStringLiteral("loading"));
    EXPECT_EQ(commands.size(), 2);

    answer(true,
        { { QStringLiteral("sessions"), QJsonArray {} }, { QStringLiteral("complete"), true } });
    EXPECT_EQ(commands.size(), 2) << "the queued read waits for the next event-loop pass";
    drain();
    ASSERT_EQ(commands.size(), 3);
    EXPECT_EQ(lastOperation(), QStringLiteral("mfa.status"));
}

TEST_F(AccountModelTest, RefreshingTheReadInFlightDropsTheQueuedReadAndRestoresItsState)
{
    model.refresh(QStringLiteral("sessions"));
    model.refresh(QStringLiteral("profile"));
    EXPECT_EQ(state("profile"), QStringLiteral("loading"));
    // Asking again for the read in flight sends nothing new, but as the latest wish it still
    // empties the waiting place. The profile was never read, so it returns to "idle".
    model.refresh(QStringLiteral("sessions"));
    EXPECT_EQ(state("profile"), QStringLiteral("idle"));
    answer(true, { { QStringLiteral("complete"), true } });
    drain();
    // Neither a second sessions read nor the dropped profile read was sent.
    EXPECT_EQ(commands.size(), 1);
    EXPECT_EQ(state("sessions"), QStringLiteral("ready"));
}

// Builds its own model because the time limit, here 50 ms, is given to the constructor.
TEST(AccountModelTimeout, EndsTheRequestAndIgnoresTheLateAnswer)
{
    AccountModel model(nullptr, 50);
    QList<QJsonObject> commands;
    QObject::connect(&model, &AccountModel::command,
        [&](const QJsonObject &command) { commands.append(command); });
    QSignalSpy completed(&model, &AccountModel::completed);
    ASSERT_TRUE(model.request(QStringLiteral("password"), {}));
    // Waits behind the password request, so that another request is in flight when the late answer
    // arrives.
    model.refresh(QStringLiteral("profile"));
    // The 5000 ms only bound the wait on a slow machine; wait returns as soon as the signal
    // arrives, and it runs the event loop the timer needs.
    ASSERT_TRUE(completed.wait(5000));
    EXPECT_EQ(completed.first().at(0).toString(), QStringLiteral("password"));
    EXPECT_FALSE(completed.first().at(1).toBool());
    const QString text = QStringLiteral("The account request timed out. Refresh status before retrying.");
    EXPECT_EQ(model.message(), text);
    EXPECT_EQ(model.feedback(),
        (QJsonObject { { QStringLiteral("operation"), QStringLiteral("password") },
            { QStringLiteral("ok"), false }, { QStringLiteral("message"), text } }));
    // The waiting profile read has not left yet at this point; it goes out in the next event-loop
    // pass below.
    EXPECT_FALSE(model.busy());

    // The late answer of the timed-out request finds another request in flight.
    QCoreApplication::processEvents();
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands.last().value(QStringLiteral("operation")).toString(),
        QStringLiteral("profile"));
    const QJsonObject feedback = model.feedback();
    // Carries the id of the password request while the profile read is pending. The ids differ, so
    // the model must keep its feedback, stay busy and not emit completed again.
    model.apply({ { QStringLiteral("id"), commands.first().value(QStringLiteral("id")) },
        { QStringLiteral("ok"), true } });
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(model.feedback(), feedback);
    EXPECT_EQ(completed.size(), 1);
}

TEST_F(AccountModelTest, SettingsSaveIsRefusedWithoutAChangeItMayMake)
{
    // Without a settings read the model has no current values to compare the change with, so it
    // sends nothing.
    model.request(QStringLiteral("settings.save"),
        { { QStringLiteral("resumable_transfers_enabled"), true } });
    EXPECT_TRUE(commands.isEmpty()) << "settings not read yet";
    loadSettings(settingsBody(false, true, false, false, false));
    // Empties the list so that a command left over from loading cannot be taken for one sent by a
    // case.
    commands.clear();

    // The loaded answer has encryption on, everything else off and no history in the plan. "same
    // value" is refused because encryption is already true, "not a bool" because 1 is a number,
    // and "two entries" because a save carries exactly one change.
    const struct
    {
        const char *name;
        QJsonObject parameters;
    } cases[] = {
        { "same value", { { QStringLiteral("client_side_encryption_enabled"), true } } },
        { "unknown key", { { QStringLiteral("unknown_enabled"), true } } },
        { "not a bool", { { QStringLiteral("resumable_transfers_enabled"), 1 } } },
        { "two entries",
            { { QStringLiteral("resumable_transfers_enabled"), true },
                { QStringLiteral("client_side_encryption_enabled"), false } } },
        { "none", {} },
        { "disabled by the plan", { { QStringLiteral("store_file_names_enabled"), true } } },
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(model.request(QStringLiteral("settings.save"), c.parameters)) << c.name;
        EXPECT_TRUE(commands.isEmpty()) << c.name;
    }
    // The shortcut applies the same check as request.
    EXPECT_FALSE(model.saveGlobalSetting(QStringLiteral("client_side_encryption_enabled"), true));
    // Resumable transfers go from false to true, a real change. Its success shows that the
    // refusals came from the checks and not from a model that was still busy.
    EXPECT_TRUE(model.saveGlobalSetting(QStringLiteral("resumable_transfers_enabled"), true));
}

// Runs once with an accepted and once with a rejected save. In both, the model reads the settings
// again before it turns to a read that was already waiting.
TEST_F(AccountModelTest, EverySettingsSaveIsFollowedByAReReadBeforeTheQueuedRead)
{
    for (const bool ok : { true, false }) {
        SCOPED_TRACE(ok);
        // The first pass ends with the profile read unanswered; the reset drops it so that the
        // second pass starts idle.
        model.reset();
        commands.clear();
        loadSettings(settingsBody(true, true, false, false, false));
        ASSERT_TRUE(model.saveGlobalSetting(QStringLiteral("resumable_transfers_enabled"), true));
        EXPECT_EQ(lastParameters(),
            (QJsonObject { { QStringLiteral("resumable_transfers_enabled"), true } }));
        // Queued before the save is answered, so a plain first-come order would send it ahead of
        // the settings read.
        model.refresh(QStringLiteral("profile"));
        answer(ok, {}, ok ? QJsonValue() : QJsonValue(QStringLiteral("Denied")));
        // An accepted value shows at once, before the settings are read again; a rejected one
        // leaves the old value.
        EXPECT_EQ(model.globalSettings().value(QStringLiteral("resumable_transfers_enabled")).toBool(),
            ok);
        EXPECT_EQ(model.message(), ok ? QStringLiteral("Global settings saved.") : QStringLiteral("Denied"));
        // Even after a successful save the settings count as unconfirmed until the new read has
        // been answered.
        EXPECT_EQ(state("settings"), QStringLiteral("error"));

        drain();
        // The settings read overtakes the profile read, which keeps its place and its "loading"
        // state until the second drain sends it.
        EXPECT_EQ(lastOperation(), QStringLiteral("settings"));
        EXPECT_EQ(state("profile"), QStringLiteral("loading"));
        answer(true, settingsBody(true, true, ok, false, false));
        EXPECT_EQ(state("settings"), QStringLiteral("ready"));
        drain();
        EXPECT_EQ(lastOperation(), QStringLiteral("profile"));
    }
}

TEST_F(AccountModelTest, ASettingsReadWithoutItsBooleansFailsAndKeepsTheOldValues)
{
    // These values must survive all three bad answers below. The history flag and several switches
    // are true, so a fallback to defaults would show.
    loadSettings(settingsBody(true, true, true, false, false));
    const QJsonObject before = model.globalSettings();
    QJsonObject notBool = settingsBody(true, true, true, false, false);
    QJsonObject values = notBool.value(QStringLiteral("settings")).toObject();
    values.insert(QStringLiteral("store_file_names_enabled"), QStringLiteral("false"));
    notBool.insert(QStringLiteral("settings"), values);
    // Its switches are all false, unlike the loaded ones, so taking over just the valid part of
    // this answer would also be noticed.
    QJsonObject noHistory = settingsBody(false, false, false, false, false);
    noHistory.remove(QStringLiteral("transfer_history_available"));

    for (const QJsonObject &body : { notBool, noHistory, QJsonObject {} }) {
        model.refresh(QStringLiteral("settings"));
        answer(true, body);
        EXPECT_EQ(state("settings"), QStringLiteral("error"));
        EXPECT_EQ(model.message(), QStringLiteral("The account request failed. Try again."));
        EXPECT_EQ(model.globalSettings(), before);
        EXPECT_TRUE(model.transferHistoryAvailable());
        // The answer said ok, but the body failed the model's own check, and completed reports
        // that result.
        EXPECT_EQ(completions.last(), qMakePair(QStringLiteral("settings"), false));
    }
}

// The reasons have an order: unknown setting, then plan, then the setting it depends on. In the
// "plan without history" case each dependency is on and the plan reason still appears.
TEST_F(AccountModelTest, GlobalSettingDisabledReasons)
{
    const struct
    {
        const char *name;
        QJsonObject body;
        const char *setting;
        const char *reason;
    } cases[] = {
        { "unknown", settingsBody(true, true, true, true, true), "other_enabled",
            "This setting is unavailable." },
        { "encryption always", settingsBody(false, true, false, false, false),
            "client_side_encryption_enabled", "" },
        { "plan without history", settingsBody(false, true, true, true, true),
            "detailed_transfer_tracking_enabled", "This setting requires Brenmoor or Caldrith." },
        { "tracking needs resumable", settingsBody(true, true, false, false, false),
            "detailed_transfer_tracking_enabled", "Enable resumable transfers first." },
        { "tracking can always be turned off", settingsBody(true, true, false, true, false),
            "detailed_transfer_tracking_enabled", "" },
        { "names need tracking even while on", settingsBody(true, true, true, false, true),
            "store_file_names_enabled", "Enable detailed transfer tracking first." },
        { "names with tracking", settingsBody(true, true, true, true, false),
            "store_file_names_enabled", "" },
    };
    for (const auto &c : cases) {
        model.reset();
        loadSettings(c.body);
        EXPECT_EQ(model.globalSettingDisabledReason(str(c.setting)), str(c.reason)) << c.name;
    }
    // Before any settings read, even a known setting is reported as unavailable.
    model.reset();
    EXPECT_EQ(model.globalSettingDisabledReason(QStringLiteral("store_file_names_enabled")),
        QStringLiteral("This setting is unavailable."));
}

TEST_F(AccountModelTest, CredentialRequirements)
{
    const auto methods = [](std::initializer_list<const char *> names) {
        QJsonArray array;
        for (const char *name : names)
            array.append(str(name));
        return array;
    };
    // Argument order follows the object: ready, password, secondFactor, typed, then the accepted
    // methods.
    const auto req = [](bool ready, bool password, bool second, bool typed, QJsonArray m) {
        return QJsonObject { { QStringLiteral("ready"), ready },
            { QStringLiteral("password"), password }, { QStringLiteral("secondFactor"), second },
            { QStringLiteral("typed"), typed }, { QStringLiteral("methods"), m } };
    };
    const QJsonObject off { { QStringLiteral("totp_enabled"), false } };
    // Two-factor is on but no recovery codes are left, so "recovery_code" must not be offered as a
    // method.
    const QJsonObject onNoCodes { { QStringLiteral("totp_enabled"), true },
        { QStringLiteral("unused_recovery_code_count"), 0 } };
    const QJsonObject on { { QStringLiteral("totp_enabled"), true },
        { QStringLiteral("unused_recovery_code_count"), 3 } };
    // An empty optional means the security status was never read. With two-factor on, changing the
    // email asks for the second factor in place of the password, while changing the password asks
    // for both. Revoking a session takes one credential of a chosen type, hence typed. A status
    // whose flag is the string "true" gives the same result as no status.
    const struct
    {
        const char *name;
        std::optional<QJsonObject> security;
        const char *operation;
        QJsonObject expected;
    } cases[] = {
        { "username needs nothing", std::nullopt, "username", req(true, false, false, false, {}) },
        { "email before status", std::nullopt, "email", req(false, true, false, false, {}) },
        { "email without 2fa", off, "email", req(true, true, false, false, {}) },
        { "email with 2fa", on, "email",
            req(true, false, true, false, methods({ "totp", "recovery_code" })) },
        { "password with 2fa", onNoCodes, "password",
            req(true, true, true, false, methods({ "totp" })) },
        { "enroll while off", off, "mfa.enroll", req(true, true, false, false, {}) },
        { "enroll while on", on, "mfa.enroll", req(false, true, false, false, {}) },
        { "disable while off", off, "mfa.disable", req(false, true, false, false, {}) },
        { "disable before status", std::nullopt, "mfa.disable", req(false, true, false, false, {}) },
        { "disable while on", on, "mfa.disable",
            req(true, true, true, false, methods({ "totp", "recovery_code" })) },
        { "revoke with 2fa and no codes", onNoCodes, "sessions.revoke",
            req(true, false, false, true, methods({ "password", "totp" })) },
        { "revoke without 2fa", off, "sessions.revoke",
            req(true, false, false, true, methods({ "password" })) },
        { "status with a string flag",
            QJsonObject { { QStringLiteral("totp_enabled"), QStringLiteral("true") } }, "password",
            req(false, true, false, false, {}) },
        { "unknown operation", on, "profile", req(false, false, false, false, {}) },
    };
    for (const auto &c : cases) {
        // Without it, a case that has no security status would inherit the one from the case
        // before.
        model.reset();
        if (c.security)
            loadSecurity(*c.security);
        EXPECT_EQ(model.credentialRequirements(str(c.operation)), c.expected) << c.name;
    }
    model.reset();
    loadSecurity(on);
    const QJsonObject all = model.actionRequirements();
    // The combined object has one entry per action that has requirements; the entry compared below
    // must match the single lookup.
    EXPECT_EQ(all.keys().size(), 10);
    EXPECT_EQ(all.value(QStringLiteral("mfa.disable")).toObject(),
        model.credentialRequirements(QStringLiteral("mfa.disable")));
}

TEST_F(AccountModelTest, DeletionRequestReadiness)
{
    // Read once for the whole table. The offsets of 60 s into the past and 3600 s into the future
    // are wide enough that the test's own run time does not matter.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // 9007199254740991 is 2^53 - 1, the largest count that must be accepted. From 2^53 on, a JSON
    // number held as a double no longer tells neighbouring integers apart, so the table expects
    // 9007199254740992 to be refused.
    const QJsonObject impact { { QStringLiteral("personal_vaults"), 1 },
        { QStringLiteral("owned_teams"), 0 }, { QStringLiteral("owned_team_vaults"), 2 },
        { QStringLiteral("owned_team_members"), 9007199254740991.0 } };
    const auto body = [&](const QJsonObject &request, const QJsonObject &counts,
                          const QJsonArray &methods) {
        return QJsonObject { { QStringLiteral("action"), QStringLiteral("close_account") },
            { QStringLiteral("impact"), counts }, { QStringLiteral("credential_methods"), methods },
            { QStringLiteral("request"), request } };
    };
    const QJsonObject none { { QStringLiteral("state"), QStringLiteral("none") } };
    const QJsonArray both { QStringLiteral("password"), QStringLiteral("totp") };
    // Works on a copy with one count replaced, so each failing case has a single cause.
    const auto withImpact = [&](const char *key, const QJsonValue &value) {
        QJsonObject changed = impact;
        changed.insert(str(key), value);
        return changed;
    };
    const auto awaiting = [](double expires) {
        return QJsonObject { { QStringLiteral("state"), QStringLiteral("awaiting_confirmation") },
            { QStringLiteral("confirmation_expires_at"), expires } };
    };
    // A new request is possible when none is open or the open one's confirmation has expired. A
    // pending confirmation blocks it, and so does an answer whose request has no state.
    const struct
    {
        const char *name;
        QJsonObject body;
        bool ready;
    } cases[] = {
        { "no request yet", body(none, impact, both), true },
        { "confirmation expired", body(awaiting(double(now - 60)), impact, both), true },
        { "confirmation pending", body(awaiting(double(now + 3600)), impact, both), false },
        { "absent request", body({}, impact, both), false },
        { "negative count", body(none, withImpact("owned_teams", -1), both), false },
        { "fractional count", body(none, withImpact("owned_teams", 1.5), both), false },
        { "count too large", body(none, withImpact("owned_teams", 9007199254740992.0), both),
            false },
        { "missing count", body(none, withImpact("owned_teams", QJsonValue()), both), false },
        { "unknown method", body(none, impact, QJsonArray { QStringLiteral("password"), QStringLiteral("sms") }),
            false },
        { "no methods", body(none, impact, {}), false },
    };
    for (const auto &c : cases) {
        model.reset();
        model.refresh(QStringLiteral("deletion.status"));
        answer(true, c.body);
        EXPECT_EQ(model.credentialRequirements(QStringLiteral("deletion.request"))
                      .value(QStringLiteral("ready"))
                      .toBool(),
            c.ready)
            << c.name;
    }
    model.reset();
    model.refresh(QStringLiteral("deletion.status"));
    // An unknown method is left out of the offered list and the known ones keep their order. This
    // is separate from readiness, which the "unknown method" case above expects to be false.
    answer(true, body(none, impact, QJsonArray { QStringLiteral("password"), QStringLiteral("sms"), QStringLiteral("totp") }));
    EXPECT_EQ(model.credentialRequirements(QStringLiteral("deletion.request"))
                  .value(QStringLiteral("methods"))
                  .toArray(),
        both);
}

// The parameters and the credentials come in through separate arguments. Credential members found
// among the parameters are dropped, so that only what was entered as a credential is sent.
TEST_F(AccountModelTest, SubmitActionTakesCredentialsOnlyFromItsOwnArguments)
{
    loadSecurity({ { QStringLiteral("totp_enabled"), true },
        { QStringLiteral("unused_recovery_code_count"), 2 } });
    // Only new_password belongs to the action; the other four are credential members that must not
    // get through.
    const QJsonObject smuggled { { QStringLiteral("new_password"), QStringLiteral("next") },
        { QStringLiteral("current_password"), QStringLiteral("caller") },
        { QStringLiteral("code"), QStringLiteral("000000") },
        { QStringLiteral("recovery_code"), QStringLiteral("caller-code") },
        { QStringLiteral("credential"), QStringLiteral("caller") } };

    // The password keeps its spaces, since they can be part of it, while the recovery code is
    // trimmed to "rc-1".
    ASSERT_TRUE(model.submitAction(QStringLiteral("password"), smuggled, QStringLiteral(" pw "),
        QStringLiteral("recovery_code"), QStringLiteral("  rc-1 ")));
    EXPECT_EQ(lastParameters(),
        (QJsonObject { { QStringLiteral("new_password"), QStringLiteral("next") },
            { QStringLiteral("current_password"), QStringLiteral(" pw ") },
            { QStringLiteral("recovery_code"), QStringLiteral("rc-1") } }));
    // Frees the model. While it was busy, the next submit would be refused for an unrelated
    // reason.
    answer(true);

    ASSERT_TRUE(model.submitAction(QStringLiteral("sessions.revoke"),
        { { QStringLiteral("session_id"), QStringLiteral("s1") },
            { QStringLiteral("code"), QStringLiteral("x") } },
        QString(), QStringLiteral("totp"), QStringLiteral(" 123456 ")));
    // Here the credential travels as one object with type and value, not as separate members, and
    // the caller's stray code is gone.
    EXPECT_EQ(lastParameters(),
        (QJsonObject { { QStringLiteral("session_id"), QStringLiteral("s1") },
            { QStringLiteral("credential"),
                QJsonObject { { QStringLiteral("type"), QStringLiteral("totp") },
                    { QStringLiteral("value"), QStringLiteral("123456") } } } }));
    answer(true);

    // For this action the code is its own parameter and not a credential, so it passes through
    // unchanged, with its leading space.
    ASSERT_TRUE(model.submitAction(QStringLiteral("mfa.confirm"),
        { { QStringLiteral("code"), QStringLiteral(" 654321") } }, QString(), QString(), QString()));
    EXPECT_EQ(lastParameters(),
        (QJsonObject { { QStringLiteral("code"), QStringLiteral(" 654321") } }));
    answer(true);

    // The refusals that follow are, in turn: no password, an unknown kind of second factor, a code
    // that is blank after trimming, an empty recovery code with a password that does not stand in
    // for it, and enrolling while two-factor is already on.
    const int sent = commands.size();
    EXPECT_FALSE(model.submitAction(QStringLiteral("password"), {}, QString(),
        QStringLiteral("totp"), QStringLiteral("1")));
    EXPECT_FALSE(model.submitAction(QStringLiteral("password"), {}, QStringLiteral("pw"),
        QStringLiteral("sms"), QStringLiteral("1")));
    EXPECT_FALSE(model.submitAction(QStringLiteral("password"), {}, QStringLiteral("pw"),
        QStringLiteral("totp"), QStringLiteral("   ")));
    EXPECT_FALSE(model.submitAction(QStringLiteral("sessions.revoke"), {}, QStringLiteral("pw"),
        QStringLiteral("recovery_code"), QString()));
    EXPECT_FALSE(model.submitAction(QStringLiteral("mfa.enroll"), {}, QStringLiteral("pw"),
        QString(), QString()));
    EXPECT_EQ(commands.size(), sent);
}

TEST_F(AccountModelTest, ClearSensitiveDuringEnrolmentKeepsTheAnswersSecretsOut)
{
    loadSecurity({ { QStringLiteral("totp_enabled"), false } });
    ASSERT_TRUE(model.submitAction(
        QStringLiteral("mfa.enroll"), {}, QStringLiteral("pw"), QString(), QString()));
    QSignalSpy cleared(&model, &AccountModel::cleared);
    // Called while the enrolment request is still open, so there is no secret to remove yet. The
    // model has to remember the call and hold back the secrets when the answer comes.
    model.clearSensitive();
    EXPECT_EQ(cleared.size(), 1);
    answer(true,
        { { QStringLiteral("otpauth_uri"), QStringLiteral("otpauth://totp/x?secret=AAAA") },
            { QStringLiteral("manual_entry_key"), QStringLiteral("AAAA") },
            { QStringLiteral("issuer"), QStringLiteral("VorlenFile") } });
    // The message is still set, while enrolment and feedback stay empty.
    EXPECT_EQ(model.message(),
        QStringLiteral("Scan the QR code, then enter a code from your authenticator."));
    EXPECT_TRUE(model.enrollment().isEmpty());
    EXPECT_TRUE(model.feedback().isEmpty());
    // Only the harmless member is left; the URI and the manual key were taken out of the result
    // too.
    EXPECT_EQ(model.result(),
        (QJsonObject { { QStringLiteral("issuer"), QStringLiteral("VorlenFile") } }));

    // The next request clears the mark again.
    ASSERT_TRUE(model.submitAction(
        QStringLiteral("mfa.enroll"), {}, QStringLiteral("pw"), QString(), QString()));
    answer(true, { { QStringLiteral("manual_entry_key"), QStringLiteral("BBBB") } });
    EXPECT_EQ(model.enrollment().value(QStringLiteral("manual_entry_key")).toString(),
        QStringLiteral("BBBB"));
    // With these arguments the enrolment survives; the plain call after it removes it.
    model.clearSensitive(false, true);
    EXPECT_FALSE(model.enrollment().isEmpty());
    model.clearSensitive();
    EXPECT_TRUE(model.enrollment().isEmpty());
}

// Uses request directly, so none of the credential checks of submitAction apply here.
TEST_F(AccountModelTest, TwoFactorAnswersMoveTheOneTimeSecrets)
{
    const QJsonArray codes { QStringLiteral("aaaa-bbbb"), QStringLiteral("cccc-dddd") };
    model.request(QStringLiteral("mfa.confirm"), { { QStringLiteral("code"), QStringLiteral("1") } });
    answer(true, { { QStringLiteral("recovery_codes"), codes } });
    EXPECT_EQ(model.recoveryCodes(), codes);
    EXPECT_EQ(model.message(),
        QStringLiteral("Two-factor authentication enabled. Save your recovery codes."));
    // The codes belong to the two-factor set-up, so switching it off must also remove them from
    // the model.
    model.request(QStringLiteral("mfa.disable"), {});
    answer(true);
    EXPECT_TRUE(model.recoveryCodes().isEmpty());
    model.request(QStringLiteral("deletion.request"), {});
    // The answer holds only the expiry time. The model builds the request entry from it, in the
    // form a status read would give, so the pending state shows without another read.
    answer(true, { { QStringLiteral("confirmation_expires_at"), 1234 } });
    EXPECT_EQ(model.deletion().value(QStringLiteral("request")).toObject(),
        (QJsonObject { { QStringLiteral("state"), QStringLiteral("awaiting_confirmation") },
            { QStringLiteral("confirmation_expires_at"), 1234 } }));
}

TEST_F(AccountModelTest, BadAnswersAreFailuresOrIgnored)
{
    model.refresh(QStringLiteral("profile"));
    // Neither an answer with a foreign id nor the one below without an id may end the request.
    model.apply({ { QStringLiteral("id"), QStringLiteral("someone-else") },
        { QStringLiteral("ok"), true } });
    model.apply({ { QStringLiteral("ok"), true } });
    EXPECT_TRUE(model.busy());
    EXPECT_TRUE(completions.isEmpty());

    // The error is a number and not text, so the general message takes its place.
    model.apply({ { QStringLiteral("id"), lastId() }, { QStringLiteral("ok"), false },
        { QStringLiteral("error"), 42 } });
    EXPECT_EQ(state("profile"), QStringLiteral("error"));
    EXPECT_EQ(model.readErrors().value(QStringLiteral("profile")).toString(),
        QStringLiteral("The account request failed. Try again."));

    model.refresh(QStringLiteral("profile"));
    // A body that is not an object counts as an empty one. The profile has no required members, so
    // the read still succeeds, unlike a settings read.
    model.apply({ { QStringLiteral("id"), lastId() }, { QStringLiteral("ok"), true },
        { QStringLiteral("body"), QStringLiteral("not an object") } });
    EXPECT_EQ(state("profile"), QStringLiteral("ready"));
    EXPECT_TRUE(model.profile().isEmpty());

    model.refresh(QStringLiteral("sessions"));
    // Without a body there is no "complete" flag, and the list is then treated as partial.
    model.apply({ { QStringLiteral("id"), lastId() }, { QStringLiteral("ok"), true } });
    EXPECT_EQ(model.message(),
        QStringLiteral("Some regional sessions are unavailable. Refresh to try again."));
    model.refresh(QStringLiteral("sessions"));
    // "complete" is missing here too, yet the truncation text appears, so that flag takes
    // precedence.
    answer(true, { { QStringLiteral("truncated"), true } });
    EXPECT_EQ(model.message(),
        QStringLiteral("The most recent sessions are shown. Revoke old sessions and refresh to "
                       "see more."));
}

TEST_F(AccountModelTest, ResetDuringARequestIgnoresItsAnswer)
{
    model.refresh(QStringLiteral("profile"));
    // Waits behind the profile read, so the reset has both a request in flight and a waiting read
    // to drop.
    model.refresh(QStringLiteral("sessions"));
    const QString id = lastId();
    // Both spies start after the refreshes and count only what the reset and the late answer
    // cause.
    QSignalSpy resetOccurred(&model, &AccountModel::resetOccurred);
    QSignalSpy changed(&model, &AccountModel::changed);
    model.reset();
    EXPECT_EQ(resetOccurred.size(), 1);
    EXPECT_TRUE(model.readStates().isEmpty());
    model.apply({ { QStringLiteral("id"), id }, { QStringLiteral("ok"), true } });
    drain();
    // The single signal is from the reset itself; the late answer adds none.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(completions.isEmpty());
    EXPECT_EQ(commands.size(), 1);
}

// Slots may call back into the model while it is still emitting. The model has to check its state
// again after each signal before it goes on.
TEST_F(AccountModelTest, ReEntrantSlots)
{
    // A `changed` slot that resets: the command never leaves.
    {
        AccountModel inner;
        int sent = 0;
        QObject::connect(&inner, &AccountModel::command, [&] { ++sent; });
        bool resetOnce = true;
        QObject::connect(&inner, &AccountModel::changed, [&] {
            // The reset emits changed as well, so the flag lets only the first call through and
            // stops an endless recursion.
            if (std::exchange(resetOnce, false))
                inner.reset();
        });
        // Returns true although no command follows: the request was accepted and then cancelled by
        // the slot.
        EXPECT_TRUE(inner.request(QStringLiteral("profile")));
        EXPECT_EQ(sent, 0);
        EXPECT_FALSE(inner.busy());
    }
    // A `command` slot that answers at once, as the controller does when it cannot send.
    {
        AccountModel inner;
        QList<bool> done;
        QObject::connect(&inner, &AccountModel::command, [&](const QJsonObject &command) {
            // Runs inside request, before it returns, so the model must already have recorded the
            // id as pending when it emits the command.
            inner.apply({ { QStringLiteral("id"), command.value(QStringLiteral("id")) },
                { QStringLiteral("ok"), false },
                { QStringLiteral("error"), QStringLiteral("Reconnect to manage your account.") } });
        });
        QObject::connect(
            &inner, &AccountModel::completed, [&](const QString &, bool ok) { done.append(ok); });
        EXPECT_TRUE(inner.request(QStringLiteral("profile")));
        EXPECT_FALSE(inner.busy());
        EXPECT_EQ(done, QList<bool> { false });
        EXPECT_EQ(inner.readErrors().value(QStringLiteral("profile")).toString(),
            QStringLiteral("Reconnect to manage your account."));
    }
    // A `changed` slot of the answer that resets: no `completed` follows.
    {
        auto connection = QObject::connect(&model, &AccountModel::changed, [&] {
            // changed also fires when the read starts, while the model is busy, and from the
            // reset, which leaves no read states. The condition picks out the signal that belongs
            // to the answer and prevents recursion.
            if (!model.busy() && !model.readStates().isEmpty())
                model.reset();
        });
        model.refresh(QStringLiteral("profile"));
        answer(true);
        QObject::disconnect(connection);
        EXPECT_TRUE(completions.isEmpty());
    }
}

// The text has one code per line, each ended by a line feed, with spaces kept. One bad entry
// rejects the whole list instead of being skipped, and a code with a line break inside is refused
// because it would read as two codes.
TEST(RecoveryCodesText, Cases)
{
    const struct
    {
        const char *name;
        QJsonArray codes;
        std::optional<QString> text;
    } cases[] = {
        { "codes kept as issued", { QStringLiteral(" a1 "), QStringLiteral("b2") },
            QStringLiteral(" a1 \nb2\n") },
        { "empty", {}, std::nullopt },
        { "blank code", { QStringLiteral("a1"), QStringLiteral("  ") }, std::nullopt },
        { "not a string", { QStringLiteral("a1"), 7 }, std::nullopt },
        { "line feed", { QStringLiteral("a1\nb2") }, std::nullopt },
        { "carriage return", { QStringLiteral("a1\r") }, std::nullopt },
    };
    for (const auto &c : cases)
        EXPECT_EQ(recovery_codes_text(c.codes), c.text) << c.name;
}

TEST(SaveRecoveryCodesFile, WritesAnOwnerOnlyFileEvenOverAWiderOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("codes.txt"));
    // A success must clear text left from an earlier failure.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(save_recovery_codes_file(path, QStringLiteral("a1\nb2\n"), &error));
    EXPECT_TRUE(error.isEmpty());
    // Qt reports the owner's rights twice, as Owner and as User, when the current user owns the
    // file. These four flags therefore mean mode 0600.
    EXPECT_EQ(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ReadUser | QFileDevice::WriteUser);

    // Makes the existing file readable by everyone; saving over it must not keep those rights. The
    // save below also passes a null error pointer, which is allowed.
    QFile wide(path);
    ASSERT_TRUE(wide.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ASSERT_TRUE(save_recovery_codes_file(path, QStringLiteral("c3\n"), nullptr));
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    QFile read(path);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("c3\n"));
}

TEST(SaveRecoveryCodesFile, AFailedWriteLeavesTheExistingFileUntouched)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("codes.txt"));
    ASSERT_TRUE(save_recovery_codes_file(path, QStringLiteral("old\n"), nullptr));
    const QString failure
        = QStringLiteral("Could not save the recovery codes. Choose another location and try again.");

    // The file-size limit makes the write itself fail, whoever runs the test.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // 2 bytes are far less than the 18 of the new text. Only the soft limit is lowered, so the
    // process may raise it again afterwards.
    small.rlim_cur = 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    const bool saved = save_recovery_codes_file(path, QStringLiteral("a-new-longer-text\n"), &error);
    // The limit applies to the whole process, so it is lifted before any check runs; test output
    // redirected to a file would hit it as well.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(error, failure);

    QFile read(path);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("old\n"));
    // Hidden files are listed too, so a temporary file left behind by the failed save would show
    // up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("codes.txt") });

    // An empty path, an empty text and a directory as the target all end in the same message.
    for (const auto &[target, text] : { std::pair { QString(), QStringLiteral("a\n") },
             std::pair { path, QString() }, std::pair { dir.path(), QStringLiteral("a\n") } }) {
        // Keeps the message of the previous failure from satisfying the check below.
        error.clear();
        EXPECT_FALSE(save_recovery_codes_file(target, text, &error));
        EXPECT_EQ(error, failure);
    }
}

} // namespace
} // namespace vorlen::native
