#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <deque>
#include <optional>

namespace vorlen::test {

// A relay peer driven by hand, one message per call, so a test can walk the relay through any
// sequence, wrong ones included. It speaks the client side of the socket protocol with the
// client's own message builders, byte for byte, and reads nothing into what arrives.
class RelayScriptedPeer : public QObject
{
public:
    struct Close
    {
        int code = 0;
        QString reason;
    };

    explicit RelayScriptedPeer(QObject *parent = nullptr);
    ~RelayScriptedPeer() override;

    // Opens the socket; false when the handshake did not complete.
    bool open(const QUrl &url, int timeout_ms = 5000);

    void send_text(const QByteArray &text);
    void send_json(const QJsonObject &message);
    void send_binary(const QByteArray &data);
    void close();

    // Sender side.
    void sender_init(const QString &transfer_id, const QString &token, qint64 file_size,
        const QString &fp_auth_code = QString());
    void sender_encrypted_init(const QString &transfer_id, const QString &token, qint64 file_size,
        const QString &attempt_id, const QString &checkpoint_tag, bool resume = false,
        qint64 offset = 0, qint64 next_frame = 0);
    // One fixed-v1 frame: the 12-byte header, `length` bytes and a 16-byte tag (never opened).
    static QByteArray fixed_frame(quint32 index, quint32 length, bool final);

    // A bundle's child: its ids and the capability of the side (uploader grant or receiver
    // capability).
    struct BundleChild
    {
        QString bundle_id;
        QString child_id;
        QByteArray capability;
    };
    void child_sender_init(const BundleChild &child, const QString &token, qint64 file_size,
        const QString &attempt_id, const QString &checkpoint_tag, bool resume = false,
        qint64 offset = 0, qint64 next_frame = 0);
    void child_receiver_init(const BundleChild &child, qint64 offered_window = 0);
    void child_download_ready(const BundleChild &child);
    void child_receiver_resume(const BundleChild &child, qint64 offset, qint64 chunk,
        const QString &attempt_id, qint64 next_frame, const QString &checkpoint_tag,
        qint64 offered_window = 0);

    // Receiver side.
    void receiver_init(const QString &channel_token, qint64 offered_window = 0);
    void download_ready(const QString &channel_token);
    void acknowledge(const QString &epoch, qint64 consumed);
    void staking_point(qint64 offset, qint64 chunk, const QString &attempt_id, qint64 next_frame,
        const QString &checkpoint_tag);
    void plain_staking_point(qint64 offset);
    void receiver_resume(const QString &transfer_id, qint64 offset, qint64 chunk,
        const QString &attempt_id, qint64 next_frame, const QString &checkpoint_tag,
        qint64 offered_window = 0);
    void download_eof();

    // The next text message (pings are answered and skipped), binary message or close.
    std::optional<QJsonObject> await_text(int timeout_ms = 5000);
    std::optional<QByteArray> await_binary(int timeout_ms = 5000);
    std::optional<Close> await_close(int timeout_ms = 5000);
    [[nodiscard]] bool has_pending_text() const { return !texts_.empty(); }
    [[nodiscard]] bool has_pending_binary() const { return !binaries_.empty(); }
    // A WebSocket ping answered: everything the other side wrote before it has arrived.
    bool round_trip(int timeout_ms = 5000);
    [[nodiscard]] bool is_open() const;

private:
    bool wait(const std::function<bool()> &ready, int timeout_ms);

    QWebSocket socket_;
    std::deque<QJsonObject> texts_;
    std::deque<QByteArray> binaries_;
    std::optional<Close> close_;
};

} // namespace vorlen::test
