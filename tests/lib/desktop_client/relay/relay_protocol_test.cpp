/*
 * Pins the JSON that the desktop client sends to the relay and the way it reads server messages
 * and close reasons. For outgoing messages, vectors() loads named cases, build() turns the
 * arguments of each into a payload through the matching builder, and the serialized text is
 * compared with the expected string. Incoming messages go through tables of raw text that
 * run_parser_cases() hands to the upload or download parser, each row optionally inspecting the
 * parsed fields. The two parsers accept different status words, so their tables aren't
 * interchangeable.
 */
#include "desktop_client/relay/relay_protocol.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorlen::desktop::relay {
namespace relay_protocol_test {

using vorlen::relay::RelayClientKind;

QJsonObject vectors()
{
    // An unreadable file becomes an empty object here, which shows up later as too few builder
    // cases rather than as a file error.
    QFile file(QStringLiteral(VF_RELAY_CONTROL_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString text(const QJsonObject &o, const char *key)
{
    // A missing key or a value that isn't a string reads as an empty string, so a vector may leave
    // out arguments that are meant to be empty.
    return o.value(QLatin1String(key)).toString();
}

qint64 integer(const QJsonObject &o, const char *key)
{
    // toInteger keeps 64-bit whole numbers exact, where a trip through double would round those
    // above 2^53. Missing keys read as 0.
    return o.value(QLatin1String(key)).toInteger();
}

bool flag(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toBool();
}

RelayUploadInitOptions upload_options(const QJsonObject &o)
{
    // Every option is assigned, so a key left out of the vector becomes empty, 0 or false and
    // replaces whatever default the struct has.
    RelayUploadInitOptions options;
    options.using_client_encryption = flag(o, "using_client_encryption");
    options.encryption_profile = text(o, "encryption_profile");
    options.encryption_attempt_id = text(o, "encryption_attempt_id");
    options.encrypted_next_frame_index = integer(o, "encrypted_next_frame_index");
    options.staking_point = integer(o, "staking_point");
    options.checkpoint_tag = text(o, "checkpoint_tag");
    options.bundle_id = text(o, "bundle_id");
    options.bundle_child_id = text(o, "bundle_child_id");
    // JSON can't hold raw bytes, so the vector stores the grant as hex and it is decoded before it
    // reaches the builder.
    options.bundle_uploader_grant = QByteArray::fromHex(text(o, "bundle_uploader_grant_hex").toLatin1());
    // The vector stores the enumerator's number, so renumbering RelayClientKind changes which kind
    // an existing vector selects.
    options.client_kind = static_cast<RelayClientKind>(integer(o, "client_kind"));
    options.durable_restart_resume = flag(o, "durable_restart_resume");
    return options;
}

RelayDownloadInitOptions download_options(const QJsonObject &o)
{
    // Follows the same rule as the upload options: omitted keys overwrite the struct's defaults
    // with empty, 0 or false.
    RelayDownloadInitOptions options;
    options.bundle_id = text(o, "bundle_id");
    options.bundle_child_id = text(o, "bundle_child_id");
    options.bundle_receiver_capability
        = QByteArray::fromHex(text(o, "bundle_receiver_capability_hex").toLatin1());
    options.encryption_profile = text(o, "encryption_profile");
    options.encryption_attempt_id = text(o, "encryption_attempt_id");
    options.encrypted_next_frame_index = integer(o, "encrypted_next_frame_index");
    options.staking_point = integer(o, "staking_point");
    options.checkpoint_tag = text(o, "checkpoint_tag");
    options.client_kind = static_cast<RelayClientKind>(integer(o, "client_kind"));
    options.durable_restart_resume = flag(o, "durable_restart_resume");
    return options;
}

QJsonObject build(const QString &builder, const QJsonObject &a)
{
    // Absent options turn into an empty object, which the option readers accept, so vectors for
    // simple builders needn't mention them.
    const QJsonObject options = a.value(QLatin1String("options")).toObject();
    if (builder.startsWith(QLatin1String("upload_"))) {
        const QJsonObject f = a.value(QLatin1String("file")).toObject();
        RelayFileSnapshot file;
        file.local_path = text(f, "local_path");
        file.display_name = text(f, "display_name");
        file.size = integer(f, "size");
        // Init and resume take the same arguments, which lets one function pointer choose between
        // them; if their signatures drifted apart, this would stop compiling. Any other name with
        // the upload_ prefix also lands on resume, so a new upload builder needs a branch of its
        // own ahead of this one.
        const auto make = builder == QLatin1String("upload_init") ? relay_upload_init_payload
                                                                   : relay_upload_resume_payload;
        return make(file, text(a, "relay_session_token"), text(a, "transfer_id"),
            text(a, "fp_auth_code"), upload_options(options), text(a, "fp_reservation_id"));
    }
    if (builder == QLatin1String("download_init"))
        return relay_download_init_payload(text(a, "token"), flag(a, "file_meta_only"),
            flag(a, "use_router"), download_options(options));
    if (builder == QLatin1String("download_ready"))
        return relay_download_ready_payload(text(a, "token"), download_options(options));
    if (builder == QLatin1String("download_resume"))
        return relay_download_resume_payload(text(a, "transfer_id"), integer(a, "staking_point"),
            integer(a, "encrypted_staked_chunk_index"), text(a, "encryption_profile"),
            text(a, "encryption_attempt_id"), integer(a, "encrypted_next_frame_index"),
            text(a, "checkpoint_tag"), download_options(options));
    if (builder == QLatin1String("download_eof"))
        return relay_download_eof_payload();
    if (builder == QLatin1String("staking_point"))
        return relay_download_staking_point_payload(integer(a, "staking_point"),
            integer(a, "encrypted_staked_chunk_index"), text(a, "encryption_profile"),
            text(a, "encryption_attempt_id"), integer(a, "encrypted_next_frame_index"),
            text(a, "checkpoint_tag"));
    if (builder == QLatin1String("pong"))
        return relay_pong_payload();
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // here and an empty object returned; the caller then goes on to the remaining vectors.
    ADD_FAILURE() << "unknown builder " << builder.toStdString();
    return {};
}

TEST(RelayProtocolTest, BuildersMatchTheFixedVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("builders")).toArray();
    // Guards against a loop over nothing when the vectors are missing or cut short.
    ASSERT_GE(cases.size(), 20);
    QSet<QString> covered;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString builder = text(c, "builder");
        covered.insert(builder);
        SCOPED_TRACE((builder + QStringLiteral(": ") + text(c, "name")).toStdString());
        // Comparing serialized text rather than objects also pins the spacing, key order and
        // number format that go over the wire.
        EXPECT_EQ(QString::fromUtf8(relay_control_message_text(build(builder, c.value(QLatin1String("args")).toObject()))),
            text(c, "expected"));
    }
    // Equals the number of builder names that build() knows: two for upload, four for download,
    // plus staking_point and pong. Adding a builder means adding a vector and raising this count.
    EXPECT_EQ(covered.size(), 8);
}

TEST(RelayProtocolTest, UploadResumeDiffersFromInitOnlyInTheAction)
{
    RelayFileSnapshot file;
    file.local_path = QStringLiteral("/x/y.bin");
    file.size = 7;
    RelayUploadInitOptions options;
    options.using_client_encryption = true;
    options.encryption_profile = QStringLiteral("fixed-v1");
    options.bundle_id = QStringLiteral("b");
    options.bundle_child_id = QStringLiteral("c");
    QJsonObject init = relay_upload_init_payload(file, QStringLiteral("tok"), QStringLiteral("other"),
        QStringLiteral("fp"), options, QStringLiteral("r"));
    QJsonObject resume = relay_upload_resume_payload(file, QStringLiteral("tok"),
        QStringLiteral("other"), QStringLiteral("fp"), options, QStringLiteral("r"));
    // The bundle child id takes the place of the transfer id passed as an argument: "other" goes
    // in and "c" comes out.
    EXPECT_EQ(init.value(QLatin1String("transfer_id")).toString(), QStringLiteral("c"));
    // Client encryption is on and the snapshot has no display name, so no file_name key may appear
    // at all, not even an empty one.
    EXPECT_FALSE(init.contains(QLatin1String("file_name")));
    EXPECT_EQ(resume.value(QLatin1String("action")).toString(), QStringLiteral("resume"));
    // With the one expected difference removed from both, whole-object equality catches any other
    // field that only one of the builders sets.
    init.remove(QLatin1String("action"));
    resume.remove(QLatin1String("action"));
    EXPECT_EQ(init, resume);
}

// Every case: whether it parses, the kind, an error exactly when it does not, then its own check.
template <typename Case, typename Parse>
void run_parser_cases(const std::vector<Case> &cases, Parse parse)
{
    // Checks inside the loop are EXPECTs, so one bad row doesn't hide the results of the rows
    // after it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse(QString::fromUtf8(c.text));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message.kind, c.kind);
        EXPECT_EQ(r.error.isEmpty(), c.ok);
        // Rows without further checks hold an empty std::function, and calling one of those would
        // throw.
        if (c.check)
            c.check(r.message);
    }
}

TEST(RelayProtocolTest, UploadParserCases)
{
    using Kind = RelayUploadServerMessageKind;
    struct Case
    {
        const char *text;
        // True means the text was a JSON object, not that its status was understood: "{}" parses
        // and has kind Other, while "[1,2]", a bare string and empty text fail.
        bool ok;
        Kind kind;
        std::function<void(const RelayUploadServerMessage &)> check;
    };
    // The opcode is looked at before the status, so the first row is a Ping although it also says
    // "ok", and its fc_grant of 5 is ignored. Status words are case-sensitive, and an unknown one
    // is kept in unrecognised_status. Byte counts must be whole JSON numbers that fit in 64 bits:
    // 1.5, "12" and 1e300 all give 0. The value 9007199254740993 is 2^53 + 1, which a double would
    // round to an even neighbour, so it proves that the number is read as an integer.
    const std::vector<Case> cases = {
        { R"({"vfws_opt_code":"__vf_ping__","status":"ok","fc_grant":5})", true, Kind::Ping,
            [](const auto &m) { EXPECT_EQ(m.fc_grant, 0); } },
        { R"({"vfws_opt_code":"__vf_pong__"})", true, Kind::Other,
            [](const auto &m) { EXPECT_TRUE(m.unrecognised_status.isEmpty()); } },
        { R"({"status":"OK"})", true, Kind::Other,
            [](const auto &m) { EXPECT_EQ(m.unrecognised_status, QStringLiteral("OK")); } },
        { R"({"status":"fc_grant","bytes":1.5})", true, Kind::FcGrant,
            [](const auto &m) { EXPECT_EQ(m.grant_bytes, 0); } },
        { R"({"status":"fc_grant","bytes":"12"})", true, Kind::FcGrant,
            [](const auto &m) { EXPECT_EQ(m.grant_bytes, 0); } },
        { R"({"status":"fc_grant","bytes":9007199254740993})", true, Kind::FcGrant,
            [](const auto &m) { EXPECT_EQ(m.grant_bytes, 9007199254740993LL); } },
        { R"({"status":"fc_grant","bytes":1e300})", true, Kind::FcGrant,
            [](const auto &m) { EXPECT_EQ(m.grant_bytes, 0); } },
        { R"({"status":"ok","direct_url":"d1","transfer_url":"wss://r.example.com/t?x=1",
              "fc_grant":4194304,"expires_at":1700000000,"relay_session_token":"s",
              "relay_token_expires_at":-3,"relay_vertical":"EU","peer_client_kind":"mobile",
              "peer_durable_restart_resume":true,"staked_offset":99})",
            true, Kind::Ok,
            [](const auto &m) {
                EXPECT_EQ(m.direct_url, QStringLiteral("d1"));
                EXPECT_EQ(m.transfer_url, QUrl(QStringLiteral("wss://r.example.com/t?x=1")));
                EXPECT_EQ(m.fc_grant, 4194304);
                EXPECT_EQ(m.expires_at, 1700000000);
                EXPECT_EQ(m.relay_session_token, QStringLiteral("s"));
                // Negative times pass through unchanged; the parser reads values and leaves
                // judging them to its caller.
                EXPECT_EQ(m.relay_token_expires_at, -3);
                EXPECT_EQ(m.relay_vertical, QStringLiteral("EU"));
                EXPECT_EQ(m.peer_client_kind, QStringLiteral("mobile"));
                EXPECT_TRUE(m.peer_durable_restart_resume);
                EXPECT_EQ(m.staked_offset, 0); // not read for "ok"
            } },
        { R"({"status":"start","dl_is_resume_capable":"true","peer_durable_restart_resume":1})",
            true, Kind::Start,
            [](const auto &m) {
                // Flags need a real JSON boolean. The string "true" and the number 1 both read as
                // false instead of being converted.
                EXPECT_FALSE(m.dl_is_resume_capable);
                EXPECT_FALSE(m.peer_durable_restart_resume);
            } },
        { R"({"status":"resume_meta","client_encryption_profile":"fixed-v1",
              "encrypted_checkpoint_tag":"c2","checkpoint_tag":5,"profile_tag":"",
              "encrypted_profile_tag":"p2","staked_offset":10,"transfer_id":["x"]})",
            true, Kind::ResumeMeta,
            [](const auto &m) {
                EXPECT_EQ(m.encryption_profile, QStringLiteral("fixed-v1"));
                // The checkpoint_tag key holds the number 5, which is no string, so the value
                // under encrypted_checkpoint_tag is the one that ends up in the field.
                EXPECT_EQ(m.checkpoint_tag, QStringLiteral("c2"));
                EXPECT_TRUE(m.profile_tag.isEmpty()); // the primary key wins even when empty
                EXPECT_EQ(m.staked_offset, 10);
                // An array where a string belongs reads as empty and doesn't make the whole
                // message fail.
                EXPECT_TRUE(m.transfer_id.isEmpty());
            } },
        { R"({"status":"pending_close"})", true, Kind::PendingClose, nullptr },
        { R"({"status":"close"})", true, Kind::Close, nullptr },
        { R"({"status":7})", true, Kind::Other,
            [](const auto &m) { EXPECT_TRUE(m.unrecognised_status.isEmpty()); } },
        { "{}", true, Kind::Other, nullptr },
        { "[1,2]", false, Kind::Other, nullptr },
        { "plain text", false, Kind::Other, nullptr },
        { "", false, Kind::Other, nullptr },
        { "\"ok\"", false, Kind::Other, nullptr },
    };
    run_parser_cases(cases, parse_relay_upload_server_message);
}

TEST(RelayProtocolTest, DownloadParserCases)
{
    using Kind = RelayDownloadServerMessageKind;
    struct Case
    {
        const char *text;
        bool ok;
        Kind kind;
        std::function<void(const RelayDownloadServerMessage &)> check;
    };
    // Only the words of the download side count here: "close" and "fc_grant", both known to the
    // upload parser, come out as Other. "EOF" must be in capitals, and a ping opcode again wins
    // over the status beside it.
    const std::vector<Case> cases = {
        { R"({"vfws_opt_code":"__vf_ping__","status":"EOF"})", true, Kind::Ping, nullptr },
        { R"({"status":"ok","file_name":"a.txt","file_size":12,"transfer_id":"t"})", true,
            Kind::Ok,
            [](const auto &m) {
                EXPECT_EQ(m.file_name, QStringLiteral("a.txt"));
                EXPECT_EQ(m.file_size, 12);
                // An "ok" message carries the file's name and size, but its transfer id is
                // ignored; the "ready" row below does read it.
                EXPECT_TRUE(m.transfer_id.isEmpty());
            } },
        { R"({"status":"ready","file_name":"../../etc/passwd","file_size":"12","transfer_id":"t",
              "transfer_url":"wss://r.example.com/x","plan_entitlement":"pro",
              "peer_client_kind":"desktop","peer_durable_restart_resume":true})",
            true, Kind::Ready,
            [](const auto &m) {
                EXPECT_EQ(m.file_name, QStringLiteral("../../etc/passwd")); // data, never a path
                // The size arrived as the string "12", and strings aren't converted to numbers.
                EXPECT_EQ(m.file_size, 0);
                EXPECT_EQ(m.transfer_id, QStringLiteral("t"));
                EXPECT_EQ(m.transfer_url.host(), QStringLiteral("r.example.com"));
                EXPECT_EQ(m.plan_entitlement, QStringLiteral("pro"));
                EXPECT_TRUE(m.peer_durable_restart_resume);
            } },
        { R"({"status":"EOF"})", true, Kind::Eof, nullptr },
        { R"({"status":"eof"})", true, Kind::Other,
            [](const auto &m) { EXPECT_EQ(m.unrecognised_status, QStringLiteral("eof")); } },
        { R"({"status":"resume_meta","encryption_profile":"","client_encryption_profile":"x",
              "staked_offset":-7,"encrypted_next_frame_index":2.0})",
            true, Kind::ResumeMeta,
            [](const auto &m) {
                // An empty encryption_profile still counts as present, so the "x" under the
                // alternative key isn't used.
                EXPECT_TRUE(m.encryption_profile.isEmpty());
                EXPECT_EQ(m.staked_offset, -7);
                // 2.0 has no fractional part and so passes as the integer 2, unlike the 1.5 in the
                // upload table.
                EXPECT_EQ(m.encrypted_next_frame_index, 2);
            } },
        { R"({"status":"close"})", true, Kind::Other,
            [](const auto &m) { EXPECT_EQ(m.unrecognised_status, QStringLiteral("close")); } },
        { R"({"status":"fc_grant"})", true, Kind::Other, nullptr },
        { "[]", false, Kind::Other, nullptr },
        { "{\"status\":", false, Kind::Other, nullptr },
    };
    run_parser_cases(cases, parse_relay_download_server_message);
}

TEST(RelayProtocolTest, HugeMessagesParseWithoutTrouble)
{
    // 1 << 20 is 1048576 characters; comparing the lengths afterwards shows that a long name isn't
    // cut short.
    const QString big = QString(1 << 20, QLatin1Char('a'));
    const auto r = parse_relay_download_server_message(
        QStringLiteral("{\"status\":\"ok\",\"file_name\":\"%1\"}").arg(big));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message.file_name.size(), big.size());
}

TEST(RelayProtocolTest, CloseReasonRedirects)
{
    struct Case
    {
        const char *reason;
        const char *url; // nullptr: no redirect
    };
    const std::vector<Case> cases = {
        { R"({"connect_to":"wss://relay2.example.com/ws?x=1"})", "wss://relay2.example.com/ws?x=1" },
        { R"({"connect_to":"http://elsewhere.test/"})", "http://elsewhere.test/" },
        { R"({"connect_to":""})", nullptr },
        { R"({"connect_to":5})", nullptr },
        { R"({"connect_to":null})", nullptr },
        { R"({"code":"moved"})", nullptr },
        { R"(["wss://a.example.com"])", nullptr },
        { "going away", nullptr },
        { "", nullptr },
        { R"({"connect_to":"http://[::1"})", nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const std::optional<QUrl> url = relay_redirect_url_from_close_reason(QString::fromUtf8(c.reason));
        if (!c.url) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        // Must stop the test when the optional is empty, because the next line dereferences it.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->toString(), QString::fromUtf8(c.url));
    }
}

} // namespace relay_protocol_test
} // namespace vorlen::desktop::relay
