/*
 * Gives a transfer the manager kept for its worker thread, or one built in the caller's `own` on
 * the main thread or without an application object.
 */
#include "native_relay/vault/vault_transfer_network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QThread>
#include <QThreadStorage>

namespace vorlen::desktop::vault {

namespace {

QNetworkAccessManager *thread_network()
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

} // namespace

QNetworkAccessManager *vault_transfer_network(std::optional<QNetworkAccessManager> &own)
{
    // `emplace` destroys a manager already in `own`, so a pointer from an earlier call with the
    // same `own` ends here.
    QNetworkAccessManager *network = thread_network();
    return network ? network : &own.emplace();
}

} // namespace vorlen::desktop::vault
