#include "native_relay/vault/vault_transfer_network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QThread>
#include <QThreadStorage>

namespace vorlen::desktop::vault {

QNetworkAccessManager *vault_transfer_thread_network()
{
    // Deleted as its thread finishes, while the thread's event dispatcher still runs.
    static QThreadStorage<QNetworkAccessManager *> managers;
    const QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread())
        return nullptr;
    if (!managers.hasLocalData())
        managers.setLocalData(new QNetworkAccessManager);
    return managers.localData();
}

} // namespace vorlen::desktop::vault
