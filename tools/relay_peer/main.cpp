#include "relay_peer_receive.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (command == QLatin1String("receive"))
        return vorlen::tools::run_relay_peer_receive(arguments);
    QTextStream(stderr) << "usage: vorlenfile-relay-peer receive --help\n";
    return 2;
}
