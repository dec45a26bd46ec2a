/*
 * Builds and tears down the fixture a QML test drives: a local service with one account, an agent
 * signed in to it, a state store and a window controller on top. start() makes these in that order
 * after calling stop(), which releases users before what they use. The service's clock and the
 * authenticator codes share one offset counter, so a code and the time it is judged by stay in
 * step. Holding a reply works as a pair: holdNextVaultReply() notes how many requests were logged,
 * and releaseHeld() waits for one more before it lets go.
 */
#include "vault_end_to_end_setup.h"

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "end_to_end_support.h"
#include "support/relay_agent_process.h"
#include "support/wait_until.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

namespace vault_end_to_end_setup {

const QString kUser = QStringLiteral("noor");
const QString kPassword = QStringLiteral("correct horse battery");
const QByteArray kTotpSecret = QByteArrayLiteral("vault-e2e-totp-key!!");

// A response without an "auth" object yields an empty string, which equals none of the states
// signIn() compares with, so it reads as a wrong state.
QString auth_state(const ipc::RpcResponse &response)
{
    return response.result.value(u"auth")[u"state"].toString();
}

} // namespace vault_end_to_end_setup

using namespace vault_end_to_end_setup;

VaultEndToEndSetup::VaultEndToEndSetup() = default;

VaultEndToEndSetup::~VaultEndToEndSetup()
{
    stop();
}

// Forms the same sum as the clock closure in start(). The two must stay alike, or a code computed
// here would belong to another time step than the service's. Without a counter it is plain wall
// time.
std::int64_t VaultEndToEndSetup::serviceNow() const
{
    return QDateTime::currentSecsSinceEpoch() + (clock_offset_ ? clock_offset_->load() : 0);
}

QObject *VaultEndToEndSetup::start()
{
    stop();
    ++runs_;
    host_ = std::make_unique<vorlen::devservice::DevServiceHost>();
    files_ = std::make_unique<QTemporaryDir>();
    if (!host_->started() || !files_->isValid()) {
        qWarning("devservice or the files folder did not start");
        return nullptr;
    }
    // The service's time runs with the wall clock, moved on only by authenticatorCode().
    clock_offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
    // The closure holds its own share of the counter, so the counter outlives clock_offset_ for as
    // long as the service keeps this clock.
    host_->service().set_clock(
        [offset = clock_offset_] { return QDateTime::currentSecsSinceEpoch() + offset->load(); });
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    account.totp_secret = kTotpSecret;
    host_->service().add_account(account);

    // The run number is part of the profile name: the first start uses vault-e2e-1, the next
    // vault-e2e-2. This holds because stop() leaves runs_ alone.
    agent_ = std::make_unique<RelayAgentProcess>(QStringLiteral("vault-e2e-%1").arg(runs_),
        RelayAgentProcess::service_config(host_->service()));
    QString error;
    if (!agent_->start(&error) || !signIn(&error)) {
        qWarning("agent: %s", qPrintable(error));
        return nullptr;
    }
    store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
        files_->filePath(QStringLiteral("window-state.sqlite")));
    if (!store_->open(&error)) {
        qWarning("state store: %s", qPrintable(error));
        return nullptr;
    }
    window_ = std::make_unique<end_to_end_support::WindowController>();
    if (!window_->start(*host_, store_.get(), *agent_, &error)) {
        qWarning("controller: %s", qPrintable(error));
        return nullptr;
    }
    return window_->controller();
}

// The password first, then the second factor the account asks for.
bool VaultEndToEndSetup::signIn(QString *error)
{
    auto &service = host_->service();
    // Has to come before auth.startSignIn, since it concerns the next challenge. front() needs the
    // service to have at least one region.
    service.verify_next_desktop_challenge(service.regions().front());
    const ipc::RpcResponse started = agent_->request(QStringLiteral("auth.startSignIn"),
        { { QStringLiteral("identifier"), kUser }, { QStringLiteral("password"), kPassword },
            { QStringLiteral("remember_me"), true } });
    const auto asks_code = [](const QJsonObject &snapshot) {
        return snapshot.value(u"auth")[u"state"].toString() == u"mfa_required";
    };
    // The answer itself may already say mfa_required; if not, a later snapshot has 30 s to say so.
    // An answer that is invalid or not ok fails at once, without that wait.
    if (!started.valid || !started.ok
        || (auth_state(started) != u"mfa_required"
            && !agent_->wait_for_snapshot(asks_code, 30000))) {
        *error = QStringLiteral("the sign-in ended in \"%1\" (%2)")
                     .arg(auth_state(started), started.result.value(u"auth")[u"error"].toString());
        return false;
    }
    const ipc::RpcResponse coded = agent_->request(
        QStringLiteral("auth.submitTotp"), { { QStringLiteral("code"), authenticatorCode() } });
    if (!coded.valid || !coded.ok || auth_state(coded) != u"signed_in") {
        *error = QStringLiteral("the second factor ended in \"%1\" (%2)")
                     .arg(auth_state(coded), coded.result.value(u"auth")[u"error"].toString());
        return false;
    }
    return true;
}

// Also runs at the head of start() and from the destructor, so it must cope with pieces that were
// never made. The window goes first because it was started on the store, the agent and the host;
// files_ goes after the store, whose database lies in that folder.
void VaultEndToEndSetup::stop()
{
    window_.reset();
    store_.reset();
    if (agent_ && agent_->running()) {
        QString error;
        if (!agent_->stop(&error))
            qWarning("agent stop: %s", qPrintable(error));
    }
    agent_.reset();
    host_.reset();
    files_.reset();
    clock_offset_.reset();
    held_path_.clear();
}

// The offset moves before the code is computed, so the code belongs to the service's new present.
// At service time 1000, in 30-second step 33, the code is made for 1060, in step 35. Empty when
// the fixture is not running.
QString VaultEndToEndSetup::authenticatorCode()
{
    if (!clock_offset_)
        return {};
    // Two steps of 30 seconds: past any code the service has accepted before.
    clock_offset_->fetch_add(60);
    return vorlen::devservice::DevService::totp_code(kTotpSecret, serviceNow());
}

QVariantMap VaultEndToEndSetup::request(const QString &method, const QVariantMap &params)
{
    if (!agent_)
        return end_to_end_support::rpc_failure(QStringLiteral("no agent"));
    return end_to_end_support::rpc_answer(
        agent_->request(method, QJsonObject::fromVariantMap(params), 60000));
}

// Without a host the list is empty and counts as zero vaults. The empty object returned then makes
// the callers' lookups come out as empty strings and empty lists.
QJsonObject VaultEndToEndSetup::singleVault() const
{
    const QJsonArray vaults
        = host_ ? host_->service().vault_state().value(u"vaults").toArray() : QJsonArray();
    if (vaults.size() != 1) {
        qWarning("%lld vaults where one was expected", static_cast<long long>(vaults.size()));
        return {};
    }
    return vaults.first().toObject();
}

QString VaultEndToEndSetup::vaultRootObjectId() const
{
    return singleVault().value(u"root_object_id").toString();
}

int VaultEndToEndSetup::vaultFileCount() const
{
    int files = 0;
    for (const QJsonValue &object : singleVault().value(u"objects").toArray()) {
        if (object[u"type"].toString() == u"file" && !object[u"revisions"].toArray().isEmpty())
            ++files;
    }
    return files;
}

bool VaultEndToEndSetup::holdNextVaultReply(const QString &route)
{
    const QString id = singleVault().value(u"id").toString();
    if (id.isEmpty())
        return false;
    held_path_ = QStringLiteral("/api/v1/vaults/%1/%2").arg(id, route);
    // The count is taken before the fault is queued. With 3 requests to the path logged by now,
    // releaseHeld() waits until the log shows a fourth.
    held_seen_ = requests_to(held_path_);
    vorlen::devservice::DevFault hold;
    hold.hold_reply = true;
    host_->service().queue_fault(held_path_, hold);
    return true;
}

qsizetype VaultEndToEndSetup::requests_to(const QString &path) const
{
    const QList<vorlen::devservice::DevRequest> log = host_->service().requests();
    return std::count_if(log.cbegin(), log.cend(),
        [&path](const vorlen::devservice::DevRequest &request) { return request.path == path; });
}

// With no path noted it skips the wait and returns true. After a timeout the release is still sent
// and the path cleared, so a second call does not wait for the same request again.
bool VaultEndToEndSetup::releaseHeld()
{
    if (!host_)
        return false;
    // A release before the request has arrived would let go of nothing and leave it held, so
    // the held request must have reached the service first; the service answers it before it
    // takes the queued release.
    bool arrived = true;
    if (!held_path_.isEmpty())
        arrived = vf::test_support::wait_until(
            [this] { return requests_to(held_path_) > held_seen_; }, 30000);
    if (!arrived)
        qWarning("no request to the held route arrived");
    held_path_.clear();
    host_->service().release_held();
    return arrived;
}

QString VaultEndToEndSetup::writeFile(const QString &name, qint64 size, quint32 seed)
{
    if (!files_)
        return {};
    const QString path = files_->filePath(name);
    return end_to_end_support::write_random_file(path, size, seed) ? path : QString();
}

QString VaultEndToEndSetup::writePng(const QString &name)
{
    if (!files_)
        return {};
    QImage image(24, 24, QImage::Format_ARGB32);
    image.fill(QColor(QStringLiteral("#2f6fdf")));
    for (int i = 0; i < image.width(); ++i)
        image.setPixelColor(i, i, QColor(QStringLiteral("#f4b400")));
    const QString path = files_->filePath(name);
    return image.save(path, "PNG") ? path : QString();
}

QString VaultEndToEndSetup::sha256(const QString &path) const
{
    return end_to_end_support::sha256_of(path);
}

QString VaultEndToEndSetup::homePath() const
{
    return QDir::homePath();
}

QString VaultEndToEndSetup::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

QStringList VaultEndToEndSetup::recoveryWords() const
{
    QFile file(QStringLiteral(":/qml/assets/vault_recovery_words.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Fits a line that holds just one quoted lower-case word, such as "apple", with or without a
    // comma after it; the script's other lines fall through. The multiline option lets ^ and $
    // match at line ends inside the text.
    static const QRegularExpression word(
        QStringLiteral("^\\s*\"([a-z-]+)\",?\\s*$"), QRegularExpression::MultilineOption);
    QStringList words;
    for (const QRegularExpressionMatch &match : word.globalMatch(QString::fromUtf8(file.readAll())))
        words.append(match.captured(1));
    return words;
}

bool VaultEndToEndSetup::acceptSaveDialog(QObject *dialog, const QString &path)
{
    return end_to_end_support::accept_save_dialog(dialog, path);
}

QVariantMap VaultEndToEndSetup::saveScreenshot(QObject *window, const QString &name)
{
    return end_to_end_support::save_screenshot(window, QStringLiteral(VF_SCREENSHOT_DIR), name);
}
