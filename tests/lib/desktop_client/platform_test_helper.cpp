// A separate process for the platform-layer tests:
//   platform_test_helper ipc-secret SERVICE   waits for a line on stdin, then loads or creates
//                                             the IPC secret and prints its text form.
#include "desktop_client/desktop_ipc_auth_secret.h"
#include "desktop_client/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int provision_ipc_secret(const char *service)
{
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

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "ipc-secret") == 0)
        return provision_ipc_secret(argv[2]);
    std::fprintf(stderr, "usage: platform_test_helper ipc-secret SERVICE\n");
    return 2;
}
