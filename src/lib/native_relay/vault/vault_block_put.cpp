#include "native_relay/vault/vault_block_put.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "native_relay/vault/vault_block_exchange.h"

#include <QElapsedTimer>
#include <QNetworkReply>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace vorlen::desktop::vault {

namespace {

bool is_token(const QByteArray &name)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
            || extra.find(c) != std::string_view::npos;
    });
}

} // namespace

bool vault_block_header_is_sendable(const QByteArray &name, const QByteArray &value)
{
    static constexpr std::array<std::string_view, 11> owned {"host", "content-length",
        "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te", "trailer",
        "upgrade", "expect", "cookie"};
    if (!is_token(name))
        return false;
    const QByteArray lower = name.toLower();
    if (std::any_of(owned.begin(), owned.end(),
            [&](std::string_view owned_name) { return lower == QByteArrayView(owned_name); }))
        return false;
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

QString vault_block_network_error_text(int network_error)
{
    switch (static_cast<QNetworkReply::NetworkError>(network_error)) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return QStringLiteral("Connection refused.");
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return QStringLiteral("Host not found.");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Remote host closed the connection.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("SSL handshake failed.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("Temporary network failure.");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("Operation canceled");
    default:
        return QStringLiteral("Network error.");
    }
}

VaultBlockPutResult vault_put_block(const VaultUploadTarget &target, const QByteArray &body,
    int timeout_ms, bool allow_local_http, const std::atomic_bool *cancel,
    const std::atomic_bool *pause, const QString &transfer_id, std::shared_ptr<const void> storage)
{
    VaultBlockPutResult result;
    // The ciphertext goes only to a block store address the rule allows.
    if (!target.url.isValid() || !desktop_url_is_allowed(target.url, allow_local_http)) {
        result.error = QStringLiteral("Upload URL was invalid.");
        return result;
    }
    // A line break in a service-given header would write request lines of the service's choosing.
    for (const auto &[name, value] : target.required_headers) {
        if (!vault_block_header_is_sendable(name.toUtf8(), value.toUtf8())) {
            result.error = QStringLiteral("Upload URL was invalid.");
            return result;
        }
    }
    VaultBlockExchangeRequest request;
    request.method = "PUT";
    request.url = target.url;
    bool has_content_type = false;
    for (const auto &[name, value] : target.required_headers) {
        if (name.compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0)
            has_content_type = true;
        request.headers.append({name.toUtf8(), value.toUtf8()});
    }
    if (!has_content_type)
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream")});
    // The body goes out from the caller's memory; `storage` keeps that alive until the end.
    request.body = QByteArrayView(body);
    request.timeout_ms = timeout_ms;
    request.cancel = cancel;
    request.pause = pause;
    result.from_storage = storage != nullptr;

    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray kept;
    int reply_status = 0;
    VaultBlockReplyHandlers handlers;
    handlers.head = [&](int status, const VaultBlockHeaders &) {
        reply_status = status;
        return QString();
    };
    handlers.body = [&](const char *data, qint64 size) {
        const QString full = vault_block_keep_failure_body(kept, data, size);
        return reply_status >= 200 && reply_status < 300 ? QString() : full;
    };
    const VaultBlockExchangeResult exchange = vault_block_exchange(request, handlers);
    const int status = exchange.status;
    const int network_error = exchange.network_error;
    result.http_status = status;
    result.timed_out = exchange.timed_out;
    result.ok = !result.timed_out && network_error == QNetworkReply::NoError
        && status >= 200 && status < 300;
    VF_LOG_INFO("desktop_vault_transfer put_block transfer_fp={} endpoint={} status={} "
                "network_error={} timed_out={} elapsed_ms={}",
        diagnostic_fingerprint(transfer_id), diagnostic_endpoint(target.url), status,
        network_error, result.timed_out, elapsed.elapsed());
    if (!result.ok) {
        if (result.timed_out)
            result.error = QStringLiteral("Network timeout after %1 ms.").arg(timeout_ms);
        else if (status == 0)
            result.error = vault_block_network_error_text(network_error);
        else
            result.error = QStringLiteral("PUT failed %1.").arg(status);
        if (status != 0 && !kept.isEmpty())
            VF_LOG_DEBUG("desktop_vault_transfer put_block_body transfer_fp={} status={} body={}",
                diagnostic_fingerprint(transfer_id), status,
                diagnostic_text(QString::fromUtf8(kept), 300));
    }
    return result;
}

} // namespace vorlen::desktop::vault
