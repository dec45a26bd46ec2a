#include "desktop_client/state/desktop_text_arena.h"

#include <algorithm>
#include <cstring>

namespace vorlen::desktop {

QString DesktopTextArena::from_utf8(const char *utf8, qsizetype size)
{
    if (utf8 == nullptr || size <= 0)
        return QString::fromUtf8(utf8, std::max<qsizetype>(size, 0));
    const bool ascii = std::all_of(
        utf8, utf8 + size, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii)
        return copy(QString::fromUtf8(utf8, size));
    char16_t *begin = room_for(size);
    if (begin == nullptr)
        return QString::fromUtf8(utf8, size);
    for (qsizetype i = 0; i < size; ++i)
        begin[i] = char16_t(static_cast<unsigned char>(utf8[i]));
    return view(begin, size);
}

QString DesktopTextArena::copy(QStringView text)
{
    if (text.isNull())
        return QString();
    if (text.isEmpty())
        return QString(QLatin1String(""));
    char16_t *begin = room_for(text.size());
    if (begin == nullptr)
        return text.toString();
    std::memcpy(begin, text.utf16(), std::size_t(text.size()) * sizeof(char16_t));
    return view(begin, text.size());
}

char16_t *DesktopTextArena::room_for(qsizetype units)
{
    if (units + 1 > kChunkUnits / 4)
        return nullptr;
    if (chunk_.isNull() || used_ + units + 1 > kChunkUnits) {
        chunk_ = QString(kChunkUnits, Qt::Uninitialized);
        used_ = 0;
        reserved_units_ += kChunkUnits;
    }
    // Written through the raw pointer: the chunk is shared with the texts already handed out,
    // and none of them views the part past `used_`.
    char16_t *begin = chunk_.data_ptr().data() + used_;
    used_ += units + 1;
    return begin;
}

QString DesktopTextArena::view(char16_t *begin, qsizetype units)
{
    // Readers that take utf16() expect the zero after the text, as every QString has.
    begin[units] = u'\0';
    QString::DataPointer &chunk = chunk_.data_ptr();
    chunk.d_ptr()->ref();
    return QString(QString::DataPointer(chunk.d_ptr(), begin, units));
}

QString desktop_text_tail(const QString &text, qsizetype units)
{
    if (units >= text.size())
        return text;
    if (units <= 0)
        return text.isNull() ? QString() : QString(QLatin1String(""));
    // The view ends where the text does, so it keeps the zero after it.
    QString::DataPointer &held = const_cast<QString &>(text).data_ptr();
    if (held.d_ptr() == nullptr)
        return text.right(units);
    held.d_ptr()->ref();
    return QString(QString::DataPointer(held.d_ptr(), held.data() + (text.size() - units), units));
}

} // namespace vorlen::desktop
