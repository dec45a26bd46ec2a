// A separate process for the platform-layer tests:
//   platform_test_helper ipc-secret SERVICE [APPLICATION]
//       waits for a line on stdin, then loads or creates the IPC secret and prints its text;
//       APPLICATION names the process the way the agent and the window name themselves.
//   platform_test_helper crash-status BASE PROCESS VERSION HANDLER
//       enables crash reports and prints the status as JSON.
//   platform_test_helper crash BASE PROCESS VERSION HANDLER
//       enables crash reports, then dies of a segmentation fault.
//   platform_test_helper write-lock ofd|posix FILE
//       takes a non-blocking whole-file write lock of that kind, prints "locked" and holds it
//       until its input closes, or prints "refused" and exits 1.
#include "desktop_client/crash/desktop_crash_dump.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secure_store.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int provision_ipc_secret(const char *service, const char *application)
{
    if (application)
        QCoreApplication::setApplicationName(QString::fromUtf8(application));
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 2;
    auto store = vorlen::desktop::make_platform_secure_store(QString::fromUtf8(service), 3500);
    QString error;
    const QByteArray secret =
        vorlen::desktop::load_or_create_desktop_ipc_auth_secret(store.get(), &error);
    if (secret.isEmpty()) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 1;
    }
    std::printf("%s\n", vorlen::desktop::ipc::encode_ipc_auth_secret(secret).toLatin1().constData());
    return 0;
}

int enable_crash_dumps(char *argv[], bool crash)
{
    const auto status = vorlen::desktop::enable_desktop_crash_dumps(
        QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]), QString::fromUtf8(argv[4]),
        QString::fromUtf8(argv[5]));
    // A second call with other arguments changes nothing.
    const auto again = vorlen::desktop::enable_desktop_crash_dumps(
        QStringLiteral("/elsewhere"), QStringLiteral("other"), QStringLiteral("0"), QString());
    const QJsonObject json{
        {QStringLiteral("enabled"), status.enabled},
        {QStringLiteral("database_path"), status.database_path},
        {QStringLiteral("handler_path"), status.handler_path},
        {QStringLiteral("error"), status.error},
        {QStringLiteral("second_call_same"),
         again.enabled == status.enabled && again.database_path == status.database_path
             && again.handler_path == status.handler_path && again.error == status.error},
    };
    std::printf("%s\n", QJsonDocument(json).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    if (crash) {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    }
    return 0;
}

int hold_write_lock(const char *kind, const char *path)
{
    const int descriptor = ::open(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return 2;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int command = std::strcmp(kind, "ofd") == 0 ? F_OFD_SETLK : F_SETLK;
    if (::fcntl(descriptor, command, &lock) != 0) {
        std::printf("refused\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::close(descriptor);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "ipc-secret") == 0)
        return provision_ipc_secret(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 6 && std::strcmp(argv[1], "crash-status") == 0)
        return enable_crash_dumps(argv, false);
    if (argc == 6 && std::strcmp(argv[1], "crash") == 0)
        return enable_crash_dumps(argv, true);
    if (argc == 4 && std::strcmp(argv[1], "write-lock") == 0)
        return hold_write_lock(argv[2], argv[3]);
    std::fprintf(stderr, "usage: see the comment at the top of platform_test_helper.cpp\n");
    return 2;
}
