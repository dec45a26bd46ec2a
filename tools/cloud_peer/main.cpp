#include "cloud_peer_receive.h"
#include "cloud_peer_send.h"
#include "cloud_peer_shared.h"

#include "core/relay_allocator_tuning.h"

#include <QCoreApplication>
#include <QTextStream>

#include <openssl/crypto.h>

int main(int argc, char **argv)
{
    // As in the agent: the lane and pool threads may still be running their thread-exit
    // handlers (OpenSSL's among them) when main returns; OpenSSL's clean-up at exit would race them.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return 2;
    vorlen::desktop::tune_allocator_for_relay_messages();
    QCoreApplication app(argc, argv);
    vorlen::tools::cloud_peer::install_crash_points();
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (command == QLatin1String("receive"))
        return vorlen::tools::run_cloud_peer_receive(arguments);
    if (command == QLatin1String("send"))
        return vorlen::tools::run_cloud_peer_send(arguments);
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        QTextStream(stdout) << "usage: vorlenfile-cloud-peer send|receive --help\n";
        return 0;
    }
    QTextStream(stderr) << "usage: vorlenfile-cloud-peer send|receive --help\n";
    return 2;
}
