#include "native_relay/cloud/cloud_checkpoint.h"

#include <QDir>

namespace vorlen::native {

QString cloud_checkpoint_canonical_path(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

} // namespace vorlen::native
