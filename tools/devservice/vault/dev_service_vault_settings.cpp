// The vault API's settings and branding, and the branding logo's public address.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QCryptographicHash>
#include <QJsonArray>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Lets a vault's owner read and change its settings, branding and logo. Each handler checks the
// owner first, then refuse_generation, then the request itself, and writes to the record only
// after the last check, so a refused request changes nothing. Replies are built from the record
// after the write by settings_json and branding_json. The stored values also steer the anonymous
// routes: the intake settings and code hash decide which uploads are accepted, and the logo token
// with the branding switch decides whether a logo is served.
constexpr qsizetype kMaxLogoBytes = 2097152;
constexpr int kMaxBrandingName = 100;

DevReply owner_required()
{
    return DevService::VaultRoutes::refuse(403, QStringLiteral("vault_owner_required"),
        QStringLiteral("only the owner changes settings"));
}

// The content type's image, told by its first bytes; empty when they do not match.
bool logo_matches(const QByteArray &type, const QByteArray &bytes)
{
    // The type must be one of three exact names and the leading bytes must agree with it, so a
    // JPEG sent as image/png is refused. The rest of the image is not parsed.
    if (type == "image/png")
        return bytes.startsWith("\x89PNG\r\n\x1a\n");
    if (type == "image/jpeg")
        return bytes.startsWith("\xff\xd8\xff");
    // "RIFF" fills bytes 0 to 3 and "WEBP" bytes 8 to 11, hence the minimum of 12. The four bytes
    // between them hold a length, which is not compared.
    if (type == "image/webp")
        return bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP";
    return false;
}

// Zero means "never" and becomes an empty string, so the field stays text in every reply.
QJsonValue settings_text_or_empty(std::int64_t epoch)
{
    return epoch > 0 ? QJsonValue(time_label(epoch)) : QJsonValue(QString());
}

} // namespace

// All keys are present even without a logo; the logo fields then hold empty text, false or 0.
QJsonObject DevService::VaultRoutes::branding_json(const Record &vault) const
{
    QString logo_url;
    // The two-argument arg() fills both places in one pass. Chained calls could take a percent
    // escape in the base address, such as "%2F", for the second place marker.
    if (!vault.logo.isEmpty())
        logo_url = QStringLiteral("%1/api/v1/vault-branding/%2")
                       .arg(service.base_url_locked(region).toString(QUrl::StripTrailingSlash), vault.logo_token);
    // The logo's time is hidden when there is no logo, because delete_logo stores the time of
    // removal in the same field.
    return { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("branding_enabled"), vault.branding_enabled },
        { QStringLiteral("branding_display_name"), vault.branding_display_name },
        { QStringLiteral("has_logo"), !vault.logo.isEmpty() }, { QStringLiteral("logo_url"), logo_url },
        { QStringLiteral("logo_content_type"), vault.logo.isEmpty() ? QString() : vault.logo_content_type },
        { QStringLiteral("logo_size_label"), vault.logo.isEmpty() ? QString() : size_label(vault.logo.size()) },
        { QStringLiteral("logo_size_bytes"), static_cast<qint64>(vault.logo.size()) },
        { QStringLiteral("logo_updated_at"), settings_text_or_empty(vault.logo.isEmpty() ? 0 : vault.logo_updated_at) },
        { QStringLiteral("logo_updated_at_epoch"), static_cast<qint64>(vault.logo.isEmpty() ? 0 : vault.logo_updated_at) } };
}

QJsonObject DevService::VaultRoutes::settings_json(const Record &vault, const Access &access) const
{
    // Works on a copy, so the flag is not saved with the settings. It tells the owner that a code
    // exists without giving the salt or hash. For a vault that is not an intake the copy is
    // dropped and an empty object is sent.
    QJsonObject intake = vault.intake_settings.settings;
    intake.insert(QStringLiteral("access_code_configured"), !vault.intake_settings.access_code_hash.isEmpty());
    const QJsonObject deletion = deletion_json(vault.deleting_at, vault.fully_deleted_at);
    return { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("display_name"), vault.display_name },
        { QStringLiteral("is_vault_intake"), vault.is_vault_intake }, { QStringLiteral("is_team_vault"), !vault.team_id.isEmpty() },
        { QStringLiteral("updated_at"), time_label(vault.updated_at > 0 ? vault.updated_at : vault.created_at) },
        { QStringLiteral("keep_revision_count"), vault.keep_revision_count },
        { QStringLiteral("versioning_enabled"), vault.versioning_enabled },
        { QStringLiteral("soft_delete_grace_days"), static_cast<int>(Vault::kDeleteGraceSeconds / (24 * 3600)) },
        { QStringLiteral("recovery_material_required"), true },
        { QStringLiteral("is_pending_delete"), vault.pending_delete() },
        { QStringLiteral("deleting_at"), deletion.value(QStringLiteral("deleting_at")) },
        { QStringLiteral("fully_deleted_at"), deletion.value(QStringLiteral("fully_deleted_at")) },
        { QStringLiteral("vault_intake_settings"), vault.is_vault_intake ? intake : QJsonObject {} },
        { QStringLiteral("branding"), branding_json(vault) }, { QStringLiteral("storage"), storage_json(vault, access.owner) } };
}

DevReply DevService::VaultRoutes::settings(Record &vault, const Access &access)
{
    if (!access.owner)
        return owner_required();
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    return json_reply(200, settings_json(vault, access));
}

// Replaces the name, revision count and versioning together, so all three must be sent. Intake
// settings are optional, and leaving them out keeps the stored ones, access code included.
DevReply DevService::VaultRoutes::update_settings(Record &vault, const Access &access)
{
    if (!access.owner)
        return owner_required();
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    static const QStringList keys = { QStringLiteral("display_name"), QStringLiteral("keep_revision_count"),
        QStringLiteral("versioning_enabled"), QStringLiteral("vault_intake_settings") };
    if (!body || !keys_within(*body, keys) || !body->contains(QStringLiteral("display_name"))
        || !body->contains(QStringLiteral("keep_revision_count")) || !body->contains(QStringLiteral("versioning_enabled")))
        return invalid(QStringLiteral("settings take a name, a revision count and versioning"));
    const QJsonValue name = body->value(QStringLiteral("display_name"));
    const auto keep = json_integer(body->value(QStringLiteral("keep_revision_count")), 0, 100);
    const QJsonValue versioning = body->value(QStringLiteral("versioning_enabled"));
    // The last test ties the count to the switch: 0 with versioning off and 5 with it on pass,
    // while 0 with it on and 5 with it off are refused. !keep is tested earlier in the chain, so
    // *keep is read only when it holds a value. Spaces around the name are refused, not trimmed
    // away.
    if (!name.isString() || name.toString().trimmed() != name.toString() || name.toString().isEmpty()
        || name.toString().size() > kMaxNameLength || !keep || !versioning.isBool()
        || (*keep == 0) != !versioning.toBool())
        return invalid(QStringLiteral("a name of 1 to 200 characters; 0 revisions exactly when versioning is off"));
    const bool intake = body->contains(QStringLiteral("vault_intake_settings"));
    if (intake && !vault.is_vault_intake)
        return invalid(QStringLiteral("intake settings for a vault that is not an intake"));
    if (intake) {
        // The check is told whether a code is already stored, because a request may require a code
        // without sending it again.
        if (auto code = refuse_intake_settings(body->value(QStringLiteral("vault_intake_settings")),
                !vault.intake_settings.access_code_hash.isEmpty()))
            return refuse(400, *code, QStringLiteral("the intake settings are not valid"));
    }
    // Nothing has been written up to here, and nothing from here on refuses the request.
    vault.display_name = name.toString();
    vault.keep_revision_count = static_cast<int>(*keep);
    vault.versioning_enabled = versioning.toBool();
    vault.updated_at = now;
    if (intake) {
        QJsonObject settings = body->value(QStringLiteral("vault_intake_settings")).toObject();
        // Three cases: a code that is sent replaces the old one; no code and no requirement clears
        // salt and hash; no code but a requirement keeps the stored pair, so the owner can change
        // other settings without retyping it.
        if (settings.contains(QStringLiteral("access_code"))) {
            // Only a salted hash of the code is kept.
            vault.intake_settings.access_code_salt
                = random_bytes(16);
            // The salt is renewed just before this, so setting the same code again gives a
            // different hash. The order, salt first and then UTF-8 code, must match
            // refuse_intake_rules, or no code would ever be accepted.
            vault.intake_settings.access_code_hash = QCryptographicHash::hash(
                vault.intake_settings.access_code_salt + settings.value(QStringLiteral("access_code")).toString().toUtf8(),
                QCryptographicHash::Sha256);
            // The object is stored below and shown to anonymous senders, so the plain code has to
            // be taken out first.
            settings.remove(QStringLiteral("access_code"));
        } else if (!settings.value(QStringLiteral("require_access_code")).toBool()) {
            vault.intake_settings.access_code_salt.clear();
            vault.intake_settings.access_code_hash.clear();
        }
        // Replaces the whole object instead of merging, so keys left out of the request are lost.
        vault.intake_settings.settings = settings;
    }
    // Runs after the new count is on the vault, and before the reply is built from the trimmed
    // record.
    for (Object &object : vault.objects) {
        if (!object.folder)
            trim_revisions(vault, object);
    }
    return json_reply(200, settings_json(vault, access));
}

DevReply DevService::VaultRoutes::update_branding(Record &vault, const Access &access)
{
    if (!access.owner)
        return owner_required();
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    // Two keys in all, with both names present in the right type, leaves no room for an extra key.
    // The branding name may be empty, unlike the vault's own name.
    if (!body || body->size() != 2 || !body->value(QStringLiteral("branding_enabled")).isBool()
        || !body->value(QStringLiteral("branding_display_name")).isString())
        return invalid(QStringLiteral("branding takes exactly branding_enabled and branding_display_name"));
    const QString name = body->value(QStringLiteral("branding_display_name")).toString();
    if (name.trimmed() != name || name.size() > kMaxBrandingName)
        return invalid(QStringLiteral("a branding name of at most 100 characters"));
    // Switching branding off keeps the logo and its token, so switching it on again brings back
    // the same address.
    vault.branding_enabled = body->value(QStringLiteral("branding_enabled")).toBool();
    vault.branding_display_name = name;
    vault.updated_at = now;
    return json_reply(200, branding_json(vault));
}

// The request body is the raw image, not JSON, so the type comes from the Content-Type header.
DevReply DevService::VaultRoutes::upload_logo(Record &vault, const Access &access)
{
    if (!access.owner)
        return owner_required();
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    if (!vault.branding_enabled)
        return refuse(409, QStringLiteral("vault_branding_disabled"), QStringLiteral("branding is off"));
    // Exactly 2097152 bytes still pass.
    if (request.body.size() > kMaxLogoBytes)
        return refuse(413, QStringLiteral("vault_branding_logo_too_large"), QStringLiteral("a logo is at most 2 MiB"));
    const QList<QByteArray> types = request.header_values("Content-Type");
    // No header, or more than one, gives an empty type and so a 415. Letter case is ignored, but a
    // parameter after the type makes the comparison fail.
    const QByteArray type = types.size() == 1 ? types.front().trimmed().toLower() : QByteArray();
    if (request.body.isEmpty() || !logo_matches(type, request.body))
        return refuse(415, QStringLiteral("vault_branding_logo_unsupported"),
            QStringLiteral("a PNG, JPEG or WebP image of its own content type"));
    vault.logo = request.body;
    vault.logo_content_type = QString::fromLatin1(type);
    // A new token for each upload gives the image a new address; the former one then answers 404.
    vault.logo_token = random_token(32);
    vault.logo_updated_at = now;
    return json_reply(200, branding_json(vault));
}

// Works with branding switched off, unlike upload_logo, and also succeeds when there is no logo.
DevReply DevService::VaultRoutes::delete_logo(Record &vault, const Access &access)
{
    if (!access.owner)
        return owner_required();
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body || !body->isEmpty())
        return invalid(QStringLiteral("the body is exactly {}"));
    vault.logo.clear();
    vault.logo_content_type.clear();
    vault.logo_token.clear();
    vault.logo_updated_at = now;
    return json_reply(200, branding_json(vault));
}

} // namespace vorlen::devservice
