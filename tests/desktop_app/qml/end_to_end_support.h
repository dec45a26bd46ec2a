#pragma once

// What the window's end-to-end set-ups share: the real controller on an agent of the test, the
// devservice's /__dev/ surface, the test's own IPC answers as QML reads them, files of random
// bytes and their digests, the save dialog accepted as a user would, and the window's
// screenshots with the figures the tests check.

#include "desktop_ipc/desktop_ipc_types.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class DesktopAppController;

namespace vorlen::desktop {
class DesktopEndpointResolver;
class SecureStore;
class SqliteDesktopStateStore;
namespace testing {
class RelayAgentProcess;
} // namespace testing
} // namespace vorlen::desktop

namespace vorlen::devservice {
class DevServiceHost;
} // namespace vorlen::devservice

namespace end_to_end_support {

// The window's side of one agent: the endpoint resolver on the window's state database, the
// agent profile's secure store and the real controller connected to the agent.
class WindowController
{
public:
    WindowController();
    ~WindowController();
    WindowController(const WindowController &) = delete;
    WindowController &operator=(const WindowController &) = delete;

    [[nodiscard]] bool start(vorlen::devservice::DevServiceHost &host,
        vorlen::desktop::SqliteDesktopStateStore *store,
        vorlen::desktop::testing::RelayAgentProcess &agent, QString *error);
    // The controller goes first, then what it uses.
    void reset();
    [[nodiscard]] DesktopAppController *controller() const { return controller_.get(); }

private:
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver_;
    std::unique_ptr<vorlen::desktop::SecureStore> secure_store_;
    std::unique_ptr<DesktopAppController> controller_;
};

// A POST's status and a GET's JSON body (empty unless 200); 0 and empty without a service.
int dev_post(
    vorlen::devservice::DevServiceHost *host, const QString &path, const QVariantMap &body);
QVariantMap dev_get(vorlen::devservice::DevServiceHost *host, const QString &path);
// How many requests to exactly `path` the service has logged so far; 0 without a service.
qsizetype requests_to(vorlen::devservice::DevServiceHost *host, const QString &path);

// The next reply of one route held until release(); the request itself is carried out.
class HeldReply
{
public:
    bool hold(vorlen::devservice::DevServiceHost *host, const QString &path);
    // Waits for the held request to reach the service, then lets every held reply go; false
    // when none came, and then no later request is held either.
    bool release(vorlen::devservice::DevServiceHost *host, int timeout_ms);
    // Without waiting: a hold no request took yet is taken back, and every held reply goes.
    void drop(vorlen::devservice::DevServiceHost *host);

private:
    QString path_;
    qsizetype seen_ = 0;
};

// One IPC answer as the QML tests read it: valid, ok, result, error_code, error_message.
QVariantMap rpc_answer(const vorlen::desktop::ipc::RpcResponse &response);
QVariantMap rpc_failure(const QString &message);

// `size` random bytes from a fixed seed at `path`; false when it could not be written.
bool write_random_file(const QString &path, qint64 size, quint32 seed);
// Lower-case hex, empty when the file cannot be read.
QString sha256_of(const QString &path);

// Chooses `path` in the save dialog the window opened and accepts it, as the user would.
bool accept_save_dialog(QObject *dialog, const QString &path);

// Grabs the window into test-artifacts/screens/<name>: its path, its mean brightness and
// whether it holds more than one colour; empty when nothing could be saved.
QVariantMap save_screenshot(QObject *window, const QString &folder, const QString &name);

} // namespace end_to_end_support
