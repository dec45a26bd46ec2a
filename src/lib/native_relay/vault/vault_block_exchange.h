#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <utility>

namespace vorlen::desktop::vault {

using VaultBlockHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct VaultBlockExchangeRequest
{
    QByteArray method; // "PUT" or "GET"
    QUrl url; // already held to the URL rule by the caller
    VaultBlockHeaders headers; // already found sendable by the caller
    QByteArrayView body; // a PUT's body, sent with its length; it must outlive the call
    int timeout_ms = 15000;
    const std::atomic_bool *cancel = nullptr;
    const std::atomic_bool *pause = nullptr;
};

// What the reply's head and each piece of its body are handed to. A non-empty text ends the
// exchange there and becomes the result's `refusal`.
struct VaultBlockReplyHandlers
{
    std::function<QString(int status, const VaultBlockHeaders &headers)> head;
    std::function<QString(const char *data, qint64 size)> body;
};

struct VaultBlockExchangeResult
{
    int status = 0; // 0 until a whole reply head came in
    int network_error = 0; // a QNetworkReply::NetworkError; the reply's body may have broken off
    bool timed_out = false;
    bool stopped = false; // a raised cancel or pause flag ended it
    QString refusal; // a handler's text
    VaultBlockHeaders headers; // the reply's, as they came
    bool body_complete = false;
};

// One block request, HTTP/1.1 over a connection of its own that it opens and closes, driven
// from the calling thread's event loop with no other thread between the caller and the socket.
// The body goes out in large writes straight from the caller's memory and the reply is read as
// it arrives, so a fast link is not paced by hand-offs between threads. No cookie is sent or
// kept, no redirect is followed (a 3xx is its status), no compression is asked for and nothing
// is decoded but the chunked framing. A reply that comes before the whole body is out ends the
// exchange. Ends on the timeout, or within about 10 ms of a raised flag.
VaultBlockExchangeResult vault_block_exchange(
    const VaultBlockExchangeRequest &request, const VaultBlockReplyHandlers &handlers = {});

// A header's values, one per header line, in the order they came, trimmed.
QList<QByteArray> vault_block_header_values(const VaultBlockHeaders &headers, QByteArrayView name);

} // namespace vorlen::desktop::vault
