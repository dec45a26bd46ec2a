#include "relay_peer_receive.h"
#include "relay_peer_send.h"

#include "core/relay_allocator_tuning.h"

#include <QCoreApplication>
#include <QTextStream>

#include <openssl/crypto.h>

#if defined(VF_AGENT_JEMALLOC)
// As in the agent; read by jemalloc before its first allocation.
extern "C" {
extern const char *malloc_conf;
const char *malloc_conf = vorlen::desktop::kAgentJemallocSettings;
}
#endif

int main(int argc, char **argv)
{
    // As in the agent: the lane and pool threads may still be running their thread-exit
    // handlers (OpenSSL's among them) when main returns; OpenSSL's clean-up at exit would race them.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return 2;
    vorlen::desktop::tune_allocator_for_relay_messages();
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (command == QLatin1String("receive"))
        return vorlen::tools::run_relay_peer_receive(arguments);
    if (command == QLatin1String("send"))
        return vorlen::tools::run_relay_peer_send(arguments);
    QTextStream(stderr) << "usage: vorlenfile-relay-peer receive|send --help\n";
    return 2;
}
