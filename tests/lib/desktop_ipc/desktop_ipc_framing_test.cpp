/*
 * Checks how a profile becomes a socket path and how JSON objects are cut out of a byte stream.
 * The endpoint tests change XDG_RUNTIME_DIR through a guard object, because the path is worked out
 * from the environment at the time of the call. The framing tests hand one buffer to repeated take
 * calls, which remove what they consume and leave an unfinished frame in place for more data.
 */
#include "crypto_hash/digest.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vorlen::desktop::ipc;

namespace {

// Most significant byte first: 258 becomes 00 00 01 02. It is built by hand so that the encoder
// isn't tested against itself.
QByteArray length_prefix(quint32 n)
{
    QByteArray out(4, 0);
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out;
}

// Puts the variable back when the scope ends, even after a fatal assertion. The environment
// belongs to the whole process, so two of these must be nested and not used from different
// threads.
class ScopedRuntimeDir
{
public:
    // A null value removes the variable. The old state is read in the initialisers, before the
    // body changes it.
    explicit ScopedRuntimeDir(const char *value)
        : had_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")),
          old_(qgetenv("XDG_RUNTIME_DIR"))
    {
        if (value)
            qputenv("XDG_RUNTIME_DIR", value);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    ~ScopedRuntimeDir()
    {
        if (had_)
            qputenv("XDG_RUNTIME_DIR", old_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    // Needed beside the old value because qgetenv returns an empty array both for an unset
    // variable and for an empty one.
    bool had_;
    QByteArray old_;
};

} // namespace

TEST(DesktopIpcEndpoint, SanitizesProfileIds)
{
    // A run of characters that aren't allowed becomes one dash, dashes at the ends are dropped,
    // and an id with nothing left becomes "default". Eighty characters are the longest that pass
    // unchanged.
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("  Work Profile  "), QStringLiteral("Work-Profile")},
        {QStringLiteral("a//b"), QStringLiteral("a-b")},
        {QStringLiteral("--x--"), QStringLiteral("x")},
        {QStringLiteral("***"), QStringLiteral("default")},
        {QString(), QStringLiteral("default")},
        {QStringLiteral("   "), QStringLiteral("default")},
        {QString(QChar(0x00e9)), QStringLiteral("default")},
        {QString(80, QLatin1Char('b')), QString(80, QLatin1Char('b'))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitized_profile_id(c.in), c.out) << c.in.toStdString();

    // 63 characters, a dash and 16 hex digits make exactly 80. The digest covers the whole id, so
    // two long ids with the same first 63 characters still get different names.
    const QString long_id(100, QLatin1Char('a'));
    const QString expected =
        QString(63, QLatin1Char('a')) + QLatin1Char('-')
        + QString::fromLatin1(vorlen::crypto::sha256(long_id.toUtf8()).toHex().left(16));
    EXPECT_EQ(sanitized_profile_id(long_id), expected);
    EXPECT_EQ(expected.size(), 80);
}

TEST(DesktopIpcEndpoint, EndpointNamesFollowTheRuntimeDirectory)
{
    {
        ScopedRuntimeDir dir("/run/user/1000/");
        EXPECT_EQ(endpoint_name_for_profile(QStringLiteral("work")),
                  QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.work"));
        // One profile rule: blank and "default" are the same profile and the same socket.
        EXPECT_EQ(endpoint_name_for_profile(QString()),
                  QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.default"));
        EXPECT_EQ(endpoint_name_for_profile(QStringLiteral("default")),
                  endpoint_name_for_profile(QStringLiteral("  ")));
    }
    {
        // The path is normalised first: the double slash, the "." and the "x/.." all disappear, so
        // different spellings of a directory lead to one socket.
        ScopedRuntimeDir dir("/run//user/./x/../1000");
        EXPECT_EQ(endpoint_name_for_profile(QStringLiteral("p")),
                  QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.p"));
    }
    {
        // A blank value counts as no runtime directory. The fallback lies in the shared /tmp, so
        // the user id goes into the name to keep users apart.
        ScopedRuntimeDir dir("   ");
        EXPECT_EQ(endpoint_name_for_profile(QStringLiteral("p")),
                  QStringLiteral("/tmp/io.vorlen.%1.desktop.agent.p").arg(::getuid()));
    }
}

// An empty name is the refusal. For instance "a b" would sanitise to "a-b" and the accented letter
// to "default", both of which are valid profiles in their own right.
TEST(DesktopIpcEndpoint, ProfilesTheRuleRefusesHaveNoEndpoint)
{
    ScopedRuntimeDir dir("/run/user/1");
    // Each would otherwise be sanitised onto another profile's socket.
    for (const char *profile : {"a--b", "-a", "a-", "a b", "..", "\xc3\xa9"})
        EXPECT_TRUE(endpoint_name_for_profile(QString::fromUtf8(profile)).isEmpty()) << profile;
    EXPECT_TRUE(endpoint_name_for_profile(QString(81, QLatin1Char('a'))).isEmpty());
}

TEST(DesktopIpcEndpoint, IngressEndpointsAreFreshAndSized)
{
    const QString a = fresh_peer_ingress_endpoint();
    const QString b = fresh_peer_ingress_endpoint();
    EXPECT_NE(a, b);
    // The 20-character prefix plus 36 characters, the length of a UUID with its hyphens.
    EXPECT_EQ(a.size(), 56);
    EXPECT_TRUE(a.startsWith(QStringLiteral("/tmp/vf-ingress-mac-")));
    EXPECT_EQ(a, a.toLower());
}

TEST(DesktopIpcFraming, TakesFramesOneByOne)
{
    QByteArray buffer = encode_frame({{"a", 1}}) + encode_frame({{"b", 2}});
    // Three bytes are less than the four-byte length prefix, so nothing can be decided yet and
    // they must stay in the buffer.
    buffer.append(encode_frame({{"c", 3}}).left(3));
    FrameDecodeResult first = try_take_frame(buffer);
    ASSERT_EQ(first.status, FrameDecodeStatus::Complete);
    EXPECT_EQ(first.object, (QJsonObject{{"a", 1}}));
    EXPECT_EQ(try_take_frame(buffer).object, (QJsonObject{{"b", 2}}));
    EXPECT_EQ(try_take_frame(buffer).status, FrameDecodeStatus::Incomplete);
    EXPECT_EQ(buffer.size(), 3);
}

TEST(DesktopIpcFraming, CompactJsonSortsKeysWithoutWhiteSpace)
{
    // The text is 30 bytes long, and that is the number the prefix has to carry. Keys are sorted
    // inside the nested object too.
    const QByteArray json(R"({"a":{"y":"t","z":true},"b":1})");
    EXPECT_EQ(encode_frame({{"b", 1}, {"a", QJsonObject{{"z", true}, {"y", "t"}}}}),
              length_prefix(quint32(json.size())) + json);
}

TEST(DesktopIpcFraming, SplitLengthPrefixWaitsForTheRest)
{
    const QByteArray frame = encode_frame({{"k", "v"}});
    QByteArray buffer = frame.left(2);
    EXPECT_EQ(try_take_frame(buffer).status, FrameDecodeStatus::Incomplete);
    EXPECT_EQ(buffer.size(), 2);
    buffer.append(frame.mid(2));
    EXPECT_EQ(try_take_frame(buffer).status, FrameDecodeStatus::Complete);
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(DesktopIpcFraming, LengthLimitIsCheckedBeforeThePayloadArrives)
{
    // The limit itself is allowed: the result is a wait for the payload, not an error.
    QByteArray at_limit = length_prefix(kMaxJsonFramePayload);
    EXPECT_EQ(try_take_frame(at_limit).status, FrameDecodeStatus::Incomplete);
    EXPECT_EQ(at_limit.size(), 4);

    // One byte more is refused from the prefix alone. The whole buffer is dropped, including the
    // trailing bytes, so they aren't mistaken for the start of another frame.
    QByteArray over = length_prefix(kMaxJsonFramePayload + 1) + QByteArray("trailing");
    const FrameDecodeResult result = try_take_frame(over);
    EXPECT_EQ(result.status, FrameDecodeStatus::Error);
    EXPECT_EQ(result.error, QStringLiteral("IPC frame payload is too large"));
    EXPECT_TRUE(over.isEmpty());

    QByteArray sealed = length_prefix(kMaxSealedFramePayload);
    EXPECT_EQ(try_take_raw_frame(sealed, kMaxSealedFramePayload).status,
              FrameDecodeStatus::Incomplete);
    // The caller picks the limit, and a handshake frame gets its own.
    QByteArray hello = length_prefix(kMaxHandshakeFramePayload + 1);
    EXPECT_EQ(try_take_frame(hello, kMaxHandshakeFramePayload).status, FrameDecodeStatus::Error);
}

// Here the length is valid, so the end of the bad frame is known and the next one can still be
// read. An oversized length, in contrast, empties the buffer.
TEST(DesktopIpcFraming, ANonObjectFrameIsConsumedAndTheRestKept)
{
    for (const QByteArray &payload :
         {QByteArray(), QByteArray("[1,2]"), QByteArray("{\"a\":"), QByteArray("\"s\"")}) {
        QByteArray buffer = encode_raw_frame(payload) + encode_frame({{"next", 1}});
        const FrameDecodeResult bad = try_take_frame(buffer);
        EXPECT_EQ(bad.status, FrameDecodeStatus::Error);
        EXPECT_EQ(bad.error, QStringLiteral("IPC frame payload is not a JSON object"));
        EXPECT_EQ(try_take_frame(buffer).object, (QJsonObject{{"next", 1}}));
    }
    // An empty payload is a complete raw frame; it is an error only where a JSON object is
    // required.
    QByteArray empty = encode_raw_frame({});
    const RawFrameDecodeResult raw = try_take_raw_frame(empty, 10);
    EXPECT_EQ(raw.status, FrameDecodeStatus::Complete);
    EXPECT_TRUE(raw.payload.isEmpty());
}
