import QtQuick
import QtTest

// A TestCase whose tryCompare and tryVerify look again after each event the event loop
// handles (a reply read, a timer, a frame): TestCase's own look only every 50 ms, which added up
// to seconds per program. Without the set-up's waitForEvents they look every 50 ms as before.
// The timeout counts the time waited as TestCase counts it, at most 50 ms a look.
TestCase {
    id: changeWaitCase

    TestUtil { id: changeWaitUtil }

    // Turns the event loop until `done()` holds or `timeout` ms of waiting have passed.
    function changeWaitUntil(done, timeout) {
        const setup = typeof qmlTestSetup !== "undefined" && qmlTestSetup
                      && typeof qmlTestSetup.waitForEvents === "function" ? qmlTestSetup : null
        if (!setup) {
            for (let i = 0; i < timeout && !done(); i += 50)
                wait(50)
            return
        }
        let waited = 0
        while (waited < timeout && !done())
            waited += Math.min(50, setup.waitForEvents(Math.min(50, timeout - waited)))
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
            changeWaitUntil(done, timeout)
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
            changeWaitUntil(expressionFunction, timeout)
        }
        if (!qtest_results.verify(expressionFunction(), msg, changeWaitUtil.callerFile(),
                                  changeWaitUtil.callerLine()))
            throw new Error("QtQuickTest::fail")
    }
}
