#include "teams_end_to_end_setup.h"

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/relay_agent_process.h"

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

namespace {

const QString kOwnerUser = QStringLiteral("ada");
const QString kMemberUser = QStringLiteral("ben");
const QString kPassword = QStringLiteral("correct horse battery");

} // namespace

TeamsEndToEndSetup::TeamsEndToEndSetup() = default;

TeamsEndToEndSetup::~TeamsEndToEndSetup()
{
    stop();
}

QObject *TeamsEndToEndSetup::start()
{
    stop();
    ++runs_;
    host_ = std::make_unique<vorlen::devservice::DevServiceHost>();
    files_ = std::make_unique<QTemporaryDir>();
    if (!host_->started() || !files_->isValid()) {
        qWarning("devservice or the files folder did not start");
        return nullptr;
    }
    for (const QString &user : { kOwnerUser, kMemberUser }) {
        vorlen::devservice::DevAccount account;
        account.username = user;
        account.email = user + QStringLiteral("@example.test");
        account.password = kPassword;
        host_->service().add_account(account);
    }
    const QJsonObject config = RelayAgentProcess::service_config(host_->service());
    owner_agent_ = std::make_unique<RelayAgentProcess>(
        QStringLiteral("teams-e2e-owner-%1").arg(runs_), config);
    member_agent_ = std::make_unique<RelayAgentProcess>(
        QStringLiteral("teams-e2e-member-%1").arg(runs_), config);
    QString error;
    if (!owner_agent_->start(&error) || !member_agent_->start(&error)
        || !owner_agent_->sign_in(host_->service(), kOwnerUser, kPassword, &error)
        || !member_agent_->sign_in(host_->service(), kMemberUser, kPassword, &error)) {
        qWarning("agents: %s", qPrintable(error));
        return nullptr;
    }
    store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
        files_->filePath(QStringLiteral("window-state.sqlite")));
    if (!store_->open(&error)) {
        qWarning("state store: %s", qPrintable(error));
        return nullptr;
    }
    if (!startController(&error)) {
        qWarning("controller: %s", qPrintable(error));
        return nullptr;
    }
    return controller_.get();
}

bool TeamsEndToEndSetup::startController(QString *error)
{
    vorlen::desktop::DesktopConfig desktop_config;
    desktop_config.bootstrap_app_base_url = host_->base_url();
    desktop_config.bootstrap_api_base_url = host_->base_url();
    desktop_config.allow_local_http = true;
    resolver_ = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(desktop_config, store_.get());
    secure_store_ = vorlen::desktop::make_platform_secure_store(
        vorlen::desktop::desktop_secure_store_service_name(owner_agent_->profile()), 5000);
    if (!secure_store_) {
        *error = QStringLiteral("no secure store");
        return false;
    }
    vorlen::desktop::DesktopAgentStartupResult startup;
    startup.endpoint = owner_agent_->fixture().endpoint();
    startup.start_pending = true;
    controller_ = std::make_unique<DesktopAppController>(resolver_.get(), secure_store_.get(),
        host_->base_url(), false, store_.get(), nullptr, startup);
    QQmlEngine::setObjectOwnership(controller_.get(), QQmlEngine::CppOwnership);
    return true;
}

QObject *TeamsEndToEndSetup::restartWindowAgent()
{
    if (!owner_agent_)
        return nullptr;
    controller_.reset();
    secure_store_.reset();
    resolver_.reset();
    QString error;
    if (!owner_agent_->stop(&error) || !owner_agent_->start(&error) || !startController(&error)) {
        qWarning("restart: %s", qPrintable(error));
        return nullptr;
    }
    return controller_.get();
}

void TeamsEndToEndSetup::stop()
{
    controller_.reset();
    secure_store_.reset();
    resolver_.reset();
    store_.reset();
    for (auto *agent : { &owner_agent_, &member_agent_ }) {
        if (*agent && (*agent)->running()) {
            QString error;
            if (!(*agent)->stop(&error))
                qWarning("agent stop: %s", qPrintable(error));
        }
        agent->reset();
    }
    host_.reset();
    files_.reset();
}

QString TeamsEndToEndSetup::ownerEmail() const
{
    return kOwnerUser + QStringLiteral("@example.test");
}

QString TeamsEndToEndSetup::memberEmail() const
{
    return kMemberUser + QStringLiteral("@example.test");
}

QString TeamsEndToEndSetup::memberUsername() const
{
    return kMemberUser;
}

QString TeamsEndToEndSetup::vaultPassword() const
{
    return kPassword;
}

QVariantMap TeamsEndToEndSetup::request(const QString &agent, const QString &method,
                                        const QVariantMap &params)
{
    RelayAgentProcess *target = agent == QLatin1String("owner") ? owner_agent_.get()
        : agent == QLatin1String("member")                      ? member_agent_.get()
                                                                : nullptr;
    if (!target)
        return { { QStringLiteral("valid"), false },
            { QStringLiteral("error_message"), QStringLiteral("no agent named %1").arg(agent) } };
    const ipc::RpcResponse response
        = target->request(method, QJsonObject::fromVariantMap(params), 60000);
    return { { QStringLiteral("valid"), response.valid }, { QStringLiteral("ok"), response.ok },
        { QStringLiteral("result"), response.result.toVariantMap() },
        { QStringLiteral("error_code"), response.error_code },
        { QStringLiteral("error_message"),
            response.valid ? response.error_message : response.local_error } };
}

int TeamsEndToEndSetup::devPost(const QString &path, const QVariantMap &body)
{
    if (!host_)
        return 0;
    QUrl url = host_->base_url();
    url.setPath(path);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    vorlen::native::SerializedHttpClient http;
    return http
        .post(request, QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact),
            10000, -1)
        .http_status;
}

QVariantMap TeamsEndToEndSetup::devGet(const QString &path)
{
    if (!host_)
        return {};
    QUrl url = host_->base_url();
    url.setPath(path);
    vorlen::native::SerializedHttpClient http;
    const auto reply = http.get(QNetworkRequest(url), 10000, -1);
    if (reply.http_status != 200)
        return {};
    return QJsonDocument::fromJson(reply.body).object().toVariantMap();
}

QVariantMap TeamsEndToEndSetup::saveScreenshot(QObject *window, const QString &name)
{
    auto *quick = qobject_cast<QQuickWindow *>(window);
    if (!quick)
        return {};
    const QString folder = QStringLiteral(VF_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    const QImage image = quick->grabWindow().convertToFormat(QImage::Format_RGB32);
    if (image.isNull() || !image.save(path))
        return {};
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
