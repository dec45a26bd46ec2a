.pragma library

// Layouts place their items when the window polishes them; a test that clicks or measures waits
// until nothing under the screen is waiting for a polish.
function polishPending(testCase, item) {
    if (testCase.isPolishScheduled(item))
        return true
    const children = item.children || []
    for (let i = 0; i < children.length; ++i) {
        if (polishPending(testCase, children[i]))
            return true
    }
    return false
}

function settle(testCase, root) {
    // A layout that has just been shown asks for its polish from the event loop.
    testCase.wait(0)
    testCase.tryVerify(() => !polishPending(testCase, root), 5000, "layout settles")
}
