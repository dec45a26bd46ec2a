#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QAbstractSocket;
class QWebSocket;

namespace vorlen::devservice {

// What the broker asks of the REST side about a transfer's session, answered under the
// service's lock.
struct DevRelaySessionView
{
    bool exists = false;
    bool cancelled = false;
    bool complete = false;
    std::int64_t file_size = 0;
    QString file_name;
    QString fp_auth_code;
    bool token_valid = false;
    bool token_expired = false;
    bool code_released = false; // the session's auth code is released or unknown
    bool code_in_use_elsewhere = false;
    // A bundle's child: the bundle, the hex SHA-256 of the child's two capabilities and the
    // bundle's stream limit.
    QString bundle_id;
    QString uploader_grant_hash;
    QString receiver_capability_hash;
    int bundle_max_streams = 1;
};

// What a kept state holds of one stream: the restart point and the ids both sides come back
// with, so a service started again on the same state answers their resume instead of refusing
// it. Sockets, credit and faults belong to the run that had them.
struct DevRelayKeptStream
{
    QString transfer_id;
    QString bundle_id;
    int max_streams = 1;
    bool sender_seen = false;
    std::int64_t size = 0;
    QString name;
    bool encrypted = false;
    QString attempt_id;
    QString first_tag;
    QString channel_token;
    std::int64_t channel_expires_at = 0;
    bool receiver_claimed = false;
    std::int64_t r_offset = 0;
    std::int64_t r_frame = 0;
    std::int64_t r_chunk = 0;
    QString r_tag;
    QStringList epochs; // every epoch granted, oldest first: none is granted twice
    bool ever_started = false;
    bool complete = false;
    std::int64_t furthest_frame = 0;
    std::int64_t furthest_offset = 0;
    std::int64_t sender_wire_total = 0;
    QJsonArray points;
};

// The broker's switches.
struct DevRelayBrokerSettings
{
    std::int64_t buffer_bytes = 8 * 1024 * 1024;
    int ping_interval_ms = 20000;
    std::int64_t channel_lifetime = 24 * 3600; // seconds after the first init
    // "receiver_cursor": a sender's resume waits for the receiver's, and both restart at the
    // receiver's own cursor instead of the last staking point.
    bool resume_at_receiver_cursor = false;
    // Above 0: the data a receiver is sent moves at no more than this many bytes a second, so a
    // transfer lasts long enough to be watched. Timing only: nothing refused or granted changes.
    std::int64_t rate_bytes_per_second = 0;
};

// One-shot socket fault.
struct DevRelaySocketFault
{
    QString transfer_id; // empty: the next transfer that reaches the trigger
    QString side; // "sender" or "receiver"
    // trigger: stream wire bytes forwarded to the receiver, or taken from the sender, reach N
    std::int64_t at_wire_byte = -1;
    QString on_message; // trigger: the next message of this kind ("ready", "start", ...)
    // "abort", "close", "hold" or "stall" (these need a trigger; "stall" stops reading the
    // socket until release(), so the peer's own send queue fills); the data faults "wrong_tag",
    // "exceed_window", "early_binary", "bad_grant", "reuse_epoch", "change_ready",
    // "repeat_ready", "resume_ahead", "corrupt_frame", "duplicate_frame", "split_messages",
    // "malformed_text", "oversize_text", "pass_in_use", "expire", "short_grant" and
    // "new_direct_url" (a sender's resume answer names a new channel token at the listener it came
    // back on) act at their own moment, or at the trigger when one is given.
    QString action;
    int close_code = 1000;
    QString close_reason;
    QString window_text; // bad_grant: the window text to state; empty: add a fourth member
    bool window_as_number = false; // bad_grant: state the window as a JSON number instead
    quint32 seed = 1; // split_messages
    std::int64_t grant_bytes = 0; // short_grant: the bytes of the next grant when fewer are free
};

// The relay's WebSocket side: one broker behind every region's listener, so a transfer can be
// reached through any of them. It routes by the messages alone (never a header or cookie of the
// upgrade), checks each against the rules the clients rely on and forwards data one message for
// one. Lives on the service's thread.
class DevRelayBroker : public QObject
{
public:
    using SessionLookup = std::function<DevRelaySessionView(
        const QString &transfer_id, const QString &token, std::int64_t now)>;
    using TransferEvent = std::function<void(const QString &transfer_id, const QString &event)>;

    DevRelayBroker(SessionLookup lookup, TransferEvent on_event,
        std::function<std::int64_t()> now, QObject *parent = nullptr);
    ~DevRelayBroker() override;

    // Takes a socket that a listener upgraded; `authority` is that listener's host:port and
    // `connection` the TCP connection under it, when the listener knows it.
    void accept(QWebSocket *socket, const QString &authority, QAbstractSocket *connection = nullptr);

    void set_settings(const DevRelayBrokerSettings &settings);
    [[nodiscard]] DevRelayBrokerSettings settings() const { return settings_; }
    void add_fault(const DevRelaySocketFault &fault);
    // Delivers again to every held socket and reads again from every stalled one.
    void release();
    // Closes every socket of the transfer with 1008 "Transfer cancelled".
    void cancel_transfer(const QString &transfer_id);
    // The transfer's delivery counts as unconfirmed again: its receiver's next end of file
    // confirms it anew.
    void expect_confirmation(const QString &transfer_id);

    // Every stream's kept part, and the streams of a kept state taken back before any socket.
    [[nodiscard]] std::vector<DevRelayKeptStream> kept_streams() const;
    void restore_streams(const std::vector<DevRelayKeptStream> &streams);

    [[nodiscard]] QJsonObject transfer_state(const QString &transfer_id) const;
    [[nodiscard]] QJsonArray transfers_state() const;
    // Every control message both ways (token, grant and capability values removed) and one line
    // per binary message, for one transfer or all.
    [[nodiscard]] QJsonArray log(const QString &transfer_id = QString()) const;
    // One record per upgrade request: its listener, path, whether it had a query, the role its
    // first message took and its headers' names; a value is kept only for the handshake's own
    // headers, so no cookie or other secret sent along ever lands here.
    [[nodiscard]] QJsonArray upgrades() const { return upgrades_; }

private:
    struct Socket;
    struct Stream;

    void on_text(Socket *socket, const QString &text);
    void on_binary(Socket *socket, const QByteArray &data);
    void on_closed(Socket *socket);
    void on_written(Socket *socket, qint64 bytes);
    void stop_reading(Socket *socket);
    void close_after_handshake(Socket *socket, int code, const QString &reason);
    void resume_reading(Socket *socket);

    void route(Socket *socket, const QJsonObject &message);
    void sender_hello(Socket *socket, const QJsonObject &message, bool resume);
    void receiver_hello(Socket *socket, const QJsonObject &message, bool resume);
    void answer_sender_resume(Socket *socket, Stream &stream);
    void metadata_hello(Socket *socket, const QJsonObject &message);
    void receiver_message(Socket *socket, Stream &stream, const QJsonObject &message);
    void acknowledge(Socket *socket, Stream &stream, const QJsonObject &credit);
    void staking_point(Socket *socket, Stream &stream, const QJsonObject &point);
    void maybe_start(Stream &stream);
    void grant_credit(Stream &stream, bool force);
    void finish_stream_data(Stream &stream);
    void side_lost(Stream &stream, bool sender_side);

    void send_text(Socket *socket, const QJsonObject &message);
    void send_binary(Socket *socket, const QByteArray &data);
    // send_binary without counting the bytes: the held, paced or written way out.
    void pass_binary(Socket *socket, const QByteArray &data);
    void refuse(Socket *socket, int code, const QString &reason);
    void note(const QString &transfer_id, const QString &line);
    bool fault_fires(Socket *socket, const QString &message_kind, std::int64_t wire_byte);
    // Spends the first queued data fault of this action for the side and transfer whose
    // trigger, if it has one, is met.
    std::optional<DevRelaySocketFault> take_fault(const QString &side, const QString &transfer_id,
        const QString &action, const QString &message_kind = QString(), std::int64_t wire_byte = -1);
    void deliver_text(Socket *socket, const QByteArray &text);
    void write_text(Socket *socket, const QByteArray &text);
    void write_binary(Socket *socket, const QByteArray &data);
    void flush_owed();
    // Hands out what the rate cap lets through since the last pass.
    void pace();
    void forward(Stream &stream, Socket *receiver, const QByteArray &message);
    std::int64_t frame_wire_total(const Stream &stream, std::int64_t from_offset) const;
    QJsonObject resume_meta(const Stream &stream, bool sender_side) const;
    QJsonObject new_grant(Stream &stream, std::int64_t offered);
    // Rule of a bundle's children: the side's count of attached, undelivered children stays
    // within the bundle's limit. False (socket refused) when this child would exceed it.
    bool admit_bundle_child(Socket *socket, Stream &stream, bool sender_side);
    Stream *child_stream(const QString &transfer_id, const DevRelaySessionView &view);

    SessionLookup lookup_;
    TransferEvent on_event_;
    std::function<std::int64_t()> now_;
    DevRelayBrokerSettings settings_;
    QList<DevRelaySocketFault> faults_;
    QHash<QWebSocket *, Socket *> sockets_;
    QList<Socket *> closed_;
    QHash<QString, Stream *> streams_; // by transfer id
    QHash<QString, QString> channels_; // channel token -> transfer id
    QList<std::pair<QString, QJsonObject>> log_;
    QJsonArray upgrades_;
    // Per bundle and side ("<bundle id> sender"): the most children attached at once, refused
    // attempts included.
    QHash<QString, int> bundle_peaks_;
    QTimer ping_timer_;
    QTimer pace_timer_;
    QList<QPointer<QWebSocket>> flush_owed_;
    bool flushing_ = false;
    QElapsedTimer pace_clock_;
    qint64 paced_at_ms_ = 0;
};

} // namespace vorlen::devservice
