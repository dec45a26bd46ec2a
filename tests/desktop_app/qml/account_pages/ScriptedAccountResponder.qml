import QtQuick

// Answers a real account model's commands as the agent would: each operation's reply is
// scripted by the test, every command is recorded, and held commands wait for `release`.
Item {
    id: responder

    required property var model
    // operation -> { ok, body, error }; an operation without an entry answers { ok: true, body: {} }.
    property var answers: ({})
    property bool holding: false
    property var commands: []
    property var held: []

    function answer(operation, reply) {
        const next = Object.assign({}, answers)
        next[operation] = reply
        answers = next
    }

    function operations() {
        return commands.map(function (c) { return c.operation })
    }

    function count(operation) {
        return operations().filter(function (o) { return o === operation }).length
    }

    function replyTo(command) {
        const scripted = answers[command.operation]
        const reply = scripted === undefined ? { ok: true, body: {} } : scripted
        const message = { id: command.id, ok: reply.ok !== false }
        if (reply.body !== undefined)
            message.body = reply.body
        if (reply.error !== undefined)
            message.error = reply.error
        testAccountModels.apply(model, message)
    }

    function release() {
        const waiting = held
        held = []
        waiting.forEach(replyTo)
    }

    Connections {
        target: responder.model
        function onCommand(command) {
            responder.commands = responder.commands.concat([command])
            if (responder.holding) {
                responder.held = responder.held.concat([command])
                return
            }
            // The test may end, and take the responder with it, before the reply is due.
            Qt.callLater(function () {
                if (responder && responder.model)
                    responder.replyTo(command)
            })
        }
    }
}
