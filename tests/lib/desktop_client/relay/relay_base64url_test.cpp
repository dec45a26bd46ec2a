/*
 * Checks strict base64url decoding, and encoding back, against fixed vectors from a JSON file. A
 * vector gives either the bytes its text stands for, in hex, or null for text that must be
 * refused.
 */
#include "desktop_client/relay/relay_base64url.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace {

TEST(RelayBase64urlTest, StrictDecodingMatchesTheFixedVectors)
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("base64url")).toArray();
    // A missing key would give an empty array, and the loop would then pass without checking
    // anything.
    ASSERT_GE(cases.size(), 10);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString text = c.value(QStringLiteral("text")).toString();
        SCOPED_TRACE(text.toStdString());
        const QByteArray decoded = relay_base64url_decode_strict(text);
        if (c.value(QStringLiteral("bytes")).isNull()) {
            EXPECT_TRUE(decoded.isEmpty());
        } else {
            const QByteArray bytes = QByteArray::fromHex(c.value(QStringLiteral("bytes")).toString().toLatin1());
            EXPECT_EQ(decoded, bytes);
            // Encoding must give back the very same text, so an accepted vector is the canonical
            // spelling of its bytes.
            EXPECT_EQ(relay_base64url_encode(bytes), text);
        }
    }
    EXPECT_EQ(relay_base64url_decode_strict(QStringLiteral("AAé")), QByteArray());
}

} // namespace
} // namespace vorlen::desktop::relay
