#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace vorlen::native {

// RFC 3986 percent-encoding of the UTF-8 bytes: only letters, digits, "-", ".", "_" and "~"
// stay as they are, so a space is "%20", never "+". Also encodes one path segment.
[[nodiscard]] QByteArray percent_encode_unreserved(const QString &text);

// "name=value&name=value" with both sides percent-encoded as above, in the given order.
[[nodiscard]] QByteArray encode_form_fields(const QList<std::pair<QString, QString>> &pairs);

} // namespace vorlen::native
