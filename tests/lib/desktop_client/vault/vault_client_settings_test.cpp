// Settings and branding: the readers' defaults, the two request bodies, and the five calls
// against the devservice over real sockets with canned replies.

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"
#include "support/vault_devservice_seed.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_client_settings_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// Qt returns a null document for malformed text, and object() on that or on an array gives an
// empty object. A typo in one of the literals below would therefore read as "{}" and exercise the
// defaults instead of stopping the test.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Reads go through settings_from_json and branding_from_json alone, with no client or service
// involved. The rows matter in combination, because some fields take their fallback from another
// field.
TEST(VaultSettingsReaders, DefaultsAndFallbacksFollowTheirTable)
{
    // Without a usable versioning_enabled, the flag follows the revision count: 0 gives false, 5
    // gives true, and an explicit false beats a count of 5. A count may arrive as a padded string,
    // so " 3 " reads as 3, but 2.5 is not whole and falls back to 1. The string "no" is not a
    // boolean, so versioning follows that 1 and stays on.
    const struct
    {
        const char *json;
        int keep;
        bool versioning;
        int grace;
        bool recovery;
        // A boolean billing_details_visible decides, even when it is false and
        // can_view_billing_details is true. When it is absent or not a boolean, as with "yes",
        // can_view_billing_details is used. A storage value that is an array counts as no storage
        // at all.
        bool billing;
    } cases[] = {
        {"{}", 1, true, 30, true, false},
        {R"({"keep_revision_count":0})", 0, false, 30, true, false},
        {R"({"keep_revision_count":5})", 5, true, 30, true, false},
        {R"({"keep_revision_count":5,"versioning_enabled":false})", 5, false, 30, true, false},
        {R"({"keep_revision_count":" 3 ","soft_delete_grace_days":7,"recovery_material_required":false})",
         3, true, 7, false, false},
        {R"({"keep_revision_count":2.5,"versioning_enabled":"no"})", 1, true, 30, true, false},
        {R"({"storage":{"can_view_billing_details":true}})", 1, true, 30, true, true},
        {R"({"storage":{"billing_details_visible":false,"can_view_billing_details":true}})", 1,
         true, 30, true, false},
        {R"({"storage":{"billing_details_visible":"yes","can_view_billing_details":true}})", 1,
         true, 30, true, true},
        {R"({"storage":[1]})", 1, true, 30, true, false},
    };
    for (const auto &c : cases) {
        // The row's JSON is added to any failure message, which is what identifies the row, since
        // the expectations are shared by all of them.
        SCOPED_TRACE(c.json);
        const VaultSettings s = settings_from_json(parse(c.json));
        EXPECT_EQ(s.keep_revision_count, c.keep);
        EXPECT_EQ(s.versioning_enabled, c.versioning);
        EXPECT_EQ(s.soft_delete_grace_days, c.grace);
        EXPECT_EQ(s.recovery_material_required, c.recovery);
        EXPECT_EQ(s.storage_billing_details_visible, c.billing);
    }
    // Strings are taken exactly as sent, spaces included, while a value of another type becomes an
    // empty string rather than "7". Trimming is the job of the request side.
    const VaultSettings bare = settings_from_json(parse(R"({"vault_id":" v ","display_name":7})"));
    EXPECT_EQ(bare.vault_id, QStringLiteral(" v "));
    EXPECT_TRUE(bare.display_name.isEmpty());
    EXPECT_EQ(bare.branding, VaultBranding());
    EXPECT_TRUE(bare.storage_current_size_label.isEmpty());
    // The window still gets a branding object with every key.
    EXPECT_EQ(vault_settings_to_json(bare).value(QStringLiteral("branding")).toObject().size(), 10);

    // Booleans and integers are read with different strictness: the string "true" leaves has_logo
    // false, yet the padded string " 1800000000 " is accepted as a number. The plain number
    // 2097152 is accepted as well, so both spellings of an integer work.
    const VaultBranding b = branding_from_json(parse(
        R"({"vault_id":"v","branding_enabled":true,"has_logo":"true","logo_size_bytes":2097152,
            "logo_updated_at_epoch":" 1800000000 ","logo_url":" /logo ","logo_content_type":5})"));
    EXPECT_TRUE(b.branding_enabled);
    EXPECT_FALSE(b.has_logo);
    EXPECT_EQ(b.logo_size_bytes, 2097152);
    EXPECT_EQ(b.logo_updated_at_epoch, 1800000000);
    EXPECT_EQ(b.logo_url, QStringLiteral(" /logo "));
    EXPECT_TRUE(b.logo_content_type.isEmpty());
    const QJsonObject written = vault_branding_to_json(b);
    // The writer emits these integers as decimal strings whichever form they arrived in: the
    // number 2097152 comes out as "2097152". Code that consumes this object must expect strings
    // here.
    EXPECT_EQ(written.value(QStringLiteral("logo_size_bytes")), QJsonValue(QStringLiteral("2097152")));
    EXPECT_EQ(written.value(QStringLiteral("logo_updated_at_epoch")),
              QJsonValue(QStringLiteral("1800000000")));
}

TEST(VaultSettingsWriters, BodiesCarryExactlyTheirKeys)
{
    VaultUpdateSettingsRequest r;
    r.display_name = QStringLiteral("  Household ");
    // A negative count is raised to 0 in the body, so -1 is never sent.
    r.keep_revision_count = -1;
    r.versioning_enabled = false;
    // The intake settings and the code are filled in while is_vault_intake is still false. The
    // comparison below covers the whole object, so it fails if either one leaks into an ordinary
    // vault's body.
    r.vault_intake_settings.require_access_code = true;
    r.access_code = QStringLiteral("1234");
    EXPECT_EQ(update_settings_to_json(r),
              parse(R"({"display_name":"Household","keep_revision_count":0,"versioning_enabled":false})"));
    r.is_vault_intake = true;
    r.keep_revision_count = 4;
    const QJsonObject intake = update_settings_to_json(r);
    // The three ordinary keys plus vault_intake_settings. The access code travels inside that
    // nested object, so a separate top-level key for it would make this 5.
    EXPECT_EQ(intake.size(), 4);
    EXPECT_EQ(intake.value(QStringLiteral("keep_revision_count")).toInt(), 4);
    EXPECT_EQ(intake.value(QStringLiteral("vault_intake_settings")).toObject(),
              vault_intake_settings_to_json(r.vault_intake_settings, r.access_code));
    EXPECT_EQ(update_branding_to_json({true, QStringLiteral(" Studio ")}),
              parse(R"({"branding_enabled":true,"branding_display_name":"Studio"})"));
}

// Fixture for the canned-reply tests: a running host, one account with an open session, and a
// client pointed at both. Each test queues a reply, makes the call, then inspects what the host
// recorded.
class VaultClientSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
        // client that was never created.
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        // The account has to exist before open_session is asked for a session under the same
        // username.
        host.service().add_account(account);
        VaultClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = host.service().open_session(QStringLiteral("ada"));
        c.timeout_ms = 5000;
        // The tests look for this exact value in the request header, so the two must change
        // together.
        c.authorization_generation = QStringLiteral("3");
        client = std::make_unique<VaultClient>(c);
    }

    // Successful replies use the fault queue too: a "fault" here is just a chosen status and body.
    // It must be queued before the client call it is meant to answer, and under the encoded path.
    void reply_once(const QString &path, int status, const QByteArray &body)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // Returns the newest request recorded for the path. The expectation is not fatal, so an empty
    // list still needs the default value below; calling back() on it would be undefined.
    DevRequest last(const QString &path)
    {
        const QList<DevRequest> requests = host.service().requests_to(path);
        EXPECT_FALSE(requests.isEmpty()) << path.toStdString();
        return requests.isEmpty() ? DevRequest() : requests.back();
    }

    // Declared before client, so it is destroyed after it and the client never outlives the host
    // it talks to.
    DevServiceHost host{{QStringLiteral("EU")}};
    std::unique_ptr<VaultClient> client;
    // The encoded form of the id "v 1": the space becomes %20 and the 1 follows it. Replies and
    // recorded requests are looked up by this form, not by the readable id.
    const QString settings_path = QStringLiteral("/api/v1/vaults/v%201/settings");
    const QString branding_path = QStringLiteral("/api/v1/vaults/v%201/branding");
    const QString logo_path = QStringLiteral("/api/v1/vaults/v%201/branding/logo");
};

TEST_F(VaultClientSettingsTest, CallsSendTheirVerbsHeadersAndBodies)
{
    // No versioning_enabled is given, so the count of 0 must turn versioning off, and the logo
    // size arrives as a string to pass through the same integer reading as above.
    const QByteArray settings = R"({"vault_id":"v 1","display_name":"Household","keep_revision_count":0,
        "branding":{"branding_enabled":true,"logo_size_bytes":"12"}})";
    reply_once(settings_path, 200, settings);
    // The padded id has to be trimmed before it is encoded, otherwise the request would miss
    // settings_path and the queued reply.
    const VaultSettingsResult read = client->settings(QStringLiteral(" v 1 "));
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    EXPECT_EQ(read.settings.display_name, QStringLiteral("Household"));
    EXPECT_FALSE(read.settings.versioning_enabled);
    EXPECT_EQ(read.settings.branding.logo_size_bytes, 12);
    // Taken before the update, because the POST goes to the same path and would then be the last
    // request.
    const DevRequest get = last(settings_path);
    EXPECT_EQ(get.method, QByteArray("GET"));
    EXPECT_TRUE(get.query.isEmpty());
    EXPECT_TRUE(get.body.isEmpty());
    // Reading settings sends no generation header, whereas the update below must carry it exactly
    // once.
    EXPECT_TRUE(get.header_values("X-VorlenFile-Vault-Authorization-Generation").isEmpty());

    reply_once(settings_path, 200, settings);
    VaultUpdateSettingsRequest update;
    update.display_name = QStringLiteral(" Home ");
    EXPECT_TRUE(client->update_settings(QStringLiteral("v 1"), update).ok);
    const DevRequest post = last(settings_path);
    EXPECT_EQ(post.method, QByteArray("POST"));
    // This shows only that the client sends what the writer produced; the content of that body is
    // pinned down in the writers test.
    EXPECT_EQ(QJsonDocument::fromJson(post.body).object(), update_settings_to_json(update));
    EXPECT_EQ(post.header_values("X-VorlenFile-Vault-Authorization-Generation"),
              QList<QByteArray>{"3"});

    reply_once(branding_path, 200, R"({"branding_enabled":true})");
    EXPECT_TRUE(client->update_branding(QStringLiteral("v 1"), {true, QStringLiteral(" S ")})
                    .branding.branding_enabled);
    EXPECT_EQ(last(branding_path).method, QByteArray("PUT"));
    // A byte comparison works because QJsonObject keeps its keys sorted, which puts
    // branding_display_name before branding_enabled regardless of the order they were set in.
    EXPECT_EQ(last(branding_path).body,
              QByteArray(R"({"branding_display_name":"S","branding_enabled":true})"));

    const struct
    {
        // The first row passes its length, 10, explicitly: the bytes include a NUL, and the
        // constructor would otherwise stop there and drop the tail.
        QByteArray bytes;
        QString type;
        // The type is trimmed before it is sent, and a blank or null type becomes
        // application/octet-stream.
        QByteArray sent_type;
    } logos[] = {
        {QByteArray("\x89PNG\r\n\x1a\n\0\x01", 10), QStringLiteral(" image/png "), "image/png"},
        {QByteArray("RIFF"), QStringLiteral("   "), "application/octet-stream"},
        {QByteArray(), QString(), "application/octet-stream"},
    };
    for (const auto &logo : logos) {
        SCOPED_TRACE(logo.sent_type.toStdString());
        reply_once(logo_path, 200, R"({"has_logo":true})");
        const VaultBrandingResult up
            = client->upload_branding_logo(QStringLiteral("v 1"), logo.bytes, logo.type);
        EXPECT_TRUE(up.ok);
        EXPECT_TRUE(up.branding.has_logo);
        const DevRequest put = last(logo_path);
        EXPECT_EQ(put.method, QByteArray("PUT"));
        // The image is the raw request body, with no JSON or multipart wrapping, and an empty
        // image is still sent as an empty PUT.
        EXPECT_EQ(put.body, logo.bytes);
        EXPECT_EQ(put.header_values("Content-Type"), QList<QByteArray>{logo.sent_type});
        EXPECT_TRUE(put.header_values("X-VorlenFile-Vault-Authorization-Generation").isEmpty());
    }
    reply_once(logo_path, 200, R"({"has_logo":false})");
    EXPECT_TRUE(client->delete_branding_logo(QStringLiteral("v 1")).ok);
    EXPECT_EQ(last(logo_path).method, QByteArray("DELETE"));
    // The delete carries an empty JSON object rather than no body.
    EXPECT_EQ(last(logo_path).body, QByteArray("{}"));
}

TEST_F(VaultClientSettingsTest, UnusableRepliesFailWithTheirSentenceAndDefaults)
{
    // A 200 or 204 is not enough for success: the reply must also hold a usable object, so "{}",
    // "[1]" and an empty body all fail. The error is the client's own sentence for the call, even
    // when the service supplies a message such as "devservice: code".
    const struct
    {
        const char *name;
        QString path;
        int status;
        QByteArray body;
        // The calls return different result types, so each lambda reduces its result to the common
        // header and one loop can check them all.
        std::function<VaultResultHeader()> call;
        QString error;
    } cases[] = {
        {"settings {}", settings_path, 200, "{}", [&] { return VaultResultHeader(client->settings(QStringLiteral("v 1"))); },
         QStringLiteral("Could not load Vault settings.")},
        {"update settings {}", settings_path, 200, "{}",
         [&] { return VaultResultHeader(client->update_settings(QStringLiteral("v 1"), {})); },
         QStringLiteral("Could not update Vault settings.")},
        {"update settings refused", settings_path, 400,
         R"({"error":"vault_intake_access_code_required","message":"devservice: code"})",
         [&] { return VaultResultHeader(client->update_settings(QStringLiteral("v 1"), {})); },
         QStringLiteral("Could not update Vault settings.")},
        {"branding array", branding_path, 200, "[1]",
         [&] { return VaultResultHeader(client->update_branding(QStringLiteral("v 1"), {})); },
         QStringLiteral("Could not update Vault branding.")},
        {"logo too large", logo_path, 413, R"({"error":"vault_branding_logo_too_large"})",
         [&] {
             return VaultResultHeader(
                 client->upload_branding_logo(QStringLiteral("v 1"), "x", QString()));
         },
         QStringLiteral("Could not upload Vault branding logo.")},
        {"logo delete 204", logo_path, 204, "",
         [&] { return VaultResultHeader(client->delete_branding_logo(QStringLiteral("v 1"))); },
         QStringLiteral("Could not remove Vault branding logo.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reply_once(c.path, c.status, c.body);
        const VaultResultHeader h = c.call();
        EXPECT_FALSE(h.ok);
        // The status is kept as received, so a caller can see ok false next to 200 and must not
        // judge success by the status.
        EXPECT_EQ(h.http_status, c.status);
        EXPECT_EQ(h.error, c.error);
    }
    // The table keeps only headers, so the payload of a failed call is checked here on a full
    // result: it must equal a default VaultSettings.
    reply_once(settings_path, 200, "{}");
    const VaultSettingsResult failed = client->update_settings(QStringLiteral("v 1"), {});
    EXPECT_EQ(failed.settings, VaultSettings());
}

// Here the service's own rules produce the answers instead of queued replies. The steps share one
// vault and build on each other, so their order matters.
TEST(VaultSettingsService, SettingsBrandingAndALogoAtItsLimitAgainstTheService)
{
    DevServiceHost host{{QStringLiteral("EU")}};
    ASSERT_TRUE(host.started());
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    const auto v = seed.first_personal_vault(ada, QStringLiteral("Household"));
    ASSERT_TRUE(v) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, QStringLiteral("1")));

    const VaultSettingsResult read = client.settings(v->vault_id);
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    EXPECT_EQ(read.settings.vault_id, v->vault_id);
    VaultUpdateSettingsRequest update;
    update.display_name = QStringLiteral(" Home ");
    update.keep_revision_count = 4;
    const VaultSettingsResult updated = client.update_settings(v->vault_id, update);
    ASSERT_TRUE(updated.ok) << updated.error_code.toStdString();
    EXPECT_EQ(updated.settings.display_name, QStringLiteral("Home"));
    EXPECT_EQ(updated.settings.keep_revision_count, 4);
    // The reader derives versioning from the count, but a request carries both fields
    // independently. The client sends the contradiction as it is and the service refuses it with
    // 400.
    update.keep_revision_count = 0; // with versioning still on
    const VaultSettingsResult refused = client.update_settings(v->vault_id, update);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.http_status, 400);
    EXPECT_EQ(refused.error, QStringLiteral("Could not update Vault settings."));

    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8);
    // Has to run before branding is switched on below, since the 409 depends on it still being
    // disabled.
    const VaultBrandingResult early
        = client.upload_branding_logo(v->vault_id, png + QByteArray(8, 'p'), QStringLiteral("image/png"));
    EXPECT_EQ(early.http_status, 409);
    EXPECT_EQ(early.error_code, QStringLiteral("vault_branding_disabled"));
    const VaultBrandingResult branded
        = client.update_branding(v->vault_id, {true, QStringLiteral(" Studio ")});
    ASSERT_TRUE(branded.ok) << branded.error_code.toStdString();
    EXPECT_EQ(branded.branding.branding_display_name, QStringLiteral("Studio"));

    // The signature is 8 bytes, so 2097152 - 8 filler bytes give exactly 2097152 and are accepted,
    // while 2097152 - 7 give 2097153 and are refused with 413. The filler is no real image data,
    // so acceptance does not depend on a decodable picture. The last row shows that a declared
    // type must also agree with the leading bytes.
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString type;
        int status;
    } logos[] = {
        {"exactly 2 MiB", png + QByteArray(2097152 - 8, 'p'), QStringLiteral("image/png"), 200},
        {"one byte more", png + QByteArray(2097152 - 7, 'p'), QStringLiteral("image/png"), 413},
        {"a GIF", QByteArray("GIF89a") + QByteArray(10, 'g'), QStringLiteral("image/gif"), 415},
        {"PNG bytes sold as JPEG", png + QByteArray(8, 'p'), QStringLiteral("image/jpeg"), 415},
    };
    for (const auto &logo : logos) {
        SCOPED_TRACE(logo.name);
        const VaultBrandingResult r = client.upload_branding_logo(v->vault_id, logo.bytes, logo.type);
        EXPECT_EQ(r.http_status, logo.status);
        EXPECT_EQ(r.ok, logo.status == 200);
        if (r.ok) {
            EXPECT_TRUE(r.branding.has_logo);
            EXPECT_EQ(r.branding.logo_size_bytes, 2097152);
        } else {
            // 413 and 415 share one sentence, so only the status and error code tell them apart.
            EXPECT_EQ(r.error, QStringLiteral("Could not upload Vault branding logo."));
        }
    }
    // The service answers a delete with the remaining branding; a bare 204 would count as a
    // failure, as the canned case shows.
    const VaultBrandingResult removed = client.delete_branding_logo(v->vault_id);
    ASSERT_TRUE(removed.ok) << removed.error_code.toStdString();
    EXPECT_FALSE(removed.branding.has_logo);
    // A fresh read confirms that removing the logo leaves branding itself enabled.
    EXPECT_TRUE(client.settings(v->vault_id).settings.branding.branding_enabled);
}

TEST(VaultSettingsService, AnIntakeVaultsNewAccessCodeIsReportedConfiguredNeverShown)
{
    DevServiceHost host{{QStringLiteral("EU")}};
    ASSERT_TRUE(host.started());
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    ASSERT_TRUE(seed.first_personal_vault(ada, QStringLiteral("Household")));
    const auto intake = seed.intake_vault(ada, QStringLiteral("Drop box"), {}, QString());
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, QStringLiteral("1")));
    // Kept distinctive because the final checks search whole JSON texts for it. It is plain ASCII
    // without characters that JSON escapes, so a leaked code would appear verbatim.
    const QString code = QStringLiteral("code-8472");
    VaultUpdateSettingsRequest update;
    update.display_name = QStringLiteral("Drop box");
    update.is_vault_intake = true;
    update.vault_intake_settings.require_access_code = true;
    // Requiring a code without supplying one is refused. The second attempt adds only the code, so
    // that alone accounts for the different outcome.
    const VaultSettingsResult without = client.update_settings(intake->vault_id, update);
    EXPECT_FALSE(without.ok);
    EXPECT_EQ(without.error_code, QStringLiteral("vault_intake_access_code_required"));
    update.access_code = code;
    const VaultSettingsResult with = client.update_settings(intake->vault_id, update);
    ASSERT_TRUE(with.ok) << with.error_code.toStdString();
    EXPECT_TRUE(with.settings.vault_intake_settings.require_access_code);
    EXPECT_TRUE(with.settings.vault_intake_settings.access_code_configured);
    // Read back in a separate call, so the flag is shown to come from stored state and not just
    // from the update's reply.
    const VaultSettingsResult read = client.settings(intake->vault_id);
    EXPECT_TRUE(read.settings.vault_intake_settings.access_code_configured);
    // Checks the object handed to the window, then the service's own vault state: neither may
    // contain the code in clear text.
    EXPECT_FALSE(QJsonDocument(vault_settings_to_json(read.settings)).toJson().contains(code.toUtf8()));
    EXPECT_FALSE(QJsonDocument(host.service().vault_state(intake->vault_id)).toJson().contains(code.toUtf8()));
}

} // namespace vault_client_settings_test
} // namespace vorlen::desktop::vault
