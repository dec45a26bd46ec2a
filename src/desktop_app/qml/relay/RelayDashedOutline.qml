import QtQuick

// A dashed rounded outline drawn on a canvas, so it needs no shape module and shows under the
// software renderer too.
Canvas {
    id: outline

    property color strokeColor: "black"
    property real radius: 10
    property real dash: 6
    property real gap: 4

    onStrokeColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = strokeColor
        ctx.lineWidth = 1.5
        const w = width - 1
        const h = height - 1
        const r = Math.max(0, Math.min(radius, w / 2, h / 2))
        function dashed(x0, y0, x1, y1) {
            const length = Math.hypot(x1 - x0, y1 - y0)
            if (length <= 0)
                return
            const dx = (x1 - x0) / length
            const dy = (y1 - y0) / length
            for (let at = 0; at < length; at += dash + gap) {
                const end = Math.min(length, at + dash)
                ctx.moveTo(0.5 + x0 + dx * at, 0.5 + y0 + dy * at)
                ctx.lineTo(0.5 + x0 + dx * end, 0.5 + y0 + dy * end)
            }
        }
        ctx.beginPath()
        dashed(r, 0, w - r, 0)
        dashed(w, r, w, h - r)
        dashed(w - r, h, r, h)
        dashed(0, h - r, 0, r)
        ctx.stroke()
        ctx.beginPath()
        ctx.arc(r + 0.5, r + 0.5, r, Math.PI, 1.5 * Math.PI)
        ctx.moveTo(w - r + 0.5, 0.5)
        ctx.arc(w - r + 0.5, r + 0.5, r, 1.5 * Math.PI, 2 * Math.PI)
        ctx.moveTo(w + 0.5, h - r + 0.5)
        ctx.arc(w - r + 0.5, h - r + 0.5, r, 0, 0.5 * Math.PI)
        ctx.moveTo(r + 0.5, h + 0.5)
        ctx.arc(r + 0.5, h - r + 0.5, r, 0.5 * Math.PI, Math.PI)
        ctx.stroke()
    }
}
