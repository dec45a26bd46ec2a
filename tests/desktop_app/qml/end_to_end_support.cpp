/*
 * Drives the real desktop controller against a devservice host and a relay agent for QML tests,
 * and gives those tests their own view of the outcome. WindowController builds a resolver and a
 * secure store, then the controller that uses both. The devservice helpers post and get over HTTP
 * but read the request log straight from the service, and HeldReply compares counts from that log
 * to learn whether its request has come. The file, dialog and screenshot helpers report failure
 * through an empty or false return.
 */
#include "end_to_end_support.h"

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/qml/desktop_save_file_dialog.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/relay_agent_process.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QLineEdit>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRandomGenerator>

#include <algorithm>

namespace end_to_end_support {

// Defined here because the header only forward declares the types behind the unique_ptr members,
// and destroying those members needs the complete types.
WindowController::WindowController() = default;

WindowController::~WindowController()
{
    reset();
}

bool WindowController::start(vorlen::devservice::DevServiceHost &host,
    vorlen::desktop::SqliteDesktopStateStore *store,
    vorlen::desktop::testing::RelayAgentProcess &agent, QString *error)
{
    // Replacing resolver_ while an earlier controller still had its raw pointer would leave that
    // pointer dangling, so a repeated start() clears everything first.
    reset();
    vorlen::desktop::DesktopConfig config;
    config.bootstrap_app_base_url = host.base_url();
    config.bootstrap_api_base_url = host.base_url();
    config.allow_local_http = true;
    resolver_ = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(config, store);
    secure_store_ = vorlen::desktop::make_platform_secure_store(
        vorlen::desktop::desktop_secure_store_service_name(agent.profile()), 5000);
    // Only this failure writes to error, which must not be null. resolver_ stays set, but
    // controller() is null until a later start() succeeds.
    if (!secure_store_) {
        *error = QStringLiteral("no secure store");
        return false;
    }
    vorlen::desktop::DesktopAgentStartupResult startup;
    startup.endpoint = agent.fixture().endpoint();
    startup.start_pending = true;
    controller_ = std::make_unique<DesktopAppController>(
        resolver_.get(), secure_store_.get(), host.base_url(), false, store, nullptr, startup);
    // controller_ owns the object. Without this mark the QML engine may claim a parentless object
    // handed to script and garbage-collect it, and reset() would then delete it again.
    QQmlEngine::setObjectOwnership(controller_.get(), QQmlEngine::CppOwnership);
    return true;
}

void WindowController::reset()
{
    controller_.reset();
    secure_store_.reset();
    resolver_.reset();
}

int dev_post(vorlen::devservice::DevServiceHost *host, const QString &path, const QVariantMap &body)
{
    if (!host)
        return 0;
    QUrl url = host->base_url();
    url.setPath(path);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    vorlen::native::SerializedHttpClient http;
    return http
        .post(request,
            QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact), 10000,
            -1)
        .http_status;
}

// A 200 reply whose body is not a JSON object also gives an empty map, so callers can't tell it
// from a failed request.
QVariantMap dev_get(vorlen::devservice::DevServiceHost *host, const QString &path)
{
    if (!host)
        return {};
    QUrl url = host->base_url();
    url.setPath(path);
    vorlen::native::SerializedHttpClient http;
    const auto reply = http.get(QNetworkRequest(url), 10000, -1);
    if (reply.http_status != 200)
        return {};
    return QJsonDocument::fromJson(reply.body).object().toVariantMap();
}

qsizetype requests_to(vorlen::devservice::DevServiceHost *host, const QString &path)
{
    if (!host)
        return 0;
    const QList<vorlen::devservice::DevRequest> log = host->service().requests();
    return std::count_if(log.cbegin(), log.cend(),
        [&path](const vorlen::devservice::DevRequest &request) { return request.path == path; });
}

bool HeldReply::hold(vorlen::devservice::DevServiceHost *host, const QString &path)
{
    if (!host || path.isEmpty())
        return false;
    path_ = path;
    // Earlier requests to the route must not pass for the held one: with 2 already logged,
    // release() waits until the count is above 2.
    seen_ = requests_to(host, path);
    vorlen::devservice::DevFault fault;
    fault.hold_reply = true;
    host->service().queue_fault(path, fault);
    return true;
}

// With no hold pending path_ is empty, so nothing is waited for: the held replies are let go at
// once and the answer is true.
bool HeldReply::release(vorlen::devservice::DevServiceHost *host, int timeout_ms)
{
    if (!host)
        return false;
    // A release before the held request arrives lets go of nothing and leaves it held.
    const bool arrived = path_.isEmpty()
        || vf::test_support::wait_until([&] { return requests_to(host, path_) > seen_; }, timeout_ms);
    if (!arrived) {
        drop(host);
        return false;
    }
    path_.clear();
    host->service().release_held();
    return true;
}

// A step that failed before its held request came would otherwise leave the hold armed, and
// the next step's first such request would wait for a release that never comes.
void HeldReply::drop(vorlen::devservice::DevServiceHost *host)
{
    if (!host)
        return;
    if (!path_.isEmpty())
        host->service().clear_faults(path_);
    path_.clear();
    host->service().release_held();
}

// An answer that is not valid has its reason in local_error, which goes under the same
// error_message key, so a test reads one field in both cases.
QVariantMap rpc_answer(const vorlen::desktop::ipc::RpcResponse &response)
{
    return { { QStringLiteral("valid"), response.valid }, { QStringLiteral("ok"), response.ok },
        { QStringLiteral("result"), response.result.toVariantMap() },
        { QStringLiteral("error_code"), response.error_code },
        { QStringLiteral("error_message"),
            response.valid ? response.error_message : response.local_error } };
}

QVariantMap rpc_failure(const QString &message)
{
    return { { QStringLiteral("valid"), false }, { QStringLiteral("error_message"), message } };
}

// The block is refilled whole even when less of it is written: 1.5 MiB takes one write of 1048576
// bytes and one of 524288. With the same seed a shorter file is thus the beginning of a longer
// one. Size 0 leaves an empty file and returns true.
bool write_random_file(const QString &path, qint64 size, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator random(seed);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        const qint64 n = std::min<qint64>(block.size(), size - written);
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

QString sha256_of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

bool accept_save_dialog(QObject *dialog, const QString &path)
{
    auto *save = qobject_cast<DesktopSaveFileDialog *>(dialog);
    QFileDialog *open = save ? save->openDialog() : nullptr;
    if (!open)
        return false;
    // As the user types it: selectFile() leaves the name field alone while it has the focus.
    const QFileInfo chosen(path);
    open->setDirectory(chosen.absolutePath());
    auto *name = open->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!name)
        return false;
    name->setText(chosen.fileName());
    // Reading the choice back catches a dialog that resolved the typed name to another file,
    // before anything is accepted under it.
    if (open->selectedFiles() != QStringList { chosen.absoluteFilePath() }) {
        qWarning() << "the save dialog holds" << open->selectedFiles();
        return false;
    }
    // accept() is protected in QFileDialog but public in QDialog; being virtual, the call still
    // runs the file dialog's own version.
    static_cast<QDialog *>(open)->accept();
    return true;
}

QVariantMap save_screenshot(QObject *window, const QString &folder, const QString &name)
{
    auto *quick = qobject_cast<QQuickWindow *>(window);
    if (!quick)
        return {};
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    // One opaque 32-bit value per pixel lets the loop below read rows as QRgb and compare them by
    // colour alone.
    const QImage image = quick->grabWindow().convertToFormat(QImage::Format_RGB32);
    // Lossless either way; zlib's fastest level, where its default took a tenth of the CPU of a
    // program of screens.
    if (image.isNull() || !image.save(path, "PNG", 80))
        return {};
    // Brightness is the mean of qGray, from 0 for black to 255 for white: a half black, half white
    // picture gives 127.5 and varied true.
    double total = 0;
    const QRgb first = image.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            total += qGray(line[x]);
            varied = varied || line[x] != first;
        }
    }
    return { { QStringLiteral("path"), path },
        { QStringLiteral("brightness"), total / (double(image.width()) * image.height()) },
        { QStringLiteral("varied"), varied } };
}

} // namespace end_to_end_support
