#pragma once

#include "desktop_client/desktop_vault_upload_key_bundle.h"

#include <QReadWriteLock>

namespace vorlen::desktop {

// Publishers of upload secrets hold this for reading from the secret's write until its database
// row is committed; the maintenance queue removes upload secrets only while holding it for
// writing, so a removal never lands between a write and its commit. Not recursive.
QReadWriteLock &desktop_vault_upload_key_publication_lock();

} // namespace vorlen::desktop
