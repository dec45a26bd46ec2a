/*
 * Parses digest text into 32 bytes when the round trip is exact and otherwise keeps the text, so
 * the readers below first ask which form is held.
 */
#include "vault_sync_planner/vault_sync_content_digest.h"

#include <QByteArray>

namespace vorlen::desktop::vault_sync {

namespace {

// A lower-case hex digit's value; -1 for any other character.
int lower_hex_value(QChar character)
{
    const char16_t c = character.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

} // namespace

ContentDigest::ContentDigest(const QString &text)
    : value_(text)
{
    std::array<std::uint8_t, 32> bytes {};
    // The initializer already stored the text, so returning here or from the loop keeps it
    // unchanged.
    if (text.size() != static_cast<qsizetype>(bytes.size() * 2))
        return;
    const QChar *c = text.constData();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = lower_hex_value(c[2 * i]);
        const int low = lower_hex_value(c[2 * i + 1]);
        // Upper-case digits must fail too, as text() would give them back in lower case.
        if (high < 0 || low < 0)
            return;
        // For example, "a2" gives 10 << 4 | 2 = 162.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    value_ = bytes;
}

QString ContentDigest::text() const
{
    if (const auto *text = std::get_if<QString>(&value_))
        return *text;
    const auto &bytes = std::get<1>(value_);
    // The raw view borrows the bytes without copying; toHex() then builds its own lower-case text.
    return QString::fromLatin1(QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()))
                                   .toHex());
}

bool ContentDigest::isEmpty() const
{
    const auto *text = std::get_if<QString>(&value_);
    // Held bytes stand for 64 characters, so they are never empty.
    return text != nullptr && text->isEmpty();
}

bool ContentDigest::is_blank() const
{
    const auto *text = std::get_if<QString>(&value_);
    return text != nullptr && text->trimmed().isEmpty();
}

} // namespace vorlen::desktop::vault_sync
