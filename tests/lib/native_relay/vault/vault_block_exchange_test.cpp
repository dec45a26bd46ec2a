#include "native_relay/vault/vault_block_exchange.h"
#include "native_relay/vault/vault_direct_api_exchange.h"

#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

namespace vorlen::desktop::vault {
namespace {

// A listening loopback socket on a port of the system's choosing.
int listen_on_loopback(int backlog, quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), length), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// One connection on a thread of its own, so the exchange's loop on the test thread is the only
// thing between the two: it reads the request as told, writes its pieces one write each, then
// closes or waits for the client to go.
class ScriptedServer
{
public:
    struct Script
    {
        bool read_body = true; // false: answers after the head, the body unread
        QList<QByteArray> pieces;
        bool wait_for_client = false; // true: silent after the pieces until the client closes
        std::function<void()> after_pieces;
    };

    // `later_pieces` go out once `after_pieces` has returned.
    explicit ScriptedServer(Script script, QList<QByteArray> later_pieces = {})
        : script_(std::move(script))
        , later_pieces_(std::move(later_pieces))
    {
        listen_fd_ = listen_on_loopback(1, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }

    [[nodiscard]] QUrl url(const QString &path = QStringLiteral("/blocks/one")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
    }
    // What came in; read once the exchange has returned.
    [[nodiscard]] const QByteArray &head() const { return head_; }
    [[nodiscard]] const QByteArray &body() const { return body_; }

private:
    void serve()
    {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        QByteArray seen;
        char chunk[65536];
        while (!seen.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            seen.append(chunk, n);
        }
        const qsizetype end = seen.indexOf("\r\n\r\n");
        head_ = seen.left(end);
        body_ = seen.mid(end + 4);
        qint64 length = 0;
        for (const QByteArray &line : head_.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        while (script_.read_body && body_.size() < length) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            body_.append(chunk, n);
        }
        for (const QByteArray &piece : std::as_const(script_.pieces))
            ::send(fd, piece.constData(), piece.size(), MSG_NOSIGNAL);
        if (script_.after_pieces)
            script_.after_pieces();
        for (const QByteArray &piece : std::as_const(later_pieces_)) {
            for (qsizetype sent = 0; sent < piece.size();) {
                const ssize_t n = ::send(fd, piece.constData() + sent, piece.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        if (script_.wait_for_client) {
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
        }
        ::close(fd);
    }

    Script script_;
    QList<QByteArray> later_pieces_;
    int listen_fd_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    QByteArray head_;
    QByteArray body_;
};

QList<QByteArray> one_byte_each(const QByteArray &text)
{
    QList<QByteArray> pieces;
    for (char c : text)
        pieces.append(QByteArray(1, c));
    return pieces;
}

// Handlers that keep the reply's body.
VaultBlockReplyHandlers collecting_into(QByteArray &body)
{
    VaultBlockReplyHandlers handlers;
    handlers.body = [&body](const char *data, qint64 size) {
        body.append(data, size);
        return QString();
    };
    return handlers;
}

struct Collected
{
    VaultBlockExchangeResult result;
    QByteArray body;
};

Collected get(ScriptedServer &server, VaultBlockReplyHandlers handlers = {}, int timeout_ms = 15000)
{
    Collected collected;
    if (!handlers.body)
        handlers.body = collecting_into(collected.body).body;
    VaultBlockExchangeRequest request;
    request.method = "GET";
    request.url = server.url();
    request.timeout_ms = timeout_ms;
    collected.result = vault_block_exchange(request, handlers);
    return collected;
}

// Every framing a block store may answer with, whole or a byte at a time, and each way the
// framing can break: the body handed on is exactly the body, and a broken reply is an error,
// never a short body taken for a whole one.
TEST(VaultBlockExchange, ReadsEachFramingWholeOrInPiecesAndRefusesABrokenOne)
{
    const struct
    {
        const char *name;
        QByteArray reply;
        int status;
        QByteArray body;
        int network_error;
        bool complete;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", 0, true},
        {"length, more sent than said", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", 200, "hel", 0, true},
        {"chunked with an extension and a trailer",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
            200, "helloabc", 0, true},
        {"chunked, upper-case size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
            200, "0123456789", 0, true},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
            201, "", 0, true},
        {"until the end of the connection", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "to the end", 0, true},
        {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "", 0, true},
        {"a failure's body", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
            404, "{}", 0, true},
        {"cut under its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc",
            QNetworkReply::RemoteHostClosedError, false},
        {"chunked, cut before its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 200,
            "hello", QNetworkReply::RemoteHostClosedError, false},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 200, "",
            QNetworkReply::ProtocolFailure, false},
        {"chunk size with 0x", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", 200, "",
            QNetworkReply::ProtocolFailure, false},
        {"chunk size negative", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 200, "",
            QNetworkReply::ProtocolFailure, false},
        {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", 200,
            "hello", QNetworkReply::ProtocolFailure, false},
        {"chunk size too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx", 200, "",
            QNetworkReply::ProtocolFailure, false},
        {"not a status line", "HTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", QNetworkReply::ProtocolFailure, false},
        {"status not three digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", 0, "", QNetworkReply::ProtocolFailure, false},
        {"a header line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", 0, "", QNetworkReply::ProtocolFailure, false},
        {"an upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, "", QNetworkReply::ProtocolFailure, false},
        {"a head without an end", "HTTP/1.1 200 OK\r\nX-A: " + QByteArray(70000, 'a'), 0, "", QNetworkReply::ProtocolFailure,
            false},
        {"nothing at all", "", 0, "", QNetworkReply::RemoteHostClosedError, false},
        {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", 0, "", QNetworkReply::RemoteHostClosedError, false},
    };
    for (const auto &c : cases) {
        for (const bool pieces : {false, true}) {
            if (pieces && c.reply.size() > 4096)
                continue;
            SCOPED_TRACE(std::string(c.name) + (pieces ? ", a byte at a time" : ""));
            ScriptedServer server({true, pieces ? one_byte_each(c.reply) : QList<QByteArray> {c.reply}, false, {}});
            const Collected got = get(server);
            EXPECT_EQ(got.result.status, c.status);
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.result.network_error, c.network_error);
            EXPECT_EQ(got.result.body_complete, c.complete);
            EXPECT_FALSE(got.result.timed_out);
            EXPECT_FALSE(got.result.stopped);
        }
    }
}

// A reply's first bytes come alone and the rest of a body several read pieces long comes at
// once: the exchange reads on from a buffer sized to the first, and hands on every byte in order.
TEST(VaultBlockExchange, ASmallFirstReadThenALargeBodyHandsOnTheWholeBody)
{
    QByteArray body(700 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7) % 26);
    std::promise<void> first_seen;
    std::future<void> first = first_seen.get_future();
    ScriptedServer::Script script;
    script.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(3)};
    script.after_pieces = [&first] { first.wait(); };
    ScriptedServer server(std::move(script), {body.mid(3)});
    QByteArray got;
    bool told = false;
    VaultBlockReplyHandlers handlers;
    handlers.body = [&](const char *data, qint64 size) {
        got.append(data, size);
        if (!std::exchange(told, true))
            first_seen.set_value();
        return QString();
    };
    const Collected collected = get(server, handlers);
    EXPECT_EQ(collected.result.status, 200);
    EXPECT_TRUE(collected.result.body_complete);
    EXPECT_EQ(collected.result.network_error, 0);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

// The reader alone: a reply cut in two at any point reads as the whole one does, and the end of
// the connection finishes only a body framed by it.
TEST(VaultBlockReplyReader, ACutAnywhereReadsAsTheWholeAndOnlyAnOpenEndedBodyEndsWithTheConnection)
{
    using State = VaultBlockReplyReader::State;
    const struct
    {
        QByteArray reply;
        State before_end;
        State after_end;
        QByteArray body;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;x=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
            State::done, State::done, "helloabc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", State::done, State::done, "abcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcd", State::body, State::failed, "abcd"},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd", State::body, State::done, "abcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4", State::head, State::failed, ""},
    };
    for (const auto &c : cases) {
        for (qsizetype cut = 0; cut <= c.reply.size(); ++cut) {
            SCOPED_TRACE(c.reply.toStdString() + " cut at " + std::to_string(cut));
            QByteArray body;
            VaultBlockReplyReader reader(collecting_into(body));
            reader.feed(c.reply.constData(), cut);
            EXPECT_EQ(reader.feed(c.reply.constData() + cut, c.reply.size() - cut), c.before_end);
            EXPECT_EQ(reader.end(), c.after_end);
            EXPECT_EQ(body, c.body);
            EXPECT_EQ(reader.status(), c.before_end == State::head ? 0 : 200);
        }
    }
}

// What goes on the wire is the request and nothing of a browser's: the target as the address
// encodes it, the host with its port, the given headers, the body's length, and no cookie.
TEST(VaultBlockExchange, APutSendsItsTargetHeadersAndWholeBodyAndNothingElse)
{
    ScriptedServer server({true, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, {}});
    QByteArray body(5 * 1024 * 1024 + 3, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31 + 7);
    VaultBlockExchangeRequest request;
    request.method = "PUT";
    request.url = server.url(QStringLiteral("/blocks/a%2Fb%20c?sig=x%2By&e=1"));
    request.headers = {{"Content-Type", "application/octet-stream"}, {"x-amz-meta-part", "7"}};
    request.body = QByteArrayView(body);
    const VaultBlockExchangeResult result = vault_block_exchange(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.network_error, 0);
    EXPECT_TRUE(result.body_complete);
    EXPECT_EQ(server.body(), body);
    const QList<QByteArray> lines = server.head().split('\n');
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.front(), "PUT /blocks/a%2Fb%20c?sig=x%2By&e=1 HTTP/1.1\r");
    QList<QByteArray> names;
    for (qsizetype i = 1; i < lines.size(); ++i)
        names.append(lines.at(i).left(lines.at(i).indexOf(':')).toLower());
    EXPECT_EQ(names, (QList<QByteArray> {"host", "content-type", "x-amz-meta-part", "content-length", "connection"}));
    EXPECT_TRUE(server.head().contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.url().port()) + "\r\n"));
    EXPECT_TRUE(server.head().contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
    EXPECT_TRUE(server.head().contains("\r\nx-amz-meta-part: 7\r\n"));
}

// A store that refuses a block answers before it has read the body and closes on the rest;
// the answer is what counts, not the broken send it leaves behind.
TEST(VaultBlockExchange, AnAnswerBeforeTheWholeBodyIsOutIsTheAnswer)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ScriptedServer server(
            {false, {"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nexpired"}, false, {}});
        const QByteArray body(16 * 1024 * 1024, 'b');
        VaultBlockExchangeRequest request;
        request.method = "PUT";
        request.url = server.url();
        request.body = QByteArrayView(body);
        QByteArray seen;
        const VaultBlockExchangeResult result = vault_block_exchange(request, collecting_into(seen));
        EXPECT_EQ(result.status, 403);
        EXPECT_EQ(seen, "expired");
        EXPECT_EQ(result.network_error, 0);
        EXPECT_LT(server.body().size(), body.size());
    }
}

// The handlers can end it: at the head (a size that cannot be the block's) or in the body.
TEST(VaultBlockExchange, AHandlerThatRefusesEndsItWithItsText)
{
    {
        ScriptedServer server({true, {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", QByteArray(99, 'x')}, false, {}});
        VaultBlockReplyHandlers handlers;
        int bodies = 0;
        handlers.head = [](int status, const VaultBlockHeaders &headers) {
            EXPECT_EQ(status, 200);
            EXPECT_EQ(vault_block_header_values(headers, "content-length"), QList<QByteArray> {"99"});
            return QStringLiteral("not the block's size");
        };
        handlers.body = [&](const char *, qint64) {
            ++bodies;
            return QString();
        };
        const Collected got = get(server, handlers);
        EXPECT_EQ(got.result.refusal, QStringLiteral("not the block's size"));
        EXPECT_EQ(bodies, 0);
        EXPECT_FALSE(got.result.body_complete);
    }
    {
        ScriptedServer server({true, {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n1234", "5678"}, false, {}});
        VaultBlockReplyHandlers handlers;
        handlers.body = [](const char *, qint64) { return QStringLiteral("too much"); };
        const Collected got = get(server, handlers);
        EXPECT_EQ(got.result.refusal, QStringLiteral("too much"));
        EXPECT_FALSE(got.result.body_complete);
    }
}

// A store that goes silent is left at the time-out or at a raised flag, whichever comes first,
// and the flag ends it without waiting for the time-out.
TEST(VaultBlockExchange, SilenceEndsAtTheTimeOutOrAtARaisedFlag)
{
    {
        ScriptedServer server({true, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}, true, {}});
        const Collected got = get(server, {}, 300);
        EXPECT_TRUE(got.result.timed_out);
        EXPECT_EQ(got.result.status, 200);
        EXPECT_EQ(got.body, "ab");
        EXPECT_FALSE(got.result.body_complete);
    }
    for (const bool cancel : {true, false}) {
        std::atomic_bool cancelled {false};
        std::atomic_bool paused {false};
        ScriptedServer server({true, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}, true,
            [&] { (cancel ? cancelled : paused) = true; }});
        VaultBlockExchangeRequest request;
        request.method = "GET";
        request.url = server.url();
        request.timeout_ms = 60000;
        request.cancel = &cancelled;
        request.pause = &paused;
        const VaultBlockExchangeResult result = vault_block_exchange(request);
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(result.network_error, QNetworkReply::OperationCanceledError);
        EXPECT_FALSE(result.timed_out);
    }
    // Raised before it starts: nothing is asked.
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost));
    std::atomic_bool cancelled {true};
    VaultBlockExchangeRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(listening.serverPort()));
    request.cancel = &cancelled;
    const VaultBlockExchangeResult before = vault_block_exchange(request);
    EXPECT_TRUE(before.stopped);
    EXPECT_EQ(before.network_error, QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(listening.waitForNewConnection(0));
}

// A self-signed certificate for 127.0.0.1, made for the run.
struct LoopbackIdentity
{
    QSslCertificate certificate;
    QSslKey key;
};

QByteArray pem_of(const std::function<int(BIO *)> &write)
{
    BIO *bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    if (write(bio) == 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, static_cast<qsizetype>(size));
    }
    BIO_free(bio);
    return pem;
}

LoopbackIdentity make_loopback_identity()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(certificate, names, -1);
    X509_EXTENSION_free(names);
    X509_sign(certificate, key, EVP_sha256());
    LoopbackIdentity identity;
    identity.certificate = QSslCertificate(pem_of([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate); }));
    identity.key = QSslKey(pem_of([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }), QSsl::Ec);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

// Over TLS the same exchange: the whole body through the encrypted socket, a chunked answer read
// back; and a store whose certificate nobody vouches for is never sent a byte.
TEST(VaultBlockExchange, OverTlsTheBodyGoesWholeAndAnUntrustedStoreIsRefused)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "no TLS backend";
    const LoopbackIdentity identity = make_loopback_identity();
    ASSERT_FALSE(identity.certificate.isNull());
    ASSERT_FALSE(identity.key.isNull());
    QSslServer server;
    QSslConfiguration served = QSslConfiguration::defaultConfiguration();
    served.setLocalCertificate(identity.certificate);
    served.setPrivateKey(identity.key);
    server.setSslConfiguration(served);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray seen;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QIODevice::readyRead, socket, [&seen, socket] {
            seen += socket->readAll();
            const qsizetype end = seen.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qint64 length = 0;
            for (const QByteArray &line : seen.left(end).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (seen.size() - end - 4 < length)
                return;
            socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
            socket->disconnectFromHost();
        });
    });
    QByteArray body(3 * 1024 * 1024 + 11, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 13 + 1);
    VaultBlockExchangeRequest request;
    request.method = "PUT";
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/blocks/one").arg(server.serverPort()));
    request.body = QByteArrayView(body);
    QByteArray answer;
    const VaultBlockReplyHandlers handlers = collecting_into(answer);

    const VaultBlockExchangeResult untrusted = vault_block_exchange(request, handlers);
    EXPECT_EQ(untrusted.status, 0);
    EXPECT_EQ(untrusted.network_error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(seen.isEmpty());

    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificate(identity.certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    const VaultBlockExchangeResult trusted = vault_block_exchange(request, handlers);
    QSslConfiguration::setDefaultConfiguration(before);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.network_error, 0);
    EXPECT_TRUE(trusted.body_complete);
    EXPECT_EQ(answer, "ok");
    const qsizetype end = seen.indexOf("\r\n\r\n");
    ASSERT_GT(end, 0);
    EXPECT_TRUE(seen.startsWith("PUT /blocks/one HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.serverPort()) + "\r\n"));
    EXPECT_EQ(seen.mid(end + 4), body);
}

TEST(VaultBlockExchange, NobodyListeningIsConnectionRefused)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    VaultBlockExchangeRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
    const VaultBlockExchangeResult result = vault_block_exchange(request);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.network_error, QNetworkReply::ConnectionRefusedError);
}

} // namespace
} // namespace vorlen::desktop::vault

namespace vorlen::desktop::vault {
namespace {

// A keep-alive store on a thread of its own: every request read whole and told apart by the
// connection it came on. `answer(n)` decides the n-th request's fate (from 0): answered, or
// closed on with no answer after its head and body were read, as a store does whose keep-alive
// time ran out just as the request came.
class KeepAliveServer
{
public:
    struct Seen
    {
        int connection = 0;
        QByteArray head;
        QByteArray body;
    };

    explicit KeepAliveServer(std::function<bool(int)> answer)
        : answer_(std::move(answer))
    {
        listen_fd_ = listen_on_loopback(8, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~KeepAliveServer()
    {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }

    [[nodiscard]] QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/blocks/one").arg(port_));
    }
    // Read once the exchanges have returned and the server has gone idle.
    [[nodiscard]] std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // One connection at a time: the client under test sends one request at a time.
    void serve()
    {
        int connection = 0;
        int request = 0;
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connection;
            QByteArray buffer;
            char chunk[65536];
            bool open = true;
            while (open) {
                while (!buffer.contains("\r\n\r\n")) {
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    buffer.append(chunk, n);
                }
                if (!open)
                    break;
                Seen one;
                one.connection = connection;
                const qsizetype end = buffer.indexOf("\r\n\r\n");
                one.head = buffer.left(end);
                buffer.remove(0, end + 4);
                qint64 length = 0;
                for (const QByteArray &line : one.head.split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                while (buffer.size() < length) {
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        break;
                    buffer.append(chunk, n);
                }
                one.body = buffer.left(length);
                buffer.remove(0, std::min<qsizetype>(length, buffer.size()));
                const bool answer = answer_(request++);
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(one);
                }
                if (!answer)
                    break;
                static constexpr char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    std::function<bool(int)> answer_;
    int listen_fd_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Runs `work` on a thread of Qt's own, where block connections are kept, and waits for it.
void on_worker_thread(const std::function<void()> &work)
{
    QThread thread;
    QObject::connect(&thread, &QThread::started, &thread, [&] {
        work();
        thread.quit();
    }, Qt::DirectConnection);
    thread.start();
    thread.wait();
}

VaultBlockExchangeResult put_to(const QUrl &url, const QByteArray &body)
{
    VaultBlockExchangeRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = QByteArrayView(body);
    return vault_block_exchange(request);
}

} // namespace

// Every block PUT opened a TCP connection of its own, a cost per small file. Off the main
// thread a clean exchange now leaves its connection for the next block to the same store.
TEST(VaultBlockExchange, BlockRequestsOneAfterAnotherOnAThreadShareOneConnection)
{
    KeepAliveServer server([](int) { return true; });
    std::vector<VaultBlockExchangeResult> results;
    on_worker_thread([&] {
        for (int i = 0; i < 3; ++i)
            results.push_back(put_to(server.url(), QByteArray(4096 + i, static_cast<char>('a' + i))));
    });
    ASSERT_EQ(results.size(), 3u);
    for (const VaultBlockExchangeResult &result : results) {
        EXPECT_EQ(result.status, 200);
        EXPECT_TRUE(result.body_complete);
        EXPECT_EQ(result.network_error, 0);
    }
    const std::vector<KeepAliveServer::Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].connection, 1) << i;
        EXPECT_EQ(seen[i].body, QByteArray(4096 + i, static_cast<char>('a' + i)));
        EXPECT_FALSE(seen[i].head.toLower().contains("connection: close"));
        EXPECT_FALSE(seen[i].head.toLower().contains("cookie"));
    }
}

// A store ends idle keep-alive connections when it likes; one that closes on a kept connection
// before answering has not taken the block, which then goes again, once, on a new connection.
// A store that says "Connection: close", or an HTTP/1.0 reply, leaves nothing to keep.
TEST(VaultBlockExchange, AKeptConnectionTheStoreClosedUnansweredSendsTheBlockOnceMoreOnANewOne)
{
    KeepAliveServer server([](int n) { return n != 1; });
    std::vector<VaultBlockExchangeResult> results;
    on_worker_thread([&] {
        results.push_back(put_to(server.url(), "first"));
        results.push_back(put_to(server.url(), "second"));
        results.push_back(put_to(server.url(), "third"));
    });
    ASSERT_EQ(results.size(), 3u);
    for (const VaultBlockExchangeResult &result : results) {
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.network_error, 0);
    }
    const std::vector<KeepAliveServer::Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    const std::pair<int, QByteArray> expected[] = {{1, "first"}, {1, "second"}, {2, "second"}, {2, "third"}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].connection, expected[i].first) << i;
        EXPECT_EQ(seen[i].body, expected[i].second) << i;
    }

    // A fresh connection that breaks unanswered is the caller's to judge: no second try.
    KeepAliveServer refusing([](int n) { return n != 0; });
    VaultBlockExchangeResult lost;
    on_worker_thread([&] { lost = put_to(refusing.url(), "only"); });
    EXPECT_EQ(lost.status, 0);
    EXPECT_EQ(lost.network_error, QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(refusing.seen().size(), 1u);
}

TEST(VaultBlockExchange, AReplyThatEndsItsConnectionLeavesNothingToKeep)
{
    const QList<QByteArray> replies = {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"};
    for (const QByteArray &reply : replies) {
        SCOPED_TRACE(reply.toStdString());
        // Each reply's reader tells whether the connection may carry another request.
        VaultBlockReplyReader reader({});
        ASSERT_EQ(reader.feed(reply.constData(), reply.size()), VaultBlockReplyReader::State::done);
        EXPECT_FALSE(reader.keeps_connection());
    }
    VaultBlockReplyReader open({});
    const QByteArray kept = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(open.feed(kept.constData(), kept.size()), VaultBlockReplyReader::State::done);
    EXPECT_TRUE(open.keeps_connection());
    VaultBlockReplyReader to_the_end({});
    const QByteArray unframed = "HTTP/1.1 200 OK\r\n\r\nbody";
    to_the_end.feed(unframed.constData(), unframed.size());
    EXPECT_FALSE(to_the_end.keeps_connection());
}

} // namespace vorlen::desktop::vault

namespace vorlen::desktop::vault {
namespace {

VaultApiExchangeRequest api_call(const QUrl &url, const QByteArray &body, bool repeatable)
{
    VaultApiExchangeRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Cookie", "vf_sid=s1"}, {"Accept", "application/json"},
        {"Content-Type", "application/json"}, {"Content-Length", "999"}};
    request.body = body;
    request.repeatable = repeatable;
    request.body_limit = 16;
    return request;
}

} // namespace

// A lane's service calls rode a network manager, a hop to its thread and back for each. On the
// lane's own kept connection, one the service closed unanswered takes a completion once more on
// a new connection, but never a change the service may have applied: that one is the failure.
TEST(VaultDirectApiExchange, AKeptConnectionClosedUnansweredRepeatsOnlyARepeatableCall)
{
    for (const bool repeatable : {false, true}) {
        SCOPED_TRACE(repeatable ? "repeatable" : "at most once");
        KeepAliveServer server([](int n) { return n != 1; });
        std::vector<VaultApiExchangeReply> replies;
        on_worker_thread([&] {
            for (const QByteArray body : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"})
                replies.push_back(vault_direct_api_exchange(api_call(server.url(), body, repeatable)));
        });
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[0].http_status, 200);
        EXPECT_EQ(replies[0].body, "ok");
        EXPECT_EQ(replies[2].http_status, 200);
        EXPECT_EQ(replies[1].http_status, repeatable ? 200 : 0);
        EXPECT_EQ(replies[1].network_error, repeatable ? 0 : int(QNetworkReply::RemoteHostClosedError));
        EXPECT_EQ(replies[1].network_text, repeatable ? QString() : QStringLiteral("Remote host closed the connection."));
        EXPECT_TRUE(replies[1].body.isEmpty() || repeatable);
        const std::vector<KeepAliveServer::Seen> seen = server.seen();
        const std::vector<std::pair<int, QByteArray>> expected = repeatable
            ? std::vector<std::pair<int, QByteArray>> {{1, "{\"n\":1}"}, {1, "{\"n\":2}"}, {2, "{\"n\":2}"}, {2, "{\"n\":3}"}}
            : std::vector<std::pair<int, QByteArray>> {{1, "{\"n\":1}"}, {1, "{\"n\":2}"}, {2, "{\"n\":3}"}};
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].connection, expected[i].first) << i;
            EXPECT_EQ(seen[i].body, expected[i].second) << i;
            // The frame's own headers, its cookie among them, and the body's true length.
            EXPECT_TRUE(seen[i].head.startsWith("POST /blocks/one HTTP/1.1\r\n")) << i;
            EXPECT_TRUE(seen[i].head.contains("\r\nCookie: vf_sid=s1\r\n")) << i;
            // One length, the body's: never the caller's own "999" beside or instead of it.
            const QList<QByteArray> lines = seen[i].head.split('\n');
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const QByteArray &line) { return line.startsWith("Content-Length:"); }),
                1) << i;
            EXPECT_TRUE(lines.contains("Content-Length: 7\r") || lines.contains("Content-Length: 7"))
                << i;
        }
    }
}

// A reply is a JSON call's only when it came whole and within its limit: one cut short, beyond
// the limit or broken in its framing is a failure with no body, never a part taken for the
// whole; a redirect is its own status, not followed.
TEST(VaultDirectApiExchange, ARepliesCutBeyondTheLimitOrBrokenBringNoBody)
{
    const struct
    {
        const char *name;
        QByteArray reply;
        int status;
        int network_error;
        QByteArray body;
    } cases[] = {
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 200, 0, "{\"a\":1}"},
        {"at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"a\":\"12345678\"}", 200, 0,
            "{\"a\":\"12345678\"}"},
        {"cut under its length", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\"", 200,
            QNetworkReply::RemoteHostClosedError, ""},
        {"chunked, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n", 200,
            QNetworkReply::RemoteHostClosedError, ""},
        {"announced beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"a\":\"1234567890\"}", 200,
            QNetworkReply::OperationCanceledError, ""},
        {"chunked beyond the limit",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"a\":\"123\r\n8\r\n45678901\r\n0\r\n\r\n", 200,
            QNetworkReply::OperationCanceledError, ""},
        {"broken framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 200,
            QNetworkReply::ProtocolFailure, ""},
        {"a redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:1/elsewhere\r\nContent-Length: 0\r\n\r\n", 302, 0,
            ""},
        {"nothing", "", 0, QNetworkReply::RemoteHostClosedError, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // At most once: the scripted server takes one connection only.
        ScriptedServer server({true, {c.reply}, false, {}});
        const VaultApiExchangeReply reply = vault_direct_api_exchange(api_call(server.url(), "{}", false));
        EXPECT_EQ(reply.http_status, c.status);
        EXPECT_EQ(reply.network_error, c.network_error);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_FALSE(reply.timed_out);
        EXPECT_EQ(reply.network_text.isEmpty(), c.network_error == 0);
    }
}

// A stored value with a line break would write request lines of its own: nothing is sent.
TEST(VaultDirectApiExchange, AHeaderWithALineBreakSendsNothing)
{
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost));
    for (const std::pair<QByteArray, QByteArray> &header :
        {std::pair<QByteArray, QByteArray> {"Cookie", "vf_sid=a\r\nX-Evil: 1"},
            {"Cookie", QByteArray("vf_sid=a\0b", 10)}, {"X-A\nB", "1"}, {"", "1"}}) {
        SCOPED_TRACE(header.first.toStdString());
        VaultApiExchangeRequest request = api_call(
            QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(listening.serverPort())), "{}", true);
        request.headers.append(header);
        const VaultApiExchangeReply reply = vault_direct_api_exchange(request);
        EXPECT_EQ(reply.http_status, 0);
        EXPECT_EQ(reply.network_error, QNetworkReply::ProtocolFailure);
        EXPECT_FALSE(reply.network_text.isEmpty());
        EXPECT_FALSE(listening.waitForNewConnection(0));
    }
}

} // namespace vorlen::desktop::vault
