import QtQuick
import QtTest
import "../common"

// The looks of ChangeWaitTestCase follow the event loop: a value that holds only from one timer
// event to the next is seen, where TestCase's 50 ms looks skip it and wait out their timeout.
Item {
    id: root

    property int steps: 0
    property var seen: []

    Timer {
        id: stepper
        interval: 5
        repeat: true
        onTriggered: root.steps++
    }

    ChangeWaitTestCase {
        name: "ChangeWaitTestCase"

        function cleanup() {
            stepper.stop()
            root.steps = 0
        }

        function test_tryCompareSeesEveryStepOfACounterATimerAdvances() {
            stepper.start()
            for (let step = 1; step <= 20; ++step)
                tryCompare(root, "steps", step, 2000)
        }

        function test_tryVerifySeesAStateThatHoldsForOneTimerStep() {
            stepper.start()
            tryVerify(() => root.steps === 7, 2000)
            stepper.stop()
            compare(root.steps, 7)
        }

        function test_aValueThatNeverComesStillFailsOnceItsTimeoutIsSpent() {
            expectFail("", "the counter never reaches -1")
            tryCompare(root, "steps", -1, 100)
        }
    }
}
