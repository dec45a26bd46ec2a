/*
 * Builds and reads the JSON envelopes of the IPC protocol: requests, success and error responses,
 * and sequenced events. The make functions stamp the protocol version and check nothing, so the
 * rules are enforced on the reading side by request_is_valid and the parse functions. Those stop
 * at the first broken rule and report it as text instead of throwing. A finished request can also
 * travel as an event that carries a whole response, which parse_request_completion unwraps by
 * running both parsers. The functions share no state, so they can be called in any order.
 */
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonValue>

namespace vorlen::desktop::ipc {

namespace {

// "Read as an integer": a missing, non-numeric or fractional member counts as 0, so the
// text "1" is not protocol 1 while 1.0 is.
int protocol_of(const QJsonObject &object)
{
    return object.value(QLatin1String("protocol")).toInt(0);
}

// Returns false in every case, so a check can record its text and leave in one statement. A null
// message just drops the text.
bool fail_with(QString *message, const char *text)
{
    if (message)
        *message = QString::fromLatin1(text);
    return false;
}

} // namespace

QJsonObject make_success_response(const QString &id, const QJsonObject &result)
{
    return QJsonObject{{QLatin1String("protocol"), kIpcProtocolVersion},
                       {QLatin1String("id"), id},
                       {QLatin1String("ok"), true},
                       {QLatin1String("result"), result}};
}

// The flag is written twice: parse_response reads the top-level one into RpcResponse::accepted,
// while the copy inside result reaches callers that look only at the result object.
QJsonObject make_accepted_response(const QString &id)
{
    QJsonObject response =
        make_success_response(id, QJsonObject{{QLatin1String("accepted"), true}});
    response.insert(QLatin1String("accepted"), true);
    return response;
}

QJsonObject make_error_response(const QString &id, const QString &code, const QString &message,
                                bool retryable)
{
    return QJsonObject{{QLatin1String("protocol"), kIpcProtocolVersion},
                       {QLatin1String("id"), id},
                       {QLatin1String("ok"), false},
                       {QLatin1String("error"),
                        QJsonObject{{QLatin1String("code"), code},
                                    {QLatin1String("message"), message},
                                    {QLatin1String("retryable"), retryable}}}};
}

// The sequence is not checked here, yet parse_event refuses anything below 1, so numbering has to
// start at 1 or higher.
QJsonObject make_event(const QString &event, std::int64_t sequence, const QJsonObject &payload)
{
    return QJsonObject{{QLatin1String("protocol"), kIpcProtocolVersion},
                       {QLatin1String("event"), event},
                       {QLatin1String("sequence"), static_cast<qint64>(sequence)},
                       {QLatin1String("payload"), payload}};
}

// The response goes in whole, with its own protocol and id, because parse_request_completion hands
// it to parse_response, which requires both.
QJsonObject make_request_completed_event(const QJsonObject &response, std::int64_t sequence)
{
    return make_event(QString::fromLatin1(kRequestCompletedEvent), sequence,
                      QJsonObject{{QLatin1String("response"), response}});
}

QJsonObject make_request(const QString &id, const QString &method, const QJsonObject &params)
{
    return QJsonObject{{QLatin1String("protocol"), kIpcProtocolVersion},
                       {QLatin1String("id"), id},
                       {QLatin1String("method"), method},
                       {QLatin1String("params"), params}};
}

QString request_id(const QJsonObject &request)
{
    return request.value(QLatin1String("id")).toString();
}

QString request_method(const QJsonObject &request)
{
    return request.value(QLatin1String("method")).toString();
}

QJsonObject request_params(const QJsonObject &request)
{
    return request.value(QLatin1String("params")).toObject();
}

// On success message is left untouched, so only the return value tells whether the request passed.
bool request_is_valid(const QJsonObject &request, QString *message)
{
    if (protocol_of(request) != kIpcProtocolVersion)
        return fail_with(message, "Unsupported IPC protocol version");
    const QJsonValue id = request.value(QLatin1String("id"));
    if (!id.isString())
        return fail_with(message, "IPC request id is missing");
    // Length is tested before trimming, so 300 spaces are reported as too long, not as missing.
    // The limit counts UTF-16 units: 256 pass, 257 do not.
    if (id.toString().size() > kIpcMaxRequestIdLength)
        return fail_with(message, "IPC request id is too long");
    // Trimming serves this test only; an id such as " 7 " passes and keeps its spaces.
    if (id.toString().trimmed().isEmpty())
        return fail_with(message, "IPC request id is missing");
    const QJsonValue method = request.value(QLatin1String("method"));
    if (!method.isString())
        return fail_with(message, "IPC request method is missing");
    if (method.toString().size() > kIpcMaxRequestMethodLength)
        return fail_with(message, "IPC request method is too long");
    if (method.toString().trimmed().isEmpty())
        return fail_with(message, "IPC request method is missing");
    const QJsonValue params = request.value(QLatin1String("params"));
    // Leaving params out is allowed, and request_params then yields an empty object. An explicit
    // null is a present value that is no object, so it is refused.
    if (!params.isUndefined() && !params.isObject())
        return fail_with(message, "IPC request params must be an object");
    return true;
}

// Looks at the member's type alone: an empty name or a wrong protocol still counts as an event
// here and is refused later by parse_event.
bool object_is_event(const QJsonObject &object)
{
    return object.value(QLatin1String("event")).isString();
}

bool event_is_request_completion(const QJsonObject &object)
{
    return object.value(QLatin1String("event")).toString()
           == QLatin1String(kRequestCompletedEvent);
}

// valid means the envelope was well formed, ok that the request succeeded. A proper error reply is
// therefore valid with ok false and an empty local_error; local_error is set only when valid is
// false.
RpcResponse parse_response(const QJsonObject &object)
{
    RpcResponse response;
    const QJsonValue id = object.value(QLatin1String("id"));
    // Filled before the checks, so a refused response still carries its id when that was a string.
    response.id = id.toString();
    if (protocol_of(object) != kIpcProtocolVersion) {
        response.local_error = QStringLiteral("Unsupported IPC protocol version in response");
        return response;
    }
    if (!id.isString() || id.toString().trimmed().isEmpty()) {
        response.local_error = QStringLiteral("IPC response id is missing");
        return response;
    }
    const QJsonValue ok = object.value(QLatin1String("ok"));
    if (!ok.isBool()) {
        response.local_error = QStringLiteral("IPC response ok flag is missing");
        return response;
    }
    // From here on nothing can fail: missing or mistyped members fall back to defaults. With
    // protocol 1, id "7", ok false and no error object, the outcome is valid, "unknown_error",
    // "Request failed" and not retryable.
    response.valid = true;
    response.ok = ok.toBool();
    if (response.ok) {
        response.accepted = object.value(QLatin1String("accepted")).toBool(false);
        response.result = object.value(QLatin1String("result")).toObject();
        return response;
    }
    const QJsonObject error = object.value(QLatin1String("error")).toObject();
    const QJsonValue code = error.value(QLatin1String("code"));
    const QJsonValue message = error.value(QLatin1String("message"));
    response.error_code = code.isString() ? code.toString() : QStringLiteral("unknown_error");
    response.error_message =
        message.isString() ? message.toString() : QStringLiteral("Request failed");
    response.retryable = error.value(QLatin1String("retryable")).toBool(false);
    return response;
}

RpcEvent parse_event(const QJsonObject &object)
{
    RpcEvent event;
    const QJsonValue name = object.value(QLatin1String("event"));
    event.event = name.toString();
    if (protocol_of(object) != kIpcProtocolVersion) {
        event.local_error = QStringLiteral("Unsupported IPC protocol version in event");
        return event;
    }
    if (!name.isString() || name.toString().trimmed().isEmpty()) {
        event.local_error = QStringLiteral("IPC event name is missing");
        return event;
    }
    const QJsonValue sequence = object.value(QLatin1String("sequence"));
    if (!sequence.isDouble()) {
        event.local_error = QStringLiteral("IPC event sequence is missing");
        return event;
    }
    // toInteger gives 0 for a number that is not whole, so 2.5 ends in the "must be positive"
    // branch below, as 0 and -3 do.
    event.sequence = sequence.toInteger();
    if (event.sequence <= 0) {
        event.local_error = QStringLiteral("IPC event sequence must be positive");
        return event;
    }
    const QJsonValue payload = object.value(QLatin1String("payload"));
    if (!payload.isUndefined() && !payload.isObject()) {
        event.local_error = QStringLiteral("IPC event payload must be an object");
        return event;
    }
    event.payload = payload.toObject();
    // Set last, so every early return leaves valid false, even though event and perhaps sequence
    // are already filled in.
    event.valid = true;
    return event;
}

// A failure in the outer event is passed on through local_error with an empty id. The event's
// sequence is not returned, so a caller that needs it must call parse_event itself.
RpcResponse parse_request_completion(const QJsonObject &object)
{
    RpcResponse response;
    const RpcEvent event = parse_event(object);
    if (!event.valid) {
        response.local_error = event.local_error;
        return response;
    }
    if (event.event != QLatin1String(kRequestCompletedEvent)) {
        response.local_error = QStringLiteral("IPC event is not a request completion");
        return response;
    }
    const QJsonValue inner = event.payload.value(QLatin1String("response"));
    if (!inner.isObject()) {
        response.local_error = QStringLiteral("IPC request completion response is missing");
        return response;
    }
    // The inner object is checked afresh, including its own protocol number; a valid event around
    // a malformed response still gives valid false.
    return parse_response(inner.toObject());
}

} // namespace vorlen::desktop::ipc
