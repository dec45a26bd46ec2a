#include "desktop_client/desktop_vault_upload_checkpoint.h"

namespace vorlen::desktop {

QReadWriteLock &desktop_vault_upload_key_publication_lock()
{
    static QReadWriteLock lock(QReadWriteLock::NonRecursive);
    return lock;
}

} // namespace vorlen::desktop
