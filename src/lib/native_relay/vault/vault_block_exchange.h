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
    QByteArray method; // "PUT", "GET", or a service call's "POST" or "DELETE"
    QUrl url; // already held to the URL rule by the caller
    VaultBlockHeaders headers; // already found sendable by the caller
    // Sent with its length by every method but GET and HEAD; it must outlive the call.
    QByteArrayView body;
    int timeout_ms = 15000;
    const std::atomic_bool *cancel = nullptr;
    const std::atomic_bool *pause = nullptr;
    const std::atomic_bool *stop = nullptr; // one more flag that ends it the same way
    // False for a request the service must not see twice: after a kept connection broke under
    // it, it goes again only when none of it had gone out.
    bool repeatable = true;
    // A service call goes once more, as the network manager's calls do, when even a new
    // connection closed before any of the reply came; a block request leaves that to its caller.
    bool repeat_on_new_connection = false;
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
    // A raised flag, or the thread's own stop quitting its event loops, ended it (network_error
    // OperationCanceledError).
    bool stopped = false;
    QString refusal; // a handler's text
    VaultBlockHeaders headers; // the reply's, as they came
    bool body_complete = false;
};

// A block request's reply read from its bytes as they arrive, in pieces of any size: interim
// answers skipped, the head taken and handed on, then the body's framing (a length, chunks, or
// the end of the connection) undone and the body's own bytes handed on. It knows no socket.
class VaultBlockReplyReader
{
public:
    enum class State { head, body, done, failed };

    // `head_request`: the reply to a HEAD carries no body whatever its head says.
    explicit VaultBlockReplyReader(VaultBlockReplyHandlers handlers, bool head_request = false);

    // Takes the next bytes. Once done or failed the rest is ignored.
    State feed(const char *data, qint64 size);
    // The connection ended: a body that runs to the end is done there; a reply not yet whole
    // failed (a closed connection, `network_error` RemoteHostClosedError).
    State end();

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] int status() const { return status_; } // 0 until the head is whole
    [[nodiscard]] const VaultBlockHeaders &headers() const { return headers_; }
    // Once failed: a QNetworkReply::NetworkError (ProtocolFailure for a reply that breaks the
    // protocol), 0 when a handler refused.
    [[nodiscard]] int network_error() const { return network_error_; }
    [[nodiscard]] const QString &refusal() const { return refusal_; }
    // The reply let the connection carry another request: HTTP/1.1, no "Connection: close",
    // and a body that did not run to the connection's end.
    [[nodiscard]] bool keeps_connection() const { return keeps_ && framing_ != Framing::until_close; }

private:
    enum class Framing { none, length, chunked, until_close };
    enum class Step { size_line, data, data_end, trailer };

    bool take_head();
    bool take_body(const char *data, qint64 size);
    bool end_framing_line();
    State fail(int network_error);

    VaultBlockReplyHandlers handlers_;
    bool head_request_ = false;
    State state_ = State::head;
    QByteArray head_bytes_;
    int status_ = 0;
    bool keeps_ = false;
    VaultBlockHeaders headers_;
    int network_error_ = 0;
    QString refusal_;
    Framing framing_ = Framing::none;
    qint64 left_ = 0;
    Step step_ = Step::size_line;
    QByteArray line_;
    qsizetype trailer_bytes_ = 0;
};

// One block request, or one of a transfer lane's service calls, over HTTP/1.1, driven from the calling thread's event loop with no other
// thread between the caller and the socket. Off the application's main thread a connection
// whose exchange ended cleanly is kept for the thread's next request to the same store; one the
// store closed meanwhile is found out before use or, when it breaks before any reply byte, the
// request goes once more on a new connection (a block PUT or GET is the same at any repeat; one
// that is not `repeatable` only when none of it had gone out).
// On the main thread each request opens a connection of its own and closes it.
// The body goes out in large writes straight from the caller's memory and the reply is read as
// it arrives, so a fast link is not paced by hand-offs between threads. No cookie is sent or
// kept, no redirect is followed (a 3xx is its status), no compression is asked for and nothing
// is decoded but the chunked framing. A reply that comes before the whole body is out ends the
// exchange. Ends on the timeout, or within about 10 ms of a raised flag.
VaultBlockExchangeResult vault_block_exchange(
    const VaultBlockExchangeRequest &request, const VaultBlockReplyHandlers &handlers = {});

// True when the calling thread keeps its connections between block requests: any thread but
// the application's main thread.
bool vault_block_exchange_keeps_connections();

// The most of a failure's body a block request keeps, for a debug line only.
inline constexpr qint64 kVaultBlockKeptFailureBytes = 4096;

// Appends what still fits of a reply's body to `kept`; once `kept` is full, a text for a body
// handler to return, so the exchange reads no more of it.
QString vault_block_keep_failure_body(QByteArray &kept, const char *data, qint64 size);

// A header's values, one per header line, in the order they came, trimmed.
QList<QByteArray> vault_block_header_values(const VaultBlockHeaders &headers, QByteArrayView name);

} // namespace vorlen::desktop::vault
