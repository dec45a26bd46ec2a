/*
 * Prepares a vault download: it writes the request as JSON, posts it, and turns the reply into a
 * result. Parsing is a free function that takes the body, status and error as plain values, so it
 * needs neither a client nor a connection.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"

#include <QJsonDocument>

namespace vorlen::desktop::vault {

// Out-of-range numbers are corrected, not rejected: a start of -3 becomes 0 and a block count of 0
// becomes 1. The optional expectations go out only when their `has_` flag is set, so an unset
// version isn't sent as a number.
QJsonObject prepare_download_to_json(const VaultPrepareDownloadRequest &request)
{
    QJsonObject o{
        {QStringLiteral("object_id"), request.object_id},
        {QStringLiteral("start_block_index"),
         request.start_block_index >= 1 ? request.start_block_index : 0},
        {QStringLiteral("max_blocks"), request.max_blocks >= 2 ? request.max_blocks : 1},
    };
    if (const QString scope = request.scope_object_id.trimmed(); !scope.isEmpty())
        o.insert(QStringLiteral("scope_object_id"), scope);
    if (request.has_expected_encrypted_file_format)
        o.insert(QStringLiteral("expected_encrypted_file_format"),
                 encrypted_file_format_to_json(request.expected_encrypted_file_format));
    if (request.has_expected_object_version)
        o.insert(QStringLiteral("expected_object_version"), request.expected_object_version);
    return o;
}

VaultPrepareDownloadResult parse_prepared_download_response(const QByteArray &body, int status,
                                                            int network_error,
                                                            const QString &error_text)
{
    VaultPrepareDownloadResult result;
    result.http_status = status;
    // No HTTP status plus a network error means there is no reply to parse, so the transport's
    // text is used directly.
    if (status == 0 && network_error != 0) {
        result.error = error_text;
        return result;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    // A 2xx status alone isn't enough. Malformed JSON, an array or `{}` all give an empty object
    // and end here as errors.
    if (status < 200 || status > 299 || object.isEmpty()) {
        fill_error(result, status, body, error_text,
                   QStringLiteral("Could not prepare Vault download."));
        return result;
    }
    // The reader fails only on the object version, and then reads nothing else.
    result = prepared_download_from_json(object);
    // Set again because the assignment above replaced the whole result, including the status
    // stored at the start.
    result.http_status = status;
    return result;
}

VaultPrepareDownloadResult VaultClient::prepare_download(const QString &vault_id,
                                                         const VaultPrepareDownloadRequest &request)
{
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray body = send_json_request(
        QStringLiteral("prepare_download"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/prepare-download").arg(vault_path_segment(vault_id)),
        prepare_download_to_json(request), &status, &network, &text, QString());
    return parse_prepared_download_response(body, status, network, text);
}

} // namespace vorlen::desktop::vault
