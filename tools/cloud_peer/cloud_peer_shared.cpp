/*
 * Gives a command-line tool its common parts: JSON event lines on stdout, option and log setup,
 * durable small files, and checkpoints that survive a sudden kill. A checkpoint is saved by
 * turning it into JSON, writing that through a temporary file and a rename, then printing an event
 * and passing a named crash point. Reading it back accepts only the exact form the writer
 * produces. The output mutex and the armed crash point are process-wide, and crash points must be
 * installed before other threads can reach one.
 */
#include "cloud_peer_shared.h"

#include "core/desktop_diagnostics.h"
#include "core/init_logger.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/files/relay_file_sync.h"

#include <ctime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTextStream>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace vorlen::tools::cloud_peer {

namespace {

// A function-local static is built on first use, even with several threads racing, and gives print
// and crash_point the same lock.
std::mutex &output_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Only the counter is atomic. The name and target are plain fields, so they must be set before
// other threads call crash_point. An empty name means nothing is armed.
struct ArmedPoint
{
    std::string name;
    // Counted from 1, so the default fires on the first passage.
    long long at = 1;
    std::atomic<long long> passed { 0 };
};

ArmedPoint &armed()
{
    static ArmedPoint point;
    return point;
}

} // namespace

// CPU time used by all threads of the process together. Seconds and nanoseconds are joined, so 2 s
// and 5 ns give 2000000005. A failed reading gives 0.
qint64 process_cpu_ns()
{
    timespec now {};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0)
        return 0;
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Monotonic time with an arbitrary start: only differences between two readings mean anything, not
// the value as a date.
qint64 steady_ns()
{
    return static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Writes one compact JSON object per line. The object is taken by value so the time stamp can be
// added without touching the caller's copy, and a stamp already present is kept.
void print(QJsonObject line)
{
    if (!line.contains(QStringLiteral("steady_ns")))
        line.insert(QStringLiteral("steady_ns"), steady_ns());
    // Serialised before the lock is taken, so other threads wait only for the write itself.
    const std::string text = QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
    std::lock_guard guard(output_mutex());
    // The flush in endl lets a reader on a pipe see the line at once.
    std::cout << text << std::endl;
}

QJsonObject failed(const QString &category, const QString &message)
{
    return { { QStringLiteral("event"), QStringLiteral("failed") },
        { QStringLiteral("category"), category }, { QStringLiteral("message"), message } };
}

QJsonObject event(const char *name)
{
    return { { QStringLiteral("event"), QString::fromLatin1(name) } };
}

// Reads a spec such as "cloud.receive.partial_created@3", which arms that name for its third
// passage. Without "@" the target stays 1. A missing or blank variable arms nothing and leaves the
// transport hook unset.
void install_crash_points()
{
    const QString spec = qEnvironmentVariable("VF_TEST_CRASH_POINT").trimmed();
    if (spec.isEmpty())
        return;
    ArmedPoint &point = armed();
    const qsizetype at = spec.indexOf(u'@');
    point.name = (at < 0 ? spec : spec.left(at)).toStdString();
    if (at >= 0) {
        bool ok = false;
        const long long k = spec.mid(at + 1).toLongLong(&ok);
        // A passage that can never come would hide a mistyped test: refuse it loudly.
        if (!ok || k < 1) {
            std::fprintf(
                stderr, "vorlenfile-cloud-peer: VF_TEST_CRASH_POINT needs name@k with k >= 1\n");
            // Ends at once without destructors or exit handlers, with the same status that usage
            // returns.
            std::_Exit(2);
        }
        point.at = k;
    }
    native::cloud_relay_transport_detail::set_test_point_hook(
        [](const char *name) {
            crash_point(name);
            // A new partial is recorded before it gets its name; "recorded" is the moment a
            // restart finds both.
            if (std::string_view(name) == "cloud.receive.partial_created")
                crash_point("cloud_peer.destination.recorded");
        });
}

// Kills the process at the armed passage and otherwise returns. It takes the output mutex, so a
// caller must not already hold it.
void crash_point(const char *name)
{
    ArmedPoint &point = armed();
    if (point.name.empty() || point.name != name)
        return;
    // fetch_add returns the old count, so adding 1 numbers this passage. With a target of 3, the
    // call that sees 2 goes on; concurrent callers get different numbers, so just one matches.
    if (point.passed.fetch_add(1) + 1 != point.at)
        return;
    {
        // Waiting for the lock lets a line being printed finish, so the kill cannot cut it in
        // half.
        std::lock_guard guard(output_mutex());
        std::cout.flush();
    }
    // SIGKILL cannot be caught and runs no cleanup, so buffered C output has to be flushed first.
    std::fflush(nullptr);
    ::raise(SIGKILL);
}

void CommonOptions::add_to(QCommandLineParser &parser) const
{
    parser.addOptions({ state, restore, log_dir, allow_local_http, memory_percent, performance });
}

// Returns false after reporting a bad command line. A request for help does not return: it prints
// to stdout and exits with 0.
bool parse(QCommandLineParser &parser, const QStringList &arguments, const QString &program)
{
    const QCommandLineOption help = parser.addHelpOption();
    // The parser takes the first entry as the program name, so without the prepended name the
    // first real argument would be skipped.
    if (!parser.parse(QStringList { program } + arguments)) {
        QTextStream(stderr) << program << ": " << parser.errorText() << '\n';
        return false;
    }
    if (parser.isSet(help)) {
        QTextStream(stdout) << parser.helpText();
        std::exit(0);
    }
    return true;
}

// Returns the status for wrong usage, so a caller can print the help and return in one step.
int usage(const QCommandLineParser &parser)
{
    QTextStream(stderr) << parser.helpText();
    return 2;
}

// An absent option gives the default of the resource limits. An empty result means the option was
// given but is not a whole number within the inclusive bounds, so callers must treat it as an
// error.
std::optional<int> memory_percent(const QCommandLineParser &parser, const CommonOptions &options)
{
    if (!parser.isSet(options.memory_percent))
        return native::TransferResourceLimits {}.memory_percent;
    bool ok = false;
    const int percent = parser.value(options.memory_percent).toInt(&ok);
    if (!ok || percent < native::TransferResourceLimits::min_memory_percent
        || percent > native::TransferResourceLimits::max_memory_percent)
        return std::nullopt;
    return percent;
}

void start_log(const QCommandLineParser &parser, const CommonOptions &options, const char *name)
{
    // Set before the early return below, so performance messages are enabled even without a log
    // folder.
    if (parser.isSet(options.performance))
        QLoggingCategory::setFilterRules(QStringLiteral("vorlenfile.cloud.performance.info=true"));
    const QString directory = parser.value(options.log_dir);
    if (directory.isEmpty())
        return;
    QDir().mkpath(directory);
    // Applied on every start, so a folder that already existed is also narrowed to its owner.
    QFile::setPermissions(
        directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    initLogger(name, directory.toStdString(), false, std::uint64_t(64) << 20);
    install_qt_message_logger();
}

// Refreshes the memory reading once before the object is shared, so its first user does not have
// to.
std::shared_ptr<native::TransferResources> make_governor(int percent)
{
    native::TransferResourceLimits limits;
    limits.memory_percent = percent;
    auto governor = std::make_shared<native::TransferResources>(limits);
    governor->refresh_memory();
    return governor;
}

// Not a plain getter: it refreshes the governor first, so the budget comes from a new reading.
qint64 memory_budget_bytes(native::TransferResources &governor)
{
    governor.refresh_memory();
    return static_cast<qint64>(governor.snapshot().memory_budget_bytes);
}

// End of input and a blank line both give an empty string, so the caller cannot tell them apart.
// Trimming also removes a carriage return left by a CRLF line.
QString read_stdin_line()
{
    std::string line;
    std::getline(std::cin, line);
    return QString::fromStdString(line).trimmed();
}

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Accepts one spelling per value by encoding the result again and comparing. The byte 0xFF is
// "_w"; "_x" differs only in unused low bits, so it would re-encode to "_w" and is refused.
std::optional<QByteArray> from_base64url(const QString &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
            | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || base64url(*decoded) != text)
        return std::nullopt;
    return *decoded;
}

// Replaces the file as a whole: readers see the old or the new content, never a mixture. A false
// result does not prove the old file is still there, because the last step, syncing the folder,
// comes after the rename.
bool write_durably(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // Without a temporary file the open must fail, since writing in place could destroy the old
    // content halfway.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Narrowed before the first byte is written, so the content is never readable by others.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The order matters: data is synced before commit renames the file, or a power loss could
    // leave the final name on incomplete content.
    if (file.write(bytes) != bytes.size() || !desktop::relay::detail::relay_sync_file_data(&file)
        || !file.commit())
        return false;
    return desktop::relay::detail::relay_sync_parent_directory(path);
}

std::optional<QJsonObject> read_json(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error {};
    // Reads at most 1048576 bytes. A longer file is cut there, which normally makes it fail to
    // parse.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(1 << 20), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// The keys written here are also the list checkpoint_from_json demands, so a field added here must
// be read there too, and files without it will be refused.
QJsonObject checkpoint_json(const native::CloudCheckpoint &c)
{
    // 64-bit values are stored as decimal strings because a JSON number read as a double loses
    // digits above 2^53: 9007199254740993 would become 9007199254740992. The signed fields bypass
    // this helper, which would turn -1 into 18446744073709551615.
    const auto number = [](quint64 value) { return QString::number(value); };
    return { { QStringLiteral("checkpoint_version"), c.checkpoint_version },
        { QStringLiteral("direction"), static_cast<int>(c.direction) },
        { QStringLiteral("transfer_id"), c.transfer_id }, { QStringLiteral("file_id"), c.file_id },
        { QStringLiteral("owner_identity"), c.owner_identity },
        { QStringLiteral("source_identity"), c.source_identity },
        { QStringLiteral("partial_path"), c.partial_path },
        { QStringLiteral("output_path"), c.output_path },
        { QStringLiteral("secret_ref"), c.secret_ref },
        { QStringLiteral("recipient_destination_identity"), c.recipient_destination_identity },
        { QStringLiteral("generation"), number(c.generation) },
        { QStringLiteral("attempt"), number(c.attempt) },
        { QStringLiteral("frames_per_segment"), number(c.frames_per_segment) },
        { QStringLiteral("file_ordinal"), number(c.file_ordinal) },
        { QStringLiteral("next_committed_segment"), number(c.next_committed_segment) },
        { QStringLiteral("logical_size"), QString::number(c.logical_size) },
        { QStringLiteral("server_availability_cursor"),
            QString::number(c.server_availability_cursor) },
        { QStringLiteral("commitment_chain"), c.commitment_chain },
        { QStringLiteral("recipient_prefix_sha512"), c.recipient_prefix_sha512 },
        { QStringLiteral("api_origin"), c.api_origin.toString() },
        { QStringLiteral("edge_origin"), c.edge_origin.toString() } };
}

std::optional<native::CloudCheckpoint> checkpoint_from_json(const QJsonObject &json)
{
    // Taken from the writer's own output for a default checkpoint, so the two lists cannot drift
    // apart.
    static const QStringList keys = checkpoint_json({}).keys();
    for (const QString &key : keys) {
        if (!json.contains(key))
            return std::nullopt;
    }
    // Every known key is present by now, so a different size means there are unknown ones.
    if (json.size() != keys.size())
        return std::nullopt;
    // The readers below only ever clear this flag, so all fields can be read in a row and checked
    // once at the end.
    bool ok = true;
    const auto text = [&](const char *key) {
        const QJsonValue value = json.value(QLatin1String(key));
        ok = ok && value.isString();
        return value.toString();
    };
    const auto unsigned_number = [&](const char *key) {
        bool parsed = false;
        const QString value = text(key);
        const quint64 number = value.toULongLong(&parsed);
        // Printing the number again must give the same text, so "007" and "+7" are refused
        // although both parse as 7.
        ok = ok && parsed && QString::number(number) == value;
        return number;
    };
    const auto signed_number = [&](const char *key) {
        bool parsed = false;
        const QString value = text(key);
        const qint64 number = value.toLongLong(&parsed);
        ok = ok && parsed && QString::number(number) == value;
        return number;
    };
    native::CloudCheckpoint c;
    const QJsonValue version = json.value(QStringLiteral("checkpoint_version"));
    const QJsonValue direction = json.value(QStringLiteral("direction"));
    // toInt(-1) yields -1 for a fraction such as 0.5, so only exactly 0 or 1 gets through to the
    // enum cast below.
    if (!version.isDouble() || !direction.isDouble()
        || (direction.toInt(-1) != 0 && direction.toInt(-1) != 1))
        return std::nullopt;
    c.checkpoint_version = version.toInt();
    c.direction = static_cast<native::CloudCheckpointDirection>(direction.toInt());
    c.transfer_id = text("transfer_id");
    c.file_id = text("file_id");
    c.owner_identity = text("owner_identity");
    c.source_identity = text("source_identity");
    c.partial_path = text("partial_path");
    c.output_path = text("output_path");
    c.secret_ref = text("secret_ref");
    c.recipient_destination_identity = text("recipient_destination_identity");
    c.generation = unsigned_number("generation");
    c.attempt = unsigned_number("attempt");
    c.frames_per_segment = unsigned_number("frames_per_segment");
    c.file_ordinal = unsigned_number("file_ordinal");
    c.next_committed_segment = unsigned_number("next_committed_segment");
    c.logical_size = signed_number("logical_size");
    c.server_availability_cursor = signed_number("server_availability_cursor");
    c.commitment_chain = text("commitment_chain");
    c.recipient_prefix_sha512 = text("recipient_prefix_sha512");
    c.api_origin = QUrl(text("api_origin"));
    c.edge_origin = QUrl(text("edge_origin"));
    if (!ok || !native::cloud_checkpoint_is_valid(c, nullptr))
        return std::nullopt;
    return c;
}

// Wires the coordinator to the adapter: each control request goes through the adapter, and a
// rotated cookie replaces the shared string.
Control::Control(native::NativeSecureStore &store, const QUrl &api_origin, bool allow_local_http)
{
    // The callback holds its own share of the string instead of pointing at this object, so the
    // string lives as long as the callback does.
    std::shared_ptr<QString> cookie = cookie_;
    adapter_ = std::make_unique<native::QtCloudControlAdapter>(
        manager_, api_origin, [cookie](const QString &rotated) { *cookie = rotated; },
        allow_local_http);
    // The coordinator only borrows the adapter through this raw pointer, so the adapter must stay
    // alive while requests can still be made.
    native::QtCloudControlAdapter *reach = adapter_.get();
    coordinator_ = std::make_unique<native::CloudTransferCoordinator>(
        store, [reach](const native::CloudControlRequest &request) { return (*reach)(request); },
        api_origin, allow_local_http);
}

// Returns null when the store does not answer, after printing the failure event itself, so callers
// need not report it again. Success is judged by the error text, not by the value read.
std::unique_ptr<desktop::SecureStore> open_secure_store()
{
    auto store = desktop::make_platform_secure_store(QString::fromLatin1(kSecretService), 10000);
    QString error;
    // A read of an item that never exists tells a running store from none.
    static_cast<void>(store->read_text(QStringLiteral("cloud-peer-probe"), &error));
    if (!error.isEmpty()) {
        print(failed(QStringLiteral("unknown"), error));
        return nullptr;
    }
    return store;
}

CheckpointSaver::CheckpointSaver(native::NativeSecureStore &store,
    native::CloudCheckpointSecret secret, QString path,
    std::optional<native::CloudCheckpoint> published)
    : store_(store)
    , secret_(std::move(secret))
    , path_(std::move(path))
    , published_(std::move(published))
{
}

// Saves one checkpoint and remembers it as the base for the next save. The lock is held through
// the store call and the file write, so concurrent saves run one after another and each sees its
// predecessor.
bool CheckpointSaver::save(const native::CloudCheckpoint &checkpoint)
{
    {
        std::lock_guard guard(mutex_);
        // Works on a copy, because version and binding belong to this checkpoint while the stored
        // secret serves later saves too.
        native::CloudCheckpointSecret bound = secret_;
        bound.version = checkpoint.checkpoint_version;
        bound.public_checkpoint_binding = native::cloud_checkpoint_binding(checkpoint);
        QString error;
        const QString path = path_;
        const bool saved = store_.save(
            checkpoint, bound,
            [path](const native::CloudCheckpoint &made, QString *failure) {
                if (write_durably(
                        path, QJsonDocument(checkpoint_json(made)).toJson(QJsonDocument::Compact)))
                    return true;
                if (failure)
                    *failure = QStringLiteral(
                        "The checkpoint could not be written to the state folder.");
                return false;
            },
            &error, published_ ? &*published_ : nullptr);
        // On failure the last published checkpoint and the count stay as they were, so a retry
        // starts from the same base.
        if (!saved) {
            error_ = error;
            return false;
        }
        published_ = checkpoint;
        ++saves_;
    }
    // Printing and the crash point come after the lock is released. The event goes out before the
    // possible kill, so a test that sees this line knows the save had succeeded.
    QJsonObject line = event("checkpoint");
    // Goes through text to get the signed type JSON takes. A count above 9223372036854775807 would
    // fail to convert and show as 0.
    line.insert(QStringLiteral("segments"),
        QString::number(checkpoint.next_committed_segment).toLongLong());
    print(line);
    crash_point("cloud_peer.checkpoint.saved");
    return true;
}

// Returns a copy made under the lock, so the caller can use it while another save runs.
std::optional<native::CloudCheckpoint> CheckpointSaver::published() const
{
    std::lock_guard guard(mutex_);
    return published_;
}

int CheckpointSaver::saves() const
{
    std::lock_guard guard(mutex_);
    return saves_;
}

// A later successful save does not clear this text, so it is meaningful only right after save has
// returned false.
QString CheckpointSaver::last_error() const
{
    std::lock_guard guard(mutex_);
    return error_;
}

} // namespace vorlen::tools::cloud_peer
