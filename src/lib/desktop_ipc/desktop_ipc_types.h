#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace vorlen::desktop::ipc {

inline constexpr int kIpcProtocolVersion = 1;
inline constexpr int kIpcMaxRequestIdLength = 256;
inline constexpr int kIpcMaxRequestMethodLength = 256;
inline constexpr auto kRequestCompletedEvent = "agent.requestCompleted";

struct RpcResponse
{
    bool valid = false;
    bool ok = false;
    bool accepted = false;
    QString id;
    QJsonObject result;
    QString error_code;
    QString error_message;
    bool retryable = false;
    QString local_error;
};

struct RpcEvent
{
    bool valid = false;
    QString event;
    std::int64_t sequence = 0;
    QJsonObject payload;
    QString local_error;
};

[[nodiscard]] QJsonObject make_success_response(const QString &id, const QJsonObject &result);
[[nodiscard]] QJsonObject make_accepted_response(const QString &id);
[[nodiscard]] QJsonObject make_error_response(const QString &id, const QString &code,
                                              const QString &message, bool retryable);
[[nodiscard]] QJsonObject make_event(const QString &event, std::int64_t sequence,
                                     const QJsonObject &payload);
[[nodiscard]] QJsonObject make_request_completed_event(const QJsonObject &response,
                                                       std::int64_t sequence);
[[nodiscard]] QJsonObject make_request(const QString &id, const QString &method,
                                       const QJsonObject &params);

// The id and the method name exactly as sent. Every stage (server, control plane, router, the
// reactions to a written reply) reads them here and nothing trims them, so a name that differs
// from a registered one only by white space is unknown to all of them alike.
[[nodiscard]] QString request_id(const QJsonObject &request);
[[nodiscard]] QString request_method(const QJsonObject &request);
[[nodiscard]] QJsonObject request_params(const QJsonObject &request);
[[nodiscard]] bool request_is_valid(const QJsonObject &request, QString *message = nullptr);

[[nodiscard]] bool object_is_event(const QJsonObject &object);
[[nodiscard]] bool event_is_request_completion(const QJsonObject &object);
[[nodiscard]] RpcResponse parse_response(const QJsonObject &object);
[[nodiscard]] RpcEvent parse_event(const QJsonObject &object);
[[nodiscard]] RpcResponse parse_request_completion(const QJsonObject &object);

} // namespace vorlen::desktop::ipc
