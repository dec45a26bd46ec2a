/*
 * Pins down the JSON envelope that the desktop IPC helpers build and parse, covering requests,
 * responses and events. Objects come either from the make_ builders or from hand-written literals,
 * and are then compared whole or passed to the validators and parsers. Malformed input is expected
 * to come back as a false result or an invalid parsed value with an exact message text, so
 * rewording a message breaks these tests. The tests share no mutable state and need neither a
 * socket nor an event loop, so they can run in any order.
 */
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

using namespace vorlen::desktop::ipc;

namespace {

// Baseline that the request tests damage one member at a time. It must itself pass
// request_is_valid, otherwise the rejections below would prove nothing about the member under
// test.
QJsonObject valid_request()
{
    return make_request(QStringLiteral("r-1"), QStringLiteral("agent.hello"), {});
}

} // namespace

TEST(DesktopIpcTypes, BuildersProduceTheEnvelopeMembers)
{
    // Comparing whole objects also catches an extra or missing member, which checking single keys
    // would let through.
    EXPECT_EQ(make_request(QStringLiteral("a"), QStringLiteral("m"), {{"k", 1}}),
              (QJsonObject{{"protocol", 1}, {"id", "a"}, {"method", "m"}, {"params", QJsonObject{{"k", 1}}}}));
    EXPECT_EQ(make_error_response(QStringLiteral("a"), QStringLiteral("busy"),
                                  QStringLiteral("Busy"), true),
              (QJsonObject{{"protocol", 1},
                           {"id", "a"},
                           {"ok", false},
                           {"error", QJsonObject{{"code", "busy"},
                                                 {"message", "Busy"},
                                                 {"retryable", true}}}}));
    // The completion event nests the entire response under payload.response. The id "a" therefore
    // stays with the response, while 7 becomes the sequence of the event around it.
    const QJsonObject completed = make_request_completed_event(
        make_success_response(QStringLiteral("a"), {{"x", 2}}), 7);
    EXPECT_EQ(completed.value("event").toString(), QStringLiteral("agent.requestCompleted"));
    EXPECT_EQ(completed.value("sequence").toInteger(), 7);
    EXPECT_EQ(completed.value("payload").toObject().value("response").toObject().value("id"),
              QJsonValue("a"));
}

TEST(DesktopIpcTypes, RequestValidityTable)
{
    struct Case
    {
        const char *name;
        QJsonValue member_value;
        const char *member;
        const char *message; // nullptr: valid
    };
    // These two straddle the length limit: 256 characters pass and 257 fail, for the id and the
    // method alike.
    const QString id256(256, QLatin1Char('x'));
    const QString id257(257, QLatin1Char('x'));
    // JSON numbers have no separate integer type, so 1.0 must count as version 1, while 1.5 must
    // not be truncated to it. Blank text and a value of the wrong type both report the member as
    // missing.
    const Case cases[] = {
        {"protocol as text", QJsonValue("1"), "protocol", "Unsupported IPC protocol version"},
        {"protocol 1.0", QJsonValue(1.0), "protocol", nullptr},
        {"protocol 1.5", QJsonValue(1.5), "protocol", "Unsupported IPC protocol version"},
        {"protocol 2", QJsonValue(2), "protocol", "Unsupported IPC protocol version"},
        {"id 256", QJsonValue(id256), "id", nullptr},
        {"id 257", QJsonValue(id257), "id", "IPC request id is too long"},
        {"id spaces", QJsonValue("   "), "id", "IPC request id is missing"},
        {"id number", QJsonValue(5), "id", "IPC request id is missing"},
        {"method number", QJsonValue(5), "method", "IPC request method is missing"},
        {"method 257", QJsonValue(id257), "method", "IPC request method is too long"},
        {"method blank", QJsonValue(" \t"), "method", "IPC request method is missing"},
        {"params array", QJsonValue(QJsonArray()), "params",
         "IPC request params must be an object"},
        {"params null", QJsonValue(QJsonValue::Null), "params",
         "IPC request params must be an object"},
    };
    for (const Case &c : cases) {
        QJsonObject request = valid_request();
        // insert replaces the value already stored under the key, so each request differs from the
        // baseline in exactly one member.
        request.insert(QLatin1String(c.member), c.member_value);
        QString message;
        EXPECT_EQ(request_is_valid(request, &message), c.message == nullptr) << c.name;
        if (c.message) {
            EXPECT_EQ(message, QString::fromLatin1(c.message)) << c.name;
        }
    }
    // Leaving params out is allowed and reads back as an empty object, unlike an explicit null,
    // which the table above expects to be rejected.
    QJsonObject without_params = valid_request();
    without_params.remove("params");
    EXPECT_TRUE(request_is_valid(without_params));
    EXPECT_TRUE(request_params(without_params).isEmpty());
    QJsonObject missing_id = valid_request();
    missing_id.remove("id");
    EXPECT_TRUE(request_id(missing_id).isEmpty());
    // The message pointer is optional; a caller that needs only the verdict can omit it.
    EXPECT_FALSE(request_is_valid(missing_id));
}

TEST(DesktopIpcTypes, ParsesAcceptedAndErrorResponses)
{
    const RpcResponse accepted = parse_response(make_accepted_response(QStringLiteral("r")));
    EXPECT_TRUE(accepted.valid);
    EXPECT_TRUE(accepted.ok);
    EXPECT_TRUE(accepted.accepted);
    EXPECT_EQ(accepted.result, (QJsonObject{{"accepted", true}}));

    // Here valid describes the envelope and ok the outcome, so a failure reply without an error
    // object still parses. The code and message then fall back to fixed defaults, and retryable to
    // false.
    const RpcResponse bare_error =
        parse_response(QJsonObject{{"protocol", 1}, {"id", "r"}, {"ok", false}});
    EXPECT_TRUE(bare_error.valid);
    EXPECT_FALSE(bare_error.ok);
    EXPECT_EQ(bare_error.error_code, QStringLiteral("unknown_error"));
    EXPECT_EQ(bare_error.error_message, QStringLiteral("Request failed"));
    EXPECT_FALSE(bare_error.retryable);

    struct Case
    {
        QJsonObject object;
        const char *error;
    };
    // Each object has a single defect. The text "true" must not be converted to a boolean, and an
    // id of one space counts as missing.
    const Case cases[] = {
        {{{"protocol", 2}, {"id", "r"}, {"ok", true}},
         "Unsupported IPC protocol version in response"},
        {{{"protocol", 1}, {"id", " "}, {"ok", true}}, "IPC response id is missing"},
        {{{"protocol", 1}, {"id", "r"}, {"ok", "true"}}, "IPC response ok flag is missing"},
    };
    for (const Case &c : cases) {
        const RpcResponse r = parse_response(c.object);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.local_error, QString::fromLatin1(c.error));
    }
}

TEST(DesktopIpcTypes, ParsesEventsAndCompletions)
{
    struct Case
    {
        QJsonValue sequence;
        const char *error;
    };
    // A number that is zero or negative gets a different error from a value that is not a number:
    // -5 is "must be positive", while the text "7" is "missing".
    const Case cases[] = {
        {QJsonValue(0), "IPC event sequence must be positive"},
        {QJsonValue(-5), "IPC event sequence must be positive"},
        {QJsonValue("7"), "IPC event sequence is missing"},
        {QJsonValue(7), nullptr},
    };
    for (const Case &c : cases) {
        // The builder's sequence of 1 is only a placeholder that the next line overwrites, which
        // lets the table supply values of types the builder would not take.
        QJsonObject event = make_event(QStringLiteral("agent.snapshotChanged"), 1, {});
        event.insert("sequence", c.sequence);
        const RpcEvent parsed = parse_event(event);
        EXPECT_EQ(parsed.valid, c.error == nullptr);
        EXPECT_EQ(parsed.local_error, c.error ? QString::fromLatin1(c.error) : QString());
    }
    QJsonObject bad_payload = make_event(QStringLiteral("e"), 1, {});
    bad_payload.insert("payload", 3);
    EXPECT_EQ(parse_event(bad_payload).local_error,
              QStringLiteral("IPC event payload must be an object"));

    // Classification depends on the event member being a string, not on its content: 5 is refused,
    // yet an empty name is accepted.
    EXPECT_FALSE(object_is_event(QJsonObject{{"event", 5}}));
    EXPECT_TRUE(object_is_event(QJsonObject{{"event", ""}}));
    EXPECT_TRUE(event_is_request_completion(QJsonObject{{"event", "agent.requestCompleted"}}));

    // The right event name is not enough: a payload without a response member must be reported,
    // not turned into an empty response.
    const QJsonObject no_response =
        make_event(QStringLiteral("agent.requestCompleted"), 3, QJsonObject{{"other", 1}});
    EXPECT_EQ(parse_request_completion(no_response).local_error,
              QStringLiteral("IPC request completion response is missing"));
    EXPECT_EQ(parse_request_completion(make_event(QStringLiteral("agent.other"), 3, {}))
                  .local_error,
              QStringLiteral("IPC event is not a request completion"));
    // Round trip: an error response for r9 is wrapped at sequence 4 and unwrapped again. The
    // result is valid although the request failed, and keeps the inner id and retryable flag.
    const RpcResponse completion = parse_request_completion(make_request_completed_event(
        make_error_response(QStringLiteral("r9"), QStringLiteral("busy"), QStringLiteral("B"),
                            true),
        4));
    EXPECT_TRUE(completion.valid);
    EXPECT_EQ(completion.id, QStringLiteral("r9"));
    EXPECT_TRUE(completion.retryable);
}
