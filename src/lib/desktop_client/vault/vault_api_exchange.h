#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <array>
#include <atomic>
#include <functional>
#include <utility>

namespace vorlen::desktop::vault {

// One JSON call of the vault client as a transport other than the network manager sees it: the
// address already passed the URL rule and the headers are the client's own, the session cookie
// among them only when the client holds one.
struct VaultApiExchangeRequest
{
    QByteArray method;
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body; // not sent for a GET
    int timeout_ms = 15000;
    // False for a change the vault may already have applied: it never goes a second time once
    // any of it went out.
    bool repeatable = true;
    qint64 body_limit = 0; // a reply that announces or brings more is cut off
    std::array<const std::atomic_bool *, 3> stops{}; // any raised one ends the call
};

// What came back, read the way the network manager's replies are: `network_error` a
// QNetworkReply::NetworkError (OperationCanceledError for a time-out, a raised flag or a reply
// beyond the limit), `body` empty unless the reply came whole, and no redirect followed.
struct VaultApiExchangeReply
{
    int http_status = 0;
    int network_error = 0;
    QString network_text; // for a failure without any HTTP status
    bool timed_out = false;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
};

using VaultApiExchange = std::function<VaultApiExchangeReply(const VaultApiExchangeRequest &)>;

} // namespace vorlen::desktop::vault
