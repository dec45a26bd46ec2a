/*
 * Loads and changes the settings and branding of one vault over HTTP, and converts between the
 * service's JSON and the client's structs. Loading the settings and uploading a logo go through
 * direct_request and compose_direct_reply, whose return value decides whether the object is
 * parsed. The updates and the logo removal go through send_json_request and compose_json_reply,
 * which hands the object to a lambda. Both routes end in settings_from_json or branding_from_json,
 * so a filled result holds what the service answered, not what the caller sent.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace vorlen::desktop::vault {

namespace {

// The vault id passes through vault_path_segment, but the tail goes in as it is, so a tail such as
// "branding/logo" keeps its slash and spans two path segments. Pass only fixed tails here.
QString settings_path(const QString &vault_id, const QString &tail)
{
    return QStringLiteral("/api/v1/vaults/%1/%2").arg(vault_path_segment(vault_id), tail);
}

} // namespace

// Parses both the "branding" object nested in a settings reply and the whole reply of the branding
// calls, so a change here affects both. An empty object gives disabled branding without a logo,
// with size and epoch 0.
VaultBranding branding_from_json(const QJsonObject &o)
{
    VaultBranding b;
    b.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    b.branding_enabled = json_bool_or(o, QStringLiteral("branding_enabled"), false);
    b.branding_display_name = json_plain_string(o, QStringLiteral("branding_display_name"));
    b.has_logo = json_bool_or(o, QStringLiteral("has_logo"), false);
    b.logo_url = json_plain_string(o, QStringLiteral("logo_url"));
    b.logo_content_type = json_plain_string(o, QStringLiteral("logo_content_type"));
    b.logo_size_label = json_plain_string(o, QStringLiteral("logo_size_label"));
    b.logo_size_bytes = json_int64_or(o, QStringLiteral("logo_size_bytes"), 0);
    b.logo_updated_at = json_plain_string(o, QStringLiteral("logo_updated_at"));
    b.logo_updated_at_epoch = json_int64_or(o, QStringLiteral("logo_updated_at_epoch"), 0);
    return b;
}

VaultSettings settings_from_json(const QJsonObject &o)
{
    VaultSettings s;
    s.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    s.display_name = json_plain_string(o, QStringLiteral("display_name"));
    s.updated_at = json_plain_string(o, QStringLiteral("updated_at"));
    s.deleting_at = json_plain_string(o, QStringLiteral("deleting_at"));
    s.fully_deleted_at = json_plain_string(o, QStringLiteral("fully_deleted_at"));
    s.is_vault_intake = json_bool_or(o, QStringLiteral("is_vault_intake"), false);
    s.is_team_vault = json_bool_or(o, QStringLiteral("is_team_vault"), false);
    s.is_pending_delete = json_bool_or(o, QStringLiteral("is_pending_delete"), false);
    // A reply without this key counts as requiring recovery material, while the flags just above
    // fall back to false.
    s.recovery_material_required
        = json_bool_or(o, QStringLiteral("recovery_material_required"), true);
    // Must be read before versioning_enabled, whose fallback is derived from it. With neither key
    // present the count is 1 and versioning is on; with a count of 0 and no flag it is off. An
    // explicit flag wins over the count.
    s.keep_revision_count = json_int_or(o, QStringLiteral("keep_revision_count"), 1);
    s.versioning_enabled
        = json_bool_or(o, QStringLiteral("versioning_enabled"), s.keep_revision_count > 0);
    s.soft_delete_grace_days = json_int_or(o, QStringLiteral("soft_delete_grace_days"), 30);
    // toObject() gives an empty object when the key is missing or holds another type, so the
    // nested readers here run on every reply and supply their own fallbacks.
    s.vault_intake_settings = vault_intake_settings_from_json(
        o.value(QStringLiteral("vault_intake_settings")).toObject());
    s.branding = branding_from_json(o.value(QStringLiteral("branding")).toObject());
    // The nested storage object is flattened into the storage_ fields of the settings.
    const QJsonObject storage = o.value(QStringLiteral("storage")).toObject();
    s.storage_current_size_label = json_plain_string(storage, QStringLiteral("current_size_label"));
    s.storage_workspace_current_size_label
        = json_plain_string(storage, QStringLiteral("workspace_current_size_label"));
    s.storage_included_size_label
        = json_plain_string(storage, QStringLiteral("included_size_label"));
    s.storage_offering_label = json_plain_string(storage, QStringLiteral("offering_label"));
    // Two key names are accepted: billing_details_visible is tried first, then
    // can_view_billing_details, and with neither the details stay hidden.
    s.storage_billing_details_visible
        = json_bool_or(storage, QStringLiteral("billing_details_visible"),
                       json_bool_or(storage, QStringLiteral("can_view_billing_details"), false));
    return s;
}

// Builds the body for update_settings. The three common fields are sent on every update, so the
// caller must fill them all in, even to change just one.
QJsonObject update_settings_to_json(const VaultUpdateSettingsRequest &request)
{
    // A count below 1 is sent as 0, so -3 becomes 0 while 1 stays 1. versioning_enabled is sent as
    // given and is not derived from the count, unlike the fallback used when reading.
    QJsonObject o{
        {QStringLiteral("display_name"), request.display_name.trimmed()},
        {QStringLiteral("keep_revision_count"),
         request.keep_revision_count < 1 ? 0 : request.keep_revision_count},
        {QStringLiteral("versioning_enabled"), request.versioning_enabled},
    };
    // The intake settings and the access code leave the client only when the request is marked as
    // an intake vault; otherwise both are left out, even if filled in.
    if (request.is_vault_intake)
        o.insert(QStringLiteral("vault_intake_settings"),
                 vault_intake_settings_to_json(request.vault_intake_settings,
                                               request.access_code));
    return o;
}

// Both fields are sent each time. A display name of blanks is trimmed to an empty string and still
// sent, not omitted.
QJsonObject update_branding_to_json(const VaultUpdateBrandingRequest &request)
{
    return {
        {QStringLiteral("branding_enabled"), request.branding_enabled},
        {QStringLiteral("branding_display_name"), request.branding_display_name.trimmed()},
    };
}

VaultSettingsResult VaultClient::settings(const QString &vault_id)
{
    VaultSettingsResult result;
    const VaultReplyParts reply
        = direct_request(QStringLiteral("settings"), "GET",
                         request_url(settings_path(vault_id, QStringLiteral("settings"))), nullptr);
    QJsonObject object;
    // The object is parsed only when the reply was accepted; otherwise settings keeps its default
    // values and the caller has to go by the status and error in the result.
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault settings."), &object, nullptr))
        result.settings = settings_from_json(object);
    return result;
}

VaultSettingsResult VaultClient::update_settings(const QString &vault_id,
                                                 const VaultUpdateSettingsRequest &request)
{
    VaultSettingsResult result;
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray body = send_json_request(
        QStringLiteral("update_settings"), QStringLiteral("POST"),
        settings_path(vault_id, QStringLiteral("settings")), update_settings_to_json(request),
        &status, &network, &text, QString());
    // The lambda writes into the local result by reference, so it must not be kept beyond this
    // call.
    compose_json_reply(result, status, network, text, body,
                       QStringLiteral("Could not update Vault settings."),
                       [&](const QJsonObject &o) { result.settings = settings_from_json(o); });
    return result;
}

VaultBrandingResult VaultClient::update_branding(const QString &vault_id,
                                                 const VaultUpdateBrandingRequest &request)
{
    VaultBrandingResult result;
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray body = send_json_request(
        QStringLiteral("update_branding"), QStringLiteral("PUT"),
        settings_path(vault_id, QStringLiteral("branding")), update_branding_to_json(request),
        &status, &network, &text, QString());
    compose_json_reply(result, status, network, text, body,
                       QStringLiteral("Could not update Vault branding."),
                       [&](const QJsonObject &o) { result.branding = branding_from_json(o); });
    return result;
}

// Sends the image bytes themselves as the request body, not wrapped in JSON, and takes the updated
// branding from the reply.
VaultBrandingResult VaultClient::upload_branding_logo(const QString &vault_id,
                                                      const QByteArray &bytes,
                                                      const QString &content_type)
{
    VaultBrandingResult result;
    VaultDirectOptions options;
    options.raw_body = bytes;
    // The type is trimmed before the empty check, so " image/png " is sent as "image/png", and a
    // blank type falls back to application/octet-stream.
    const QString type = content_type.trimmed();
    options.raw_content_type
        = type.isEmpty() ? QByteArray("application/octet-stream") : type.toUtf8();
    const VaultReplyParts reply = direct_request(
        QStringLiteral("upload_branding_logo"), "PUT",
        request_url(settings_path(vault_id, QStringLiteral("branding/logo"))), nullptr, options);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not upload Vault branding logo."), &object,
                             nullptr))
        result.branding = branding_from_json(object);
    return result;
}

// Sends DELETE to the path the upload uses, with an empty JSON object. The reply is read as
// branding, so the caller can replace its copy without loading the settings again.
VaultBrandingResult VaultClient::delete_branding_logo(const QString &vault_id)
{
    VaultBrandingResult result;
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray body = send_json_request(
        QStringLiteral("delete_branding_logo"), QStringLiteral("DELETE"),
        settings_path(vault_id, QStringLiteral("branding/logo")), QJsonObject(), &status,
        &network, &text, QString());
    compose_json_reply(result, status, network, text, body,
                       QStringLiteral("Could not remove Vault branding logo."),
                       [&](const QJsonObject &o) { result.branding = branding_from_json(o); });
    return result;
}

} // namespace vorlen::desktop::vault
