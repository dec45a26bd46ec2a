import QtQuick
import QtTest

// A TestCase whose tryCompare and tryVerify look again as soon as something they read changes:
// TestCase's own look only every 50 ms, which added up to seconds per program. What they read
// is watched through a binding, so the engine names the properties; a read it cannot watch (a
// C++ call, a plain JavaScript value) is looked at again every 50 ms as before. The timeout
// counts the time waited as TestCase counts it, at most 50 ms a look.
TestCase {
    id: changeWaitCase

    TestUtil { id: changeWaitUtil }

    Component {
        id: changeWatcherComponent
        QtObject {
            property var probe: null
            // Evaluated again by the engine whenever a property the probe read has changed.
            property var value: {
                if (!probe)
                    return undefined
                try {
                    return probe()
                } catch (error) {
                    return error
                }
            }
        }
    }

    // Turns the event loop until `done()` holds or `timeout` ms of waiting have passed.
    function changeWaitUntil(done, probe, timeout) {
        const setup = typeof qmlTestSetup !== "undefined" && qmlTestSetup
                      && typeof qmlTestSetup.waitForChange === "function" ? qmlTestSetup : null
        if (!setup) {
            for (let i = 0; i < timeout && !done(); i += 50)
                wait(50)
            return
        }
        const watcher = changeWatcherComponent.createObject(null, { probe: probe })
        try {
            let waited = 0
            while (waited < timeout && !done())
                waited += Math.min(50, setup.waitForChange(watcher, Math.min(50, timeout - waited)))
            // What the change posted is handled before the test goes on, as in TestCase's look.
            wait(0)
        } finally {
            watcher.probe = null
            watcher.destroy()
        }
    }

    function tryCompare(obj, prop, ...args) {
        if (typeof(prop) != "string" && typeof(prop) != "number") {
            qtest_results.fail("A property name as string or index is required for tryCompare",
                               changeWaitUtil.callerFile(), changeWaitUtil.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        if (args.length == 0) {
            qtest_results.fail("A value is required for tryCompare",
                               changeWaitUtil.callerFile(), changeWaitUtil.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        let [value, timeout, msg] = args
        if (timeout !== undefined && typeof(timeout) != "number") {
            qtest_results.fail("timeout should be a number",
                               changeWaitUtil.callerFile(), changeWaitUtil.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        if (!timeout)
            timeout = 5000
        if (msg === undefined)
            msg = "property " + prop
        const done = () => qtest_compareInternal(obj[prop], value)
        if (!done()) {
            wait(0)
            changeWaitUntil(done, () => obj[prop], timeout)
        }
        const actual = obj[prop]
        const act = qtest_results.stringify(actual)
        const exp = qtest_results.stringify(value)
        const success = qtest_compareInternal(actual, value)
        if (!qtest_results.compare(success, msg, act, exp, changeWaitUtil.callerFile(),
                                   changeWaitUtil.callerLine()))
            throw new Error("QtQuickTest::fail")
    }

    function tryVerify(expressionFunction, timeout, msg) {
        if (!expressionFunction || !(expressionFunction instanceof Function)) {
            qtest_results.fail("First argument must be a function", changeWaitUtil.callerFile(),
                               changeWaitUtil.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        if (timeout && typeof(timeout) !== "number") {
            qtest_results.fail("timeout argument must be a number", changeWaitUtil.callerFile(),
                               changeWaitUtil.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        if (msg && typeof(msg) !== "string") {
            qtest_results.fail("message argument must be a string", changeWaitUtil.callerFile(),
                               changeWaitUtil.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        if (!timeout)
            timeout = 5000
        if (msg === undefined)
            msg = "function returned false"
        if (!expressionFunction()) {
            wait(0)
            changeWaitUntil(expressionFunction, expressionFunction, timeout)
        }
        if (!qtest_results.verify(expressionFunction(), msg, changeWaitUtil.callerFile(),
                                  changeWaitUtil.callerLine()))
            throw new Error("QtQuickTest::fail")
    }
}
