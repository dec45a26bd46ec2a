#include "teams_end_to_end_setup.h"

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "end_to_end_support.h"
#include "support/relay_agent_process.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

using vorlen::desktop::testing::RelayAgentProcess;

namespace {

const QString kOwnerUser = QStringLiteral("ada");
const QString kMemberUser = QStringLiteral("ben");
const QString kTeamsPassword = QStringLiteral("correct horse battery");

} // namespace

TeamsEndToEndSetup::TeamsEndToEndSetup() = default;

TeamsEndToEndSetup::~TeamsEndToEndSetup()
{
    stop();
}

QObject *TeamsEndToEndSetup::start(bool offLoopback)
{
    stop();
    ++runs_;
    const QHostAddress address = offLoopback ? vorlen::devservice::DevServiceHost::non_loopback_ipv4()
                                             : QHostAddress(QHostAddress::LocalHost);
    if (address.isNull()) {
        qWarning("this machine has no non-loopback IPv4 address");
        return nullptr;
    }
    host_ = std::make_unique<vorlen::devservice::DevServiceHost>(QStringList { QStringLiteral("EU") }, address);
    files_ = std::make_unique<QTemporaryDir>();
    if (!host_->started() || !files_->isValid()) {
        qWarning("devservice or the files folder did not start");
        return nullptr;
    }
    for (const QString &user : { kOwnerUser, kMemberUser }) {
        vorlen::devservice::DevAccount account;
        account.username = user;
        account.email = user + QStringLiteral("@example.test");
        account.password = kTeamsPassword;
        host_->service().add_account(account);
    }
    const QJsonObject config = RelayAgentProcess::service_config(host_->service());
    owner_agent_ = std::make_unique<RelayAgentProcess>(
        QStringLiteral("teams-e2e-owner-%1").arg(runs_), config);
    member_agent_ = std::make_unique<RelayAgentProcess>(
        QStringLiteral("teams-e2e-member-%1").arg(runs_), config);
    QString error;
    if (!owner_agent_->start(&error) || !member_agent_->start(&error)
        || !owner_agent_->sign_in(host_->service(), kOwnerUser, kTeamsPassword, &error)
        || !member_agent_->sign_in(host_->service(), kMemberUser, kTeamsPassword, &error)) {
        qWarning("agents: %s", qPrintable(error));
        return nullptr;
    }
    store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
        files_->filePath(QStringLiteral("window-state.sqlite")));
    if (!store_->open(&error)) {
        qWarning("state store: %s", qPrintable(error));
        return nullptr;
    }
    window_ = std::make_unique<end_to_end_support::WindowController>();
    if (!window_->start(*host_, store_.get(), *owner_agent_, &error)) {
        qWarning("controller: %s", qPrintable(error));
        return nullptr;
    }
    return window_->controller();
}

QObject *TeamsEndToEndSetup::restartWindowAgent()
{
    if (!owner_agent_ || !window_)
        return nullptr;
    window_->reset();
    QString error;
    if (!owner_agent_->stop(&error) || !owner_agent_->start(&error)
        || !window_->start(*host_, store_.get(), *owner_agent_, &error)) {
        qWarning("restart: %s", qPrintable(error));
        return nullptr;
    }
    return window_->controller();
}

void TeamsEndToEndSetup::stop()
{
    window_.reset();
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

QString TeamsEndToEndSetup::nonLoopbackAddress() const
{
    const QHostAddress address = vorlen::devservice::DevServiceHost::non_loopback_ipv4();
    return address.isNull() ? QString() : address.toString();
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
    return kTeamsPassword;
}

QVariantMap TeamsEndToEndSetup::request(const QString &agent, const QString &method,
                                        const QVariantMap &params)
{
    RelayAgentProcess *target = agent == QLatin1String("owner") ? owner_agent_.get()
        : agent == QLatin1String("member")                      ? member_agent_.get()
                                                                : nullptr;
    if (!target)
        return end_to_end_support::rpc_failure(QStringLiteral("no agent named %1").arg(agent));
    return end_to_end_support::rpc_answer(
        target->request(method, QJsonObject::fromVariantMap(params), 60000));
}

int TeamsEndToEndSetup::devPost(const QString &path, const QVariantMap &body)
{
    return end_to_end_support::dev_post(host_.get(), path, body);
}

QString TeamsEndToEndSetup::writeFile(const QString &name, qint64 size, quint32 seed)
{
    if (!files_)
        return {};
    const QString path = files_->filePath(name);
    // A second file of the same name needs a folder of its own.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return {};
    return end_to_end_support::write_random_file(path, size, seed) ? path : QString();
}

QString TeamsEndToEndSetup::makeLink(const QString &name, const QString &target)
{
    if (!files_)
        return {};
    const QString path = files_->filePath(name);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !QFile::link(target, path))
        return {};
    return path;
}

QString TeamsEndToEndSetup::sha256(const QString &path) const
{
    return end_to_end_support::sha256_of(path);
}

qsizetype TeamsEndToEndSetup::requests_to(const QString &path) const
{
    const QList<vorlen::devservice::DevRequest> log = host_->service().requests();
    return std::count_if(log.cbegin(), log.cend(),
        [&path](const vorlen::devservice::DevRequest &request) { return request.path == path; });
}

bool TeamsEndToEndSetup::holdNextVaultReply(const QString &route)
{
    if (!host_)
        return false;
    QStringList ids;
    for (const QJsonValue &vault : host_->service().vault_state().value(u"vaults").toArray())
        if (vault[u"owner"].toString() == kOwnerUser)
            ids.append(vault[u"id"].toString());
    if (ids.size() != 1) {
        qWarning("%lld vaults of the owner where one was expected", static_cast<long long>(ids.size()));
        return false;
    }
    held_path_ = QStringLiteral("/api/v1/vaults/%1/%2").arg(ids.first(), route);
    held_seen_ = requests_to(held_path_);
    vorlen::devservice::DevFault hold;
    hold.hold_reply = true;
    host_->service().queue_fault(held_path_, hold);
    return true;
}

bool TeamsEndToEndSetup::releaseHeld()
{
    if (!host_)
        return false;
    // A release before the held request arrives lets go of nothing and leaves it held.
    const bool arrived = held_path_.isEmpty()
        || vf::test_support::wait_until([this] { return requests_to(held_path_) > held_seen_; }, 30000);
    if (!arrived)
        qWarning("no request to the held route arrived");
    held_path_.clear();
    host_->service().release_held();
    return arrived;
}

QVariantMap TeamsEndToEndSetup::devGet(const QString &path)
{
    return end_to_end_support::dev_get(host_.get(), path);
}

QVariantMap TeamsEndToEndSetup::saveScreenshot(QObject *window, const QString &name)
{
    return end_to_end_support::save_screenshot(window, QStringLiteral(VF_SCREENSHOT_DIR), name);
}
