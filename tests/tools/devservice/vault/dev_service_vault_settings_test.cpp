/*
 * Sends settings, branding and logo requests to the development service and compares the answers
 * with the service's own state. The fixture makes two vaults for ann, one plain and one for
 * intake, and the tests reach them through path, logo and the inherited send and write. Refusals
 * come first, each checked against a state snapshot taken beforehand; the accepted changes follow.
 * That order matters, because an accepted change makes the earlier snapshot out of date and alters
 * what the service will take next.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace dev_service_vault_settings_test {

using test::Answer;
using test::b64;
using test::create_vault_body;
using test::merged;
using test::Options;
using test::without;

// Gives a complete settings object that the tests then vary by one key. A null limit is accepted
// for an intake vault, while a limit of 0 is refused, so null and 0 must not be swapped. The
// access code itself is left out; a test that wants one inserts "access_code".
QJsonObject intake_settings(bool require_code, const QJsonValue &limit = QJsonValue::Null)
{
    return { { "instructions", "Drop files here" }, { "require_sender_note", true },
        { "require_access_code", require_code }, { "require_human_verification", true }, { "auto_expire", false },
        { "expire_after_days", 0 }, { "notify_on_upload", false }, { "notify_targets", QJsonArray() },
        { "allow_directory_uploads", false }, { "max_upload_size_bytes", limit } };
}

// Ann's plain vault and her intake vault; bob holds nothing of either.
class VaultSettingsTest : public test::VaultServiceTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to run first, since create_vault needs the service and ann's
        // session from it.
        VaultServiceTest::SetUp();
        // The true argument sends ann's user keys along with her first vault. The second vault
        // passes false, because an account that already has key material is refused if it sends it
        // again.
        vault = create_vault(ann, create_vault_body("Settings", true));
        inbox = create_vault(ann,
            merged(create_vault_body("Inbox", false),
                { { "is_vault_intake", true }, { "vault_intake_public_key_b64", b64(1184, 'i') },
                    { "wrapped_vault_intake_private_key_b64", b64(104, 'w') }, { "vault_intake_key_algorithm", 2 } }));
    }

    static QString path(const test::MadeVault &target, const char *route)
    {
        return "/api/v1/vaults/" + target.id + "/" + route;
    }

    // Sends the image as the raw request body, with no JSON, under the content type given by the
    // caller. Type and bytes are separate arguments so that a test can make them disagree.
    Answer logo(const test::MadeVault &target, const QByteArray &type, const QByteArray &bytes, const QByteArray &cookie)
    {
        Options options;
        options.content_type = type;
        return send("PUT", path(target, "branding/logo"), cookie, std::nullopt, options, bytes);
    }

    test::MadeVault vault;
    test::MadeVault inbox;
};

TEST_F(VaultSettingsTest, SettingsAreReadAndUpdatedByTheOwnerOnly)
{
    // The expected values are what a new vault reports before anything is written: one kept
    // revision with versioning on, and 30 days of grace.
    const QJsonObject read = send("GET", path(vault, "settings"), ann).object();
    EXPECT_EQ(read.value("display_name").toString(), "Settings");
    EXPECT_EQ(read.value("keep_revision_count").toInt(), 1);
    EXPECT_TRUE(read.value("versioning_enabled").toBool());
    EXPECT_EQ(read.value("soft_delete_grace_days").toInt(), 30);
    EXPECT_FALSE(read.value("is_vault_intake").toBool());
    EXPECT_FALSE(read.value("branding").toObject().value("branding_enabled").toBool());
    EXPECT_TRUE(read.value("storage").toObject().value("billing_details_visible").toBool());

    // A valid body from which the table rows differ by one change, so that each refusal has a
    // single cause. The revision count and the flag must agree: 5 with versioning on passes, 0
    // with it on and 5 with it off are refused, and 0 with it off passes further down.
    const QJsonObject good { { "display_name", "Renamed" }, { "keep_revision_count", 5 }, { "versioning_enabled", true } };
    const QJsonObject before = service().vault_state();
    const QString long_name(201, QLatin1Char('n'));
    // The rows for the inbox rely on it having no access code yet. The same body that requires a
    // code is refused here and accepted at the end of the test, once a code has been stored, so
    // this table must run before that write.
    const struct
    {
        const char *name;
        const test::MadeVault *target;
        QJsonObject body;
        QByteArray cookie;
        int status;
        const char *code;
    } cases[] = {
        { "another account", &vault, good, bob, 404, "vault_not_found" },
        { "an empty name", &vault, merged(good, { { "display_name", "" } }), ann, 400, "invalid_request" },
        { "201 characters", &vault, merged(good, { { "display_name", long_name } }), ann, 400, "invalid_request" },
        { "101 revisions", &vault, merged(good, { { "keep_revision_count", 101 } }), ann, 400, "invalid_request" },
        { "0 with versioning on", &vault, merged(good, { { "keep_revision_count", 0 } }), ann, 400, "invalid_request" },
        { "5 with versioning off", &vault, merged(good, { { "versioning_enabled", false } }), ann, 400, "invalid_request" },
        { "no versioning flag", &vault, without(good, "versioning_enabled"), ann, 400, "invalid_request" },
        { "intake settings for a plain vault", &vault, merged(good, { { "vault_intake_settings", intake_settings(false) } }), ann, 400,
            "invalid_request" },
        { "a required code never given", &inbox, merged(good, { { "vault_intake_settings", intake_settings(true) } }), ann, 400,
            "vault_intake_access_code_required" },
        { "a limit of 0", &inbox, merged(good, { { "vault_intake_settings", intake_settings(false, 0) } }), ann, 400, "invalid_request" },
        { "a notification without a target", &inbox,
            merged(good, { { "vault_intake_settings", merged(intake_settings(false), { { "notify_on_upload", true } }) } }), ann, 400,
            "invalid_request" },
    };
    for (const auto &c : cases) {
        Options options;
        // Each request carries the current generation of its own target; otherwise a stale
        // generation could be the reason for the refusal instead of the body or the account.
        options.generation = generation_of(c.target->id);
        expect_refused(send("POST", path(*c.target, "settings"), c.cookie, c.body, options), c.status, c.code, before, c.name);
    }
    const Answer updated = write("POST", path(vault, "settings"), ann, good, vault.id);
    ASSERT_EQ(updated.status, 200) << updated.raw.toStdString();
    EXPECT_EQ(updated.object().value("display_name").toString(), "Renamed");
    // Reads the settings again, so that the value is shown to be stored and not merely echoed in
    // the answer to the write.
    EXPECT_EQ(send("GET", path(vault, "settings"), ann).object().value("keep_revision_count").toInt(), 5);
    const Answer off = write("POST", path(vault, "settings"), ann,
        merged(good, { { "keep_revision_count", 0 }, { "versioning_enabled", false } }), vault.id);
    EXPECT_FALSE(off.object().value("versioning_enabled").toBool());

    // A new access code is kept as a salted hash: reported configured, never shown.
    QJsonObject with_code = intake_settings(true);
    // The code travels inside the intake settings under its own key. The text is distinctive
    // enough to be searched for in the raw answer and in the dumped state below.
    with_code.insert("access_code", "open-sesame");
    const Answer coded = write("POST", path(inbox, "settings"), ann, merged(good, { { "vault_intake_settings", with_code } }), inbox.id);
    ASSERT_EQ(coded.status, 200) << coded.raw.toStdString();
    EXPECT_TRUE(coded.object().value("vault_intake_settings").toObject().value("access_code_configured").toBool());
    EXPECT_FALSE(coded.raw.contains("open-sesame"));
    EXPECT_FALSE(QJsonDocument(service().vault_state()).toJson().contains("open-sesame"));
    // Once configured, the code need not be sent again.
    EXPECT_EQ(write("POST", path(inbox, "settings"), ann, merged(good, { { "vault_intake_settings", intake_settings(true) } }), inbox.id)
                  .status,
        200);
    EXPECT_TRUE(send("GET", path(inbox, "settings"), ann).object().value("vault_intake_settings").toObject().value("access_code_configured").toBool());
}

TEST_F(VaultSettingsTest, BrandingAndItsLogo)
{
    // Eight signature bytes plus 2097152 - 8 filler bytes make exactly 2097152, or 2 MiB, which is
    // accepted below. Only the signature is real, so the service cannot be decoding the image. The
    // WebP sample likewise has a zero RIFF length and is still stored.
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2097152 - 8, 'p');
    const QByteArray jpeg = QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(100, 'j');
    const QByteArray webp = "RIFF" + QByteArray(4, '\0') + "WEBPVP8 " + QByteArray(50, 'w');
    const QByteArray gif = "GIF89a" + QByteArray(50, 'g');

    const QJsonObject before = service().vault_state();
    // A small body with a proper PNG signature, so that the disabled branding is the only thing
    // left to refuse.
    expect_refused(logo(vault, "image/png", png.left(100), ann), 409, "vault_branding_disabled", before, "branding off");
    const QJsonObject branding { { "branding_enabled", true }, { "branding_display_name", "Acme" } };
    expect_refused(write("PUT", path(vault, "branding"), ann, merged(branding, { { "branding_display_name", QString(101, 'a') } }), vault.id),
        400, "invalid_request", before, "a long name");
    expect_refused(write("PUT", path(vault, "branding"), ann, merged(branding, { { "extra", 1 } }), vault.id), 400, "invalid_request",
        before, "an unknown key");
    const Answer on = write("PUT", path(vault, "branding"), ann, branding, vault.id);
    ASSERT_EQ(on.status, 200) << on.raw.toStdString();
    EXPECT_TRUE(on.object().value("branding_enabled").toBool());
    EXPECT_EQ(on.object().value("branding_display_name").toString(), "Acme");
    EXPECT_FALSE(on.object().value("has_logo").toBool());

    // A new snapshot, because turning branding on has changed the state since the first one.
    const QJsonObject enabled = service().vault_state();
    // The declared type and the leading bytes must both fit. The JPEG is refused when called PNG,
    // though the same bytes are stored below as image/jpeg. The first row has 2097153 bytes and
    // fails on size, with 413 in place of 415.
    const struct
    {
        const char *name;
        QByteArray type;
        QByteArray bytes;
        int status;
        const char *code;
    } refusals[] = {
        { "one byte over 2 MiB", "image/png", png + 'x', 413, "vault_branding_logo_too_large" },
        { "a GIF", "image/gif", gif, 415, "vault_branding_logo_unsupported" },
        { "a GIF called PNG", "image/png", gif, 415, "vault_branding_logo_unsupported" },
        { "a JPEG called PNG", "image/png", jpeg, 415, "vault_branding_logo_unsupported" },
        { "nothing", "image/png", QByteArray(), 415, "vault_branding_logo_unsupported" },
    };
    for (const auto &c : refusals)
        expect_refused(logo(vault, c.type, c.bytes, ann), c.status, c.code, enabled, c.name);
    EXPECT_EQ(logo(vault, "image/png", png, bob).status, 404);

    // Each upload replaces the logo before it. The pairs are spelled out because a braced list can
    // only be looped over when its elements have one type. PNG comes last, so its address is the
    // one left for the removal below.
    for (const auto &[type, bytes] : { std::pair { QByteArray("image/jpeg"), jpeg }, std::pair { QByteArray("image/webp"), webp },
             std::pair { QByteArray("image/png"), png } }) {
        const Answer stored = logo(vault, type, bytes, ann);
        ASSERT_EQ(stored.status, 200) << type.toStdString() << stored.raw.toStdString();
        EXPECT_EQ(stored.object().value("logo_content_type").toString(), QString::fromLatin1(type));
        EXPECT_EQ(stored.object().value("logo_size_bytes").toInteger(), bytes.size());
        // The logo is served from this origin, to anyone who has its address.
        const QUrl url(stored.object().value("logo_url").toString());
        // Drops the path from both addresses, so that only the part naming the server is compared.
        EXPECT_EQ(url.adjusted(QUrl::RemovePath), host.base_url("EU").adjusted(QUrl::RemovePath | QUrl::StripTrailingSlash));
        // The empty cookie makes this a request without a session.
        const Answer served = send("GET", url.path(), {});
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.raw, bytes);
        EXPECT_EQ(served.header("Content-Type"), type);
    }
    // Taken while the logo still exists, so that the last check can ask for an address that was
    // valid just before the delete.
    const QString address = send("GET", path(vault, "settings"), ann).object().value("branding").toObject().value("logo_url").toString();
    const Answer removed = write("DELETE", path(vault, "branding/logo"), ann, QJsonObject {}, vault.id);
    ASSERT_EQ(removed.status, 200) << removed.raw.toStdString();
    EXPECT_FALSE(removed.object().value("has_logo").toBool());
    EXPECT_EQ(removed.object().value("logo_url").toString(), "");
    EXPECT_EQ(send("GET", QUrl(address).path(), {}).status, 404);
}

} // namespace dev_service_vault_settings_test
} // namespace vorlen::devservice
