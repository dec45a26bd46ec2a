// The public Vault Intake seen by a sender: links read into an intake, its manifest loaded
// anonymously from the devservice, and the browser verification an upload may need.
#include "../agent_vault_test_support.h"

#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_service.h"
#include "desktop_client/vault/vault_intake_link.h"

#include <QEvent>
#include <QObject>
#include <QTimer>

namespace vorlen::desktop::agent_detail::agent_vault_public_intake_test {

using vault_testing::SeedAccount;
using vault_testing::VaultAgent;

struct LinkCase
{
    const char *label;
    QString link;
    bool allow_local_http;
    QString token;
    QString api_base;
    QString public_url;
};

TEST(PublicVaultIntakeLink, ReadsEveryAcceptedFormAndRefusesTheRest)
{
    const QUrl base(QStringLiteral("https://app.example:8443/start"));
    const LinkCase cases[] = {
        {"a bare token", QStringLiteral("  tok123 "), false, QStringLiteral("tok123"),
         QStringLiteral("https://app.example:8443"), QStringLiteral("https://app.example:8443/vault-intake/tok123")},
        {"a full address with a port and more parts", QStringLiteral("https://h.example:9000/en/vault-intake/t%20k/extra/x"),
         false, QStringLiteral("t k"), QStringLiteral("https://h.example:9000"),
         QStringLiteral("https://h.example:9000/vault-intake/t%20k")},
        {"a host-relative path", QStringLiteral("/vault-intake/abc"), false, QStringLiteral("abc"),
         QStringLiteral("https://app.example:8443"), QStringLiteral("https://app.example:8443/vault-intake/abc")},
        {"no scheme means https", QStringLiteral("h.example/vault-intake/abc"), false, QStringLiteral("abc"),
         QStringLiteral("https://h.example"), QStringLiteral("https://h.example/vault-intake/abc")},
        {"only the first intake part counts", QStringLiteral("https://h.example/vault-intake/a/vault-intake/b"), false,
         QStringLiteral("a"), QStringLiteral("https://h.example"), QStringLiteral("https://h.example/vault-intake/a")},
        {"loopback http", QStringLiteral("http://127.0.0.1:4000/vault-intake/t"), false, QStringLiteral("t"),
         QStringLiteral("http://127.0.0.1:4000"), QStringLiteral("http://127.0.0.1:4000/vault-intake/t")},
        {"remote http with the switch", QStringLiteral("http://remote.example/vault-intake/t"), true,
         QStringLiteral("t"), QStringLiteral("http://remote.example"),
         QStringLiteral("http://remote.example/vault-intake/t")},
        {"empty", QString(), false, {}, {}, {}},
        {"blank", QStringLiteral("   "), false, {}, {}, {}},
        {"the word alone is a token on the base", QStringLiteral("vault-intake"), false, QStringLiteral("vault-intake"),
         QStringLiteral("https://app.example:8443"), QStringLiteral("https://app.example:8443/vault-intake/vault-intake")},
        {"the intake part last", QStringLiteral("https://h/x/vault-intake"), false, {}, {}, {}},
        {"a token of spaces", QStringLiteral("https://h/vault-intake/%20%20/x"), false, {}, {}, {}},
        {"another scheme", QStringLiteral("ftp://h/vault-intake/t"), false, {}, {}, {}},
        {"javascript", QStringLiteral("javascript://h/vault-intake/t"), true, {}, {}, {}},
        {"remote http without the switch", QStringLiteral("http://remote.example/vault-intake/t"), false, {}, {}, {}},
        {"a case that is not the part", QStringLiteral("https://h/Vault-Intake/t"), false, {}, {}, {}},
        {"a dot step for a token", QStringLiteral("h.example/vault-intake/."), false, {}, {}, {}},
        {"an encoded parent step for a token", QStringLiteral("https://h/vault-intake/%2E%2E/x"), false, {}, {}, {}},
        {"a host-relative path's dot step resolves away", QStringLiteral("/vault-intake/./x"), false,
         QStringLiteral("x"), QStringLiteral("https://app.example:8443"),
         QStringLiteral("https://app.example:8443/vault-intake/x")},
    };
    for (const LinkCase &c : cases) {
        const vault::ParsedVaultIntakeLink parsed = vault::parse_vault_intake_link(c.link, base, c.allow_local_http);
        EXPECT_EQ(parsed.token, c.token) << c.label;
        EXPECT_EQ(parsed.api_base_url.toString(), c.api_base) << c.label;
        EXPECT_EQ(parsed.public_url.toString(QUrl::FullyEncoded), c.public_url) << c.label;
    }
    // A host-relative path needs a base; as user input it has no host.
    EXPECT_TRUE(vault::parse_vault_intake_link(QStringLiteral("/vault-intake/abc"), QUrl(), false).token.isEmpty());
    // A bare token without a base has nowhere to go.
    EXPECT_TRUE(vault::parse_vault_intake_link(QStringLiteral("abc"), QUrl(), false).token.isEmpty());
}

class AgentVaultPublicIntakeTest : public vault_testing::SeededVaultTest
{
protected:
    void SetUp() override
    {
        SeededVaultTest::SetUp();
        context.installEventFilter(&deliveries);
        owner = seed.account(QStringLiteral("olga"));
        ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Olga home")));
    }

    // An intake of Olga's that a sender reaches by its token.
    QString make_intake(bool human_check)
    {
        vault::VaultIntakeSettings settings;
        settings.require_human_verification = human_check;
        auto intake = seed.intake_vault(owner, QStringLiteral("Drop box"), settings, QString());
        EXPECT_TRUE(intake) << seed.last_error().toStdString();
        intake_vault_id = intake ? intake->vault_id : QString();
        return intake ? seed.intake_token(*intake) : QString();
    }

    // The sender: Ada's agent frame, not signed in to Olga's vault; the intake service on it.
    void start_sender(int max_polls = 310)
    {
        sender = std::make_unique<VaultAgent>(host, seed, ada, secrets, dir.filePath(QStringLiteral("sender.sqlite")),
                                              AgentVaultRuntimeService::Configuration{1, 1, 250, 1250});
        AgentVaultPublicVaultIntakeService::Dependencies deps{
            sender->runtime().public_vault_intake_runtime_references(),
            [this] { return host.base_url(); },
            15000,
            &context,
            &sender->pool(),
            max_polls,
            [this] { return work_allowed; },
            &runtime_support::fallback_error,
            [this] {
                ++publishes;
                return sender->snapshot();
            },
            &make_agent_vault_snapshot_response,
            false,
            {},
            [this](AgentPublicVaultIntakeUploadBatch batch, AgentVaultPublicVaultIntakeService::Callback callback) {
                batches.push_back(std::move(batch));
                if (callback)
                    callback(true, sender->snapshot());
            },
            agent_vault_feature_unavailable_handler()};
        service = std::make_unique<AgentVaultPublicVaultIntakeService>(std::move(deps));
    }

    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        const auto holder = start(method, params);
        EXPECT_TRUE(vf::test_support::wait_until([&] { return holder->has_value(); }, 30000)) << method.toStdString();
        return holder->value_or(QJsonObject());
    }

    std::shared_ptr<std::optional<QJsonObject>> start(const QString &method, const QJsonObject &params = {})
    {
        auto holder = std::make_shared<std::optional<QJsonObject>>();
        service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("p-%1").arg(++ids)},
                                        {QStringLiteral("method"), method},
                                        {QStringLiteral("params"), params}},
                            [holder](QJsonObject response) { *holder = std::move(response); });
        return holder;
    }

    QJsonObject load(const QString &link)
    {
        return call(QStringLiteral("vault.loadPublicVaultIntake"), QJsonObject{{QStringLiteral("vault_intake_link"), link}});
    }

    struct Answer
    {
        bool done = false;
        bool ok = false;
        QJsonObject snapshot;
    };

    // Starts a verification as the upload request does and waits for its answer.
    Answer verify(const QStringList &files, const QString &note = QStringLiteral("hello"))
    {
        auto answer = std::make_shared<Answer>();
        service->enqueue_verification(files, QString(), note, QStringLiteral("code-1"),
                                      [answer](bool ok, const QJsonObject &snapshot) {
                                          *answer = Answer{true, ok, snapshot};
                                      });
        EXPECT_TRUE(vf::test_support::wait_until([&] { return answer->done; }, 30000));
        return *answer;
    }

    QString status_path(const QString &token, const QString &challenge_id) const
    {
        return QStringLiteral("/api/v1/vault-intake/%1/verification-challenges/%2/status").arg(token, challenge_id);
    }

    int status_polls(const QString &token, const QString &challenge_id)
    {
        return static_cast<int>(host.service().requests_to(status_path(token, challenge_id)).size());
    }

    // No request of the sender carried a cookie.
    void expect_no_cookie()
    {
        for (const devservice::DevRequest &request : host.service().requests()) {
            if (request.path.startsWith(QLatin1String("/api/v1/vault-intake/"))) {
                EXPECT_TRUE(request.header_values("Cookie").isEmpty()) << request.path.toStdString();
            }
        }
    }

    AgentVaultState &state() { return sender->state(); }
    AgentVaultRuntimeService::PublicVaultIntakeReferences intake_refs()
    {
        return sender->runtime().public_vault_intake_runtime_references();
    }
    QString error() { return state().public_vault_intake_error; }

    SeedAccount owner;
    QString intake_vault_id;
    QObject context;
    // Counts the results the worker jobs hand back to the runtime thread.
    struct DeliveryCounter : QObject
    {
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::MetaCall)
                ++count;
            return false;
        }
        int count = 0;
    } deliveries;
    std::unique_ptr<VaultAgent> sender;
    std::unique_ptr<AgentVaultPublicVaultIntakeService> service;
    std::vector<AgentPublicVaultIntakeUploadBatch> batches;
    bool work_allowed = true;
    int publishes = 0;
    int ids = 0;
};

TEST_F(AgentVaultPublicIntakeTest, AnyLinkFormLoadsTheManifestWithoutACookie)
{
    const QString token = make_intake(true);
    ASSERT_FALSE(token.isEmpty());
    start_sender();
    const QUrl base = host.base_url();
    const QString origin = base.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
    const QString page = origin + QStringLiteral("/vault-intake/") + token;
    const QString links[] = {token, origin + QStringLiteral("/en/vault-intake/") + token + QStringLiteral("/upload/x"),
                             QStringLiteral("/vault-intake/") + token};
    for (const QString &link : links) {
        load(QStringLiteral("no-such-token"));
        const QJsonObject response = load(link);
        ASSERT_TRUE(VaultAgent::ok(response)) << link.toStdString() << " " << error().toStdString();
        const QJsonObject v = VaultAgent::vault_of(response);
        EXPECT_TRUE(v.value(QStringLiteral("public_vault_intake_manifest_loaded")).toBool());
        EXPECT_FALSE(v.value(QStringLiteral("public_vault_intake_loading")).toBool());
        const QJsonObject manifest = v.value(QStringLiteral("public_vault_intake_manifest")).toObject();
        EXPECT_EQ(manifest.value(QStringLiteral("vault_id")).toString(), intake_vault_id);
        EXPECT_EQ(manifest.value(QStringLiteral("name")).toString(), QStringLiteral("Drop box"));
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_url")).toString(), page);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_api_base_url")).toString(), origin);
        EXPECT_TRUE(v.value(QStringLiteral("public_vault_intake_error")).toString().isEmpty());
    }
    EXPECT_GE(host.service().requests_to(QStringLiteral("/api/v1/vault-intake/") + token).size(), 3);
    expect_no_cookie();
}

TEST_F(AgentVaultPublicIntakeTest, BadLinksAndUnknownRequestsAreRefusedAndClearTheLoadedIntake)
{
    const QString token = make_intake(true);
    start_sender();
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    host.service().clear_requests();
    const QString bad[] = {QString(), QStringLiteral("https://h/x/vault-intake"), QStringLiteral("https://h/vault-intake/%20%20"),
                           QStringLiteral("ftp://h/vault-intake/t"), QStringLiteral("http://remote.example/vault-intake/t")};
    for (const QString &link : bad) {
        ASSERT_TRUE(VaultAgent::ok(load(token)));
        host.service().clear_requests();
        const QJsonObject response = load(link);
        EXPECT_FALSE(VaultAgent::ok(response)) << link.toStdString();
        const QJsonObject v = VaultAgent::vault_of(response);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_error")).toString(),
                  QStringLiteral("Enter a valid Vault Intake link."));
        EXPECT_FALSE(v.value(QStringLiteral("public_vault_intake_manifest_loaded")).toBool());
        EXPECT_TRUE(v.value(QStringLiteral("public_vault_intake_url")).toString().isEmpty());
        EXPECT_TRUE(v.value(QStringLiteral("public_vault_intake_api_base_url")).toString().isEmpty());
        EXPECT_EQ(host.service().requests().size(), 0) << link.toStdString();
    }
    // The service does not know the token: its fixed text, nothing kept.
    QJsonObject response = load(QStringLiteral("no-such-token"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_FALSE(error().isEmpty());
    EXPECT_FALSE(state().public_vault_intake_manifest_loaded);

    response = call(QStringLiteral("vault.loadPublicVaultIntakes"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(error(), QStringLiteral("Unsupported Vault Intake request."));
    // Built without its upload side, the service hands the request to the stand-in it was given.
    response = call(QStringLiteral("vault.queuePublicVaultIntakeUpload"));
    EXPECT_FALSE(response.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(response.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
              QStringLiteral("This Vault feature is not available in this version yet."));
}

TEST_F(AgentVaultPublicIntakeTest, ALoadOvertakenByAnotherIsAnsweredFalseAndLeavesNoTrace)
{
    const QString token = make_intake(true);
    start_sender();
    devservice::DevFault hold;
    hold.hold_reply = true;
    host.service().queue_fault(QStringLiteral("/api/v1/vault-intake/") + token, hold);
    const auto first = start(QStringLiteral("vault.loadPublicVaultIntake"),
                             QJsonObject{{QStringLiteral("vault_intake_link"), token}});
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return host.service().requests_to(QStringLiteral("/api/v1/vault-intake/") + token).size() == 1; }, 30000));
    EXPECT_TRUE(state().public_vault_intake_loading);
    const auto second = start(QStringLiteral("vault.loadPublicVaultIntake"),
                              QJsonObject{{QStringLiteral("vault_intake_link"), QStringLiteral("no-such-token")}});
    ASSERT_TRUE(vf::test_support::wait_until([&] { return second->has_value(); }, 30000));
    const QString second_error = error();
    EXPECT_FALSE(second_error.isEmpty());
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return first->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**first));
    EXPECT_FALSE(state().public_vault_intake_manifest_loaded) << "the overtaken manifest is not kept";
    EXPECT_EQ(error(), second_error);
    EXPECT_FALSE(state().public_vault_intake_loading);
}

TEST_F(AgentVaultPublicIntakeTest, AVerifiedChallengeHandsTheUploadOnOnceAndTheBrowserOpensOncePerStart)
{
    const QString token = make_intake(true);
    start_sender();
    Answer answer = verify({QStringLiteral("/tmp/a")});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(error(), QStringLiteral("Load a Vault Intake link first."));
    QJsonObject response = call(QStringLiteral("vault.reopenPublicVaultIntakeVerification"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(error(), QStringLiteral("No browser verification is waiting."));

    ASSERT_TRUE(VaultAgent::ok(load(token)));
    const int token_before = state().public_vault_intake_browser_open_token;
    answer = verify({QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b")}, QStringLiteral(" note "));
    ASSERT_TRUE(answer.ok) << error().toStdString();
    const QJsonObject v = answer.snapshot.value(QStringLiteral("vault")).toObject();
    EXPECT_TRUE(v.value(QStringLiteral("public_vault_intake_verification_pending")).toBool());
    EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_error")).toString(),
              QStringLiteral("Complete browser verification to continue this upload."));
    EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_browser_open_token")).toInt(), token_before + 1);
    const QUrl challenge_url(v.value(QStringLiteral("public_vault_intake_challenge_url")).toString());
    EXPECT_EQ(challenge_url.host(), host.base_url().host());
    EXPECT_TRUE(challenge_url.path().startsWith(QLatin1String("/vault-intake-verify/")));
    const QString challenge_id = state().public_vault_intake_verification.challenge_id;
    ASSERT_FALSE(challenge_id.isEmpty());

    // A second upload meanwhile: refused, the first keeps its place, the browser reopens.
    answer = verify({QStringLiteral("/tmp/other")});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(error(), QStringLiteral("Complete the current browser verification before starting another upload."));
    EXPECT_EQ(state().public_vault_intake_browser_open_token, token_before + 2);
    EXPECT_EQ(state().public_vault_intake_verification.file_paths,
              QStringList({QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b")}));
    response = call(QStringLiteral("vault.reopenPublicVaultIntakeVerification"));
    EXPECT_TRUE(VaultAgent::ok(response));
    EXPECT_EQ(state().public_vault_intake_browser_open_token, token_before + 3);

    // Held back while the agent keeps new work back; then three polls, then the browser passes.
    work_allowed = false;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !*intake_refs().public_intake_poll_in_flight; }, 30000));
    host.service().clear_requests();
    int ticks = 0;
    QObject::connect(intake_refs().public_intake_poll_timer, &QTimer::timeout, &context, [&ticks] { ++ticks; });
    ASSERT_TRUE(vf::test_support::wait_until([&] { return ticks >= 5; }, 30000));
    EXPECT_EQ(status_polls(token, challenge_id), 0);
    EXPECT_TRUE(state().public_vault_intake_verification_pending);
    work_allowed = true;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return status_polls(token, challenge_id) >= 3; }, 30000));
    EXPECT_TRUE(batches.empty());
    ASSERT_TRUE(host.service().vault_intake_challenges(challenge_id, QStringLiteral("verified")));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !batches.empty(); }, 30000));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].file_paths, QStringList({QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b")}));
    EXPECT_EQ(batches[0].sender_note, QStringLiteral(" note ")) << "untrimmed, as typed";
    EXPECT_EQ(batches[0].access_code, QStringLiteral("code-1"));
    EXPECT_FALSE(batches[0].upload_prepare_token.isEmpty());
    EXPECT_FALSE(state().public_vault_intake_verification_pending);
    EXPECT_TRUE(state().public_vault_intake_verification.challenge_id.isEmpty());
    EXPECT_TRUE(error().isEmpty());
    EXPECT_EQ(state().public_vault_intake_browser_open_token, token_before + 3);
    EXPECT_FALSE(sender->runtime().public_vault_intake_runtime_references().public_intake_poll_timer->isActive());
    response = call(QStringLiteral("vault.reopenPublicVaultIntakeVerification"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(error(), QStringLiteral("No browser verification is waiting."));
    // A waiting record without a page to open is no verification the window can show.
    state().public_vault_intake_verification_pending = true;
    response = call(QStringLiteral("vault.reopenPublicVaultIntakeVerification"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(error(), QStringLiteral("No browser verification is waiting."));
    EXPECT_EQ(state().public_vault_intake_browser_open_token, token_before + 3);
    state().public_vault_intake_verification_pending = false;
    expect_no_cookie();
}

TEST_F(AgentVaultPublicIntakeTest, AnIntakeWithoutTheCheckHandsTheUploadOnAtOnce)
{
    const QString token = make_intake(false);
    start_sender();
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    const int token_before = state().public_vault_intake_browser_open_token;
    const Answer answer = verify({QStringLiteral("/tmp/a")});
    EXPECT_TRUE(answer.ok);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_FALSE(batches[0].upload_prepare_token.isEmpty());
    EXPECT_FALSE(state().public_vault_intake_verification_pending);
    EXPECT_EQ(state().public_vault_intake_browser_open_token, token_before);
}

TEST_F(AgentVaultPublicIntakeTest, EveryEndOfAVerificationNamesItsReason)
{
    const QString token = make_intake(true);
    struct Case
    {
        const char *status;
        const char *text;
    };
    const Case cases[] = {
        {"expired", "Browser verification expired. Start the upload again."},
        {"failed", "Browser verification failed. Start the upload again."},
    };
    start_sender();
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    for (const Case &c : cases) {
        ASSERT_TRUE(verify({QStringLiteral("/tmp/a")}).ok) << c.status;
        const QString challenge_id = state().public_vault_intake_verification.challenge_id;
        ASSERT_TRUE(vf::test_support::wait_until([&] { return status_polls(token, challenge_id) >= 1; }, 30000));
        ASSERT_TRUE(host.service().vault_intake_challenges(challenge_id, QString::fromLatin1(c.status)));
        ASSERT_TRUE(vf::test_support::wait_until([&] { return !state().public_vault_intake_verification_pending; }, 30000));
        EXPECT_EQ(error(), QString::fromLatin1(c.text)) << c.status;
        EXPECT_TRUE(state().public_vault_intake_verification.challenge_id.isEmpty());
    }
    EXPECT_TRUE(batches.empty());
}

TEST_F(AgentVaultPublicIntakeTest, PendingAnswersPastTheLimitTimeOut)
{
    const QString token = make_intake(true);
    start_sender(3);
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    ASSERT_TRUE(verify({QStringLiteral("/tmp/a")}).ok);
    const QString challenge_id = state().public_vault_intake_verification.challenge_id;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !state().public_vault_intake_verification_pending; }, 30000));
    EXPECT_EQ(error(), QStringLiteral("Browser verification timed out. Start the upload again."));
    EXPECT_EQ(status_polls(token, challenge_id), 4) << "the answer to the fourth request ends it";
    EXPECT_TRUE(batches.empty());
}

TEST_F(AgentVaultPublicIntakeTest, AChallengeLinkTheWindowMustNotOpenIsRefused)
{
    const QString token = make_intake(true);
    start_sender();
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    const QString path = QStringLiteral("/api/v1/vault-intake/%1/verification-challenges").arg(token);
    struct Case
    {
        const char *label;
        QJsonObject patch;
        const char *text;
    };
    const Case cases[] = {
        {"javascript", QJsonObject{{QStringLiteral("challenge_url"), QStringLiteral("javascript:alert(1)")}},
         "The browser verification link was not valid."},
        {"remote http", QJsonObject{{QStringLiteral("challenge_url"), QStringLiteral("http://remote.example/verify")}},
         "The browser verification link was not valid."},
        {"no link", QJsonObject{{QStringLiteral("challenge_url"), QJsonValue::Null}},
         "The browser verification link was not valid."},
        {"no challenge id", QJsonObject{{QStringLiteral("challenge_id"), QStringLiteral("  ")}},
         "Could not start browser verification."},
        {"no prepare token", QJsonObject{{QStringLiteral("upload_prepare_token"), QString()}},
         "Could not start browser verification."},
    };
    for (const Case &c : cases) {
        devservice::DevFault fault;
        fault.patch = c.patch;
        host.service().queue_fault(path, fault);
        const int token_before = state().public_vault_intake_browser_open_token;
        const Answer answer = verify({QStringLiteral("/tmp/a")});
        EXPECT_FALSE(answer.ok) << c.label;
        EXPECT_EQ(error(), QString::fromLatin1(c.text)) << c.label;
        EXPECT_FALSE(state().public_vault_intake_verification_pending) << c.label;
        EXPECT_EQ(state().public_vault_intake_browser_open_token, token_before) << c.label;
    }
    EXPECT_TRUE(batches.empty());
}

TEST_F(AgentVaultPublicIntakeTest, ALoadDuringAPollDropsTheOldChallengesAnswer)
{
    const QString token = make_intake(true);
    start_sender();
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    ASSERT_TRUE(verify({QStringLiteral("/tmp/a")}).ok);
    const QString challenge_id = state().public_vault_intake_verification.challenge_id;
    // The verified answer is held until the link has been loaded again.
    work_allowed = false;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !*intake_refs().public_intake_poll_in_flight; }, 30000));
    ASSERT_TRUE(host.service().vault_intake_challenges(challenge_id, QStringLiteral("verified")));
    devservice::DevFault hold;
    hold.hold_reply = true;
    host.service().queue_fault(status_path(token, challenge_id), hold);
    host.service().clear_requests();
    work_allowed = true;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return status_polls(token, challenge_id) == 1; }, 30000));
    const QJsonObject reload = load(token);
    EXPECT_TRUE(VaultAgent::ok(reload));
    EXPECT_FALSE(state().public_vault_intake_verification_pending);
    const int delivered = deliveries.count;
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return deliveries.count > delivered; }, 30000));
    EXPECT_TRUE(batches.empty()) << "the replaced challenge's answer is ignored";
    EXPECT_FALSE(state().public_vault_intake_verification_pending);
    EXPECT_TRUE(error().isEmpty());
}

TEST_F(AgentVaultPublicIntakeTest, ALostStatusAnswerKeepsWaitingAndAStoppedPoolIsNamed)
{
    const QString token = make_intake(true);
    start_sender();
    ASSERT_TRUE(VaultAgent::ok(load(token)));
    ASSERT_TRUE(verify({QStringLiteral("/tmp/a")}).ok);
    const QString challenge_id = state().public_vault_intake_verification.challenge_id;
    work_allowed = false;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !*intake_refs().public_intake_poll_in_flight; }, 30000));
    // A rate limit is worth polling again: it counts as a network failure with its text.
    devservice::DevFault limited;
    limited.status = 429;
    host.service().queue_fault(status_path(token, challenge_id), limited);
    const int delivered = deliveries.count;
    work_allowed = true;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return deliveries.count > delivered; }, 30000));
    EXPECT_TRUE(state().public_vault_intake_verification_pending) << "a network failure keeps waiting";
    EXPECT_FALSE(error().isEmpty());
    EXPECT_NE(error(), QStringLiteral("Complete browser verification to continue this upload."));
    ASSERT_TRUE(host.service().vault_intake_challenges(challenge_id, QStringLiteral("verified")));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !batches.empty(); }, 30000));
    EXPECT_TRUE(error().isEmpty());

    sender->pool().stop(5000);
    EXPECT_FALSE(VaultAgent::ok(load(token)));
    EXPECT_EQ(error(), QStringLiteral("IPC worker is unavailable."));
    EXPECT_FALSE(state().public_vault_intake_loading);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_public_intake_test
