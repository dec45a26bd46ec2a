#include "relay_peer_receive.h"
#include "relay_peer_send.h"

#include "core/relay_allocator_tuning.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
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
