/*
 * Builds form text by percent-encoding the UTF-8 bytes of names and values before joining them, so
 * that "&" and "=" inside the data can't pass for separators.
 */
#include "native_client/form_encoding.h"

namespace vorlen::native {

QByteArray percent_encode_unreserved(const QString &text)
{
    // QByteArray::toPercentEncoding keeps exactly the RFC 3986 unreserved set by default.
    return text.toUtf8().toPercentEncoding();
}

QByteArray encode_form_fields(const QList<std::pair<QString, QString>> &pairs)
{
    QByteArray out;
    bool first = true;
    for (const auto &[name, value] : pairs) {
        if (!first)
            out += '&';
        first = false;
        // The name "a&b" with the value "c d" gives "a%26b=c%20d".
        out += percent_encode_unreserved(name);
        out += '=';
        out += percent_encode_unreserved(value);
    }
    return out;
}

} // namespace vorlen::native
