#include "vault_peer_download.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (command == QLatin1String("download"))
        return vorlen::tools::run_vault_peer_download(arguments);
    QTextStream(stderr) << "usage: vorlenfile-vault-peer download --help\n";
    return 2;
}
