#include "native_relay/vault/vault_direct_api_exchange.h"

#include "native_relay/vault/vault_block_exchange.h"
#include "native_relay/vault/vault_block_put.h"

#include <QNetworkReply>

#include <algorithm>
#include <atomic>

namespace vorlen::desktop::vault {

namespace {

bool header_line_is_safe(const QByteArray &name, const QByteArray &value)
{
    const auto breaks = [](const QByteArray &text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };
    return !name.isEmpty() && !name.contains(':') && !name.contains(' ') && !breaks(name) && !breaks(value);
}

} // namespace

VaultApiExchangeReply vault_direct_api_exchange(const VaultApiExchangeRequest &request)
{
    VaultApiExchangeReply reply;
    VaultBlockExchangeRequest exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    for (const auto &[name, value] : request.headers) {
        // The frame's own headers; the exchange writes the framing ones itself.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        // A line break in a stored value would write request lines of its own.
        if (!header_line_is_safe(name, value)) {
            reply.network_error = QNetworkReply::ProtocolFailure;
            reply.network_text = QStringLiteral("The request could not be sent safely.");
            return reply;
        }
        exchange.headers.append({name, value});
    }
    exchange.body = QByteArrayView(request.body);
    exchange.timeout_ms = request.timeout_ms;
    exchange.cancel = request.stops[0];
    exchange.pause = request.stops[1];
    exchange.stop = request.stops[2];
    exchange.repeatable = request.repeatable;
    exchange.repeat_on_new_connection = request.repeatable;

    const qint64 limit = std::max<qint64>(0, request.body_limit);
    bool oversize = false;
    QByteArray body;
    VaultBlockReplyHandlers handlers;
    handlers.head = [&](int, const VaultBlockHeaders &headers) {
        const QList<QByteArray> lengths = vault_block_header_values(headers, "Content-Length");
        if (lengths.size() == 1) {
            bool ok = false;
            const qint64 announced = lengths.front().toLongLong(&ok);
            if (ok && announced > limit) {
                oversize = true;
                return QStringLiteral("oversize");
            }
            if (ok && announced > 0)
                body.reserve(static_cast<qsizetype>(announced));
        }
        return QString();
    };
    handlers.body = [&](const char *data, qint64 size) {
        if (body.size() + size > limit) {
            oversize = true;
            return QStringLiteral("oversize");
        }
        body.append(data, static_cast<qsizetype>(size));
        return QString();
    };
    const VaultBlockExchangeResult result = vault_block_exchange(exchange, handlers);

    reply.http_status = result.status;
    reply.headers = result.headers;
    reply.timed_out = result.timed_out;
    if (result.timed_out || result.stopped || oversize)
        reply.network_error = QNetworkReply::OperationCanceledError;
    else if (result.network_error != 0)
        reply.network_error = result.network_error;
    else if (!result.body_complete)
        reply.network_error = QNetworkReply::UnknownNetworkError;
    if (reply.network_error == 0)
        reply.body = std::move(body);
    if (reply.network_error != 0)
        reply.network_text = vault_block_network_error_text(reply.network_error);
    return reply;
}

} // namespace vorlen::desktop::vault
