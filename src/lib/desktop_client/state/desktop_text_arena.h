#pragma once

#include <QString>
#include <QStringView>

namespace vorlen::desktop {

// Many small texts read at once (a large root's tracking rows) without a heap block each: the
// texts are written one after another into chunks, and each QString it hands out views its
// place in a chunk and holds a reference on that chunk, not a copy. To its readers such a
// QString is an ordinary one: it compares, hashes and copies as any other, and changing it
// detaches it. A chunk is freed when the arena and the last text viewing it are gone, so a text
// kept long after keeps its chunk with it: chunks are small (2 KiB) for that, and a text that is
// likely to be kept belongs in a block of its own.
class DesktopTextArena
{
public:
    // Texts of more than a quarter of a chunk get a block of their own. A chunk with the
    // string's header and its terminating zero fills a 2 KiB block exactly: 1024 units took the
    // allocator's next size, 2.5 KiB, and left a fifth of every chunk of a pass's texts idle.
    static constexpr qsizetype kChunkUnits = 1015;

    // The UTF-8 text decoded; a null QString for a null pointer, an empty one for no bytes.
    [[nodiscard]] QString from_utf8(const char *utf8, qsizetype size);
    // The same units, now in the arena.
    [[nodiscard]] QString copy(QStringView text);

    // UTF-16 units the arena's chunks hold, used or not; for the tests.
    [[nodiscard]] qsizetype reserved_units() const { return reserved_units_; }

private:
    // Room for `units` and their terminating zero in the current chunk, opening another when it
    // has too little; nullptr when the text is too long for a chunk.
    char16_t *room_for(qsizetype units);
    QString view(char16_t *begin, qsizetype units);

    QString chunk_;
    qsizetype used_ = 0;
    qsizetype reserved_units_ = 0;
};

// The last `units` of `text` as a QString that views them in the text's own storage and holds a
// reference on it, as the arena's texts do: a name at the end of a path kept anyway costs no
// block of its own. A copy where the text keeps no storage to share (a literal, raw data); the
// whole text for `units` at or beyond its size, an empty one (null for a null text) at or
// below 0.
[[nodiscard]] QString desktop_text_tail(const QString &text, qsizetype units);

} // namespace vorlen::desktop
