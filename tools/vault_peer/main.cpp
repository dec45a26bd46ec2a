#include "vault_peer_download.h"
#include "vault_peer_intake_upload.h"
#include "vault_peer_upload.h"

#include <QCoreApplication>
#include <QTextStream>

#include <openssl/crypto.h>

int main(int argc, char **argv)
{
    // As in the agent: the lane and pool threads may still be running their thread-exit
    // handlers (OpenSSL's among them) when main returns; OpenSSL's clean-up at exit would race them.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return 2;
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (command == QLatin1String("download"))
        return vorlen::tools::run_vault_peer_download(arguments);
    if (command == QLatin1String("intake-upload"))
        return vorlen::tools::run_vault_peer_intake_upload(arguments);
    if (command == QLatin1String("upload"))
        return vorlen::tools::run_vault_peer_upload(arguments);
    QTextStream(stderr) << "usage: vorlenfile-vault-peer download|upload|intake-upload --help\n";
    return 2;
}
