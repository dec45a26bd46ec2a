#include "native_relay/vault/vault_block_put.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "native_relay/files/transfer_buffer_device.h"
#include "native_relay/vault/vault_reply_loop.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace vorlen::desktop::vault {

using native::VaultReplyLoop;

namespace {

constexpr qint64 kKeptBodyBytes = 4096;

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
    const auto stopped = [&] { return (cancel && cancel->load()) || (pause && pause->load()); };
    // Qt's file and other backends would write the ciphertext wherever the address points.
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
    QNetworkAccessManager network;
    network.setCookieJar(nullptr);
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(target.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    bool has_content_type = false;
    for (const auto &[name, value] : target.required_headers) {
        if (name.compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0)
            has_content_type = true;
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    if (!has_content_type)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));

    QElapsedTimer elapsed;
    elapsed.start();
    // Over committed storage the body is streamed from the view itself; the device keeps the
    // storage alive until the reply is gone (the reply is declared after it, so it dies first).
    std::unique_ptr<native::TransferBufferDevice> device;
    if (storage) {
        device = std::make_unique<native::TransferBufferDevice>(
            native::TransferBufferInput {std::move(storage), body});
        if (!device->open(QIODevice::ReadOnly)) {
            result.error = QStringLiteral("Could not read the Vault upload block.");
            return result;
        }
        request.setHeader(QNetworkRequest::ContentLengthHeader, device->size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        result.from_storage = true;
    }
    std::unique_ptr<QNetworkReply> reply(
        device ? network.put(request, device.get()) : network.put(request, body));
    reply->setReadBufferSize(65536);
    QByteArray kept;
    const auto drain = [&] {
        while (reply->isOpen() && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(16384);
            if (chunk.isEmpty())
                break;
            if (kept.size() < kKeptBodyBytes)
                kept += chunk.left(kKeptBodyBytes - kept.size());
        }
    };
    VaultReplyLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, loop.context(), drain);
    QObject::connect(reply.get(), &QNetworkReply::finished, loop.context(), [&] {
        drain();
        loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, loop.context(), [&] {
        result.timed_out = true;
        if (!reply->isFinished())
            reply->abort();
        loop.quit();
    });
    QObject::connect(&poll, &QTimer::timeout, loop.context(), [&] {
        if (stopped()) {
            if (!reply->isFinished())
                reply->abort();
            loop.quit();
        }
    });
    drain();
    limit.start(std::max(timeout_ms, 0));
    poll.start();
    if (!reply->isFinished() && !stopped())
        loop.exec();
    if (!reply->isFinished())
        reply->abort();
    drain();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const int network_error = static_cast<int>(reply->error());
    result.http_status = status;
    result.ok = !result.timed_out && network_error == QNetworkReply::NoError && status >= 200
        && status < 300;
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
