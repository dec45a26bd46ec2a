import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A one-line label that shortens `fullText` at word boundaries, with "…" in place of the words
// left out (at the end, or in the middle with `wordElide: Text.ElideMiddle`), so that no word is
// cut; only a single word longer than the room is cut, by the text's own elision.
Label {
    id: label

    property string fullText
    property int wordElide: Text.ElideRight
    // The whole text's width, for a layout that sizes by it (the shown text's own follows the room).
    readonly property real fullWidth: metrics.advanceWidth(fullText) + leftPadding + rightPadding + 2
    readonly property real room: Math.max(0, width - leftPadding - rightPadding)

    function fits(candidate) {
        // A little slack: the layout's width of a text can exceed its advance by a fraction.
        return metrics.advanceWidth(candidate) + 2 <= room
    }

    function fitted() {
        if (fullText === "" || fits(fullText))
            return fullText
        const words = fullText.split(" ")
        const mark = "\u2026"
        if (words.length < 2)
            return fullText
        for (let keep = words.length - 1; keep >= 1; --keep) {
            let candidate
            if (wordElide === Text.ElideMiddle) {
                const head = Math.ceil(keep / 2)
                const tail = keep - head
                candidate = words.slice(0, head).join(" ") + " " + mark
                    + (tail > 0 ? " " + words.slice(words.length - tail).join(" ") : "")
            } else {
                candidate = words.slice(0, keep).join(" ") + mark
            }
            if (fits(candidate))
                return candidate
        }
        return words[0] + mark
    }

    // A layout sizes it by the whole text, so that its width never feeds back through the shown one.
    Layout.preferredWidth: fullWidth
    // Set, not bound: inside a layout the width that the text reads settles a pass later.
    function refit() {
        text = fitted()
    }
    onFullTextChanged: refit()
    onWidthChanged: refit()
    onFontChanged: refit()
    onWordElideChanged: refit()
    Component.onCompleted: refit()
    elide: wordElide
    maximumLineCount: 1

    FontMetrics {
        id: metrics
        font: label.font
    }
}
