import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Pick

// The unlock popup: reset on every opening, the method switching the echo, placeholder and
// remember switch, what submit sends, the error kept with the text, closing on success, the
// busy state and the geometry.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultUnlockPopup"

        function popup() { return dialog("unlockDialog") }
        function part(name) {
            const found = findChild(popup().contentItem, name)
            verify(found, name)
            return found
        }
        function open() {
            popup().openForKeyMaterial()
            tryCompare(popup(), "opened", true)
        }

        function test_opening_resets() {
            make({ signedIn: true })
            open()
            part("vaultSecretField").text = "half typed"
            part("unlockMethod").currentIndex = 1
            popup().close()
            tryCompare(popup(), "visible", false)
            open()
            compare(part("vaultSecretField").text, "")
            compare(part("unlockMethod").currentIndex, 0)
            compare(part("rememberVaultPasswordCheck").checked, false)
            verify(part("vaultSecretField").activeFocus)
            compare(part("unlockSubmitButton").enabled, false)
        }

        function test_methods_data() {
            return [
                { tag: "password", index: 0, echo: TextInput.Password, placeholder: "Vault password", remember: true },
                { tag: "recovery", index: 1, echo: TextInput.Normal, placeholder: "Recovery phrase", remember: false }
            ]
        }

        function test_methods(data) {
            make({ signedIn: true })
            open()
            part("rememberVaultPasswordCheck").checked = true
            Pick.pick(test, part("unlockMethod"), data.index)
            compare(part("vaultSecretField").echoMode, data.echo)
            compare(part("vaultSecretField").placeholderText, data.placeholder)
            compare(part("rememberVaultPasswordCheck").visible, data.remember)
            compare(part("rememberVaultPasswordCheck").checked, data.remember)
            compare(part("vaultSecretField").passwordMaskDelay, 700)
        }

        function test_back_to_password_shows_the_switch_unchecked() {
            make({ signedIn: true })
            open()
            part("rememberVaultPasswordCheck").checked = true
            Pick.pick(test, part("unlockMethod"), 1)
            Pick.pick(test, part("unlockMethod"), 0)
            compare(part("vaultSecretField").echoMode, TextInput.Password)
            verify(part("rememberVaultPasswordCheck").visible)
            compare(part("rememberVaultPasswordCheck").checked, false)
        }

        function test_submit_data() {
            return [
                { tag: "password remembered", index: 0, secret: "pw 1", remember: true, available: true,
                  call: ["vaultUnlockKeyMaterial", "pw 1", "passphrase", true] },
                { tag: "remembering unavailable", index: 0, secret: "pw", remember: true, available: false,
                  call: ["vaultUnlockKeyMaterial", "pw", "passphrase", false] },
                { tag: "recovery never remembers", index: 1, secret: "alpha bravo", remember: true, available: true,
                  call: ["vaultUnlockKeyMaterial", "alpha bravo", "recovery", false] },
                { tag: "spaces are sent as typed", index: 0, secret: "   ", remember: false, available: true,
                  call: ["vaultUnlockKeyMaterial", "   ", "passphrase", false] }
            ]
        }

        function test_submit(data) {
            make({ signedIn: true, vaultRememberPasswordAvailable: data.available })
            open()
            if (data.remember)
                part("rememberVaultPasswordCheck").checked = true
            if (data.index !== 0)
                Pick.pick(test, part("unlockMethod"), data.index)
            part("vaultSecretField").forceActiveFocus()
            part("vaultSecretField").text = data.secret
            keyClick(Qt.Key_Return)
            compare(calls("vaultUnlockKeyMaterial"), [data.call])
            verify(popup().visible)
        }

        function test_empty_secret_sends_nothing() {
            make({ signedIn: true })
            open()
            keyClick(Qt.Key_Return)
            popup().submit()
            compare(calls("vaultUnlockKeyMaterial"), [])
        }

        function test_error_keeps_the_text_and_success_closes() {
            make({ signedIn: true })
            open()
            part("vaultSecretField").text = "wrong"
            mouseClick(part("unlockSubmitButton"))
            fake.vaultActionBusy = true
            compare(part("unlockSubmitButton").text, "Unlocking")
            compare(part("vaultSecretField").enabled, false)
            compare(part("unlockMethod").enabled, false)
            fake.vaultActionBusy = false
            fake.vaultUnlockError = "<b>The Vault password is incorrect.</b>"
            fake.vaultStateChanged()
            verify(popup().visible)
            compare(part("unlockErrorLabel").text, "<b>The Vault password is incorrect.</b>")
            compare(part("unlockErrorLabel").textFormat, Text.PlainText)
            compare(part("vaultSecretField").text, "wrong")
            fake.vaultUnlockError = ""
            fake.vaultKeyMaterialUnlocked = true
            fake.vaultStateChanged()
            tryCompare(popup(), "visible", false)
        }

        function test_remember_unavailable_unchecks() {
            make({ signedIn: true })
            open()
            part("rememberVaultPasswordCheck").checked = true
            fake.vaultRememberPasswordAvailable = false
            compare(part("rememberVaultPasswordCheck").enabled, false)
            fake.vaultStateChanged()
            compare(part("rememberVaultPasswordCheck").checked, false)
        }

        function test_already_unlocked_closes_on_the_first_change() {
            make({ signedIn: true, vaultKeyMaterialUnlocked: true })
            open()
            fake.vaultStateChanged()
            tryCompare(popup(), "visible", false)
        }

        function test_geometry_data() {
            return [
                { tag: "wide", windowWidth: 1280, windowHeight: 800, width: 560, height: 360 },
                { tag: "narrow", windowWidth: 380, windowHeight: 800, width: 340, height: 360 },
                { tag: "low", windowWidth: 1280, windowHeight: 350, width: 560, height: 320 },
                { tag: "lower than the popup", windowWidth: 1280, windowHeight: 300, width: 560, height: 284 },
                { tag: "smaller than the popup", windowWidth: 300, windowHeight: 800, width: 284, height: 360 }
            ]
        }

        function test_geometry(data) {
            make({ signedIn: true }, { windowWidth: data.windowWidth, windowHeight: data.windowHeight })
            open()
            compare(popup().width, data.width)
            compare(popup().height, data.height)
            compare(popup().x, Math.round((data.windowWidth - data.width) / 2))
            keyClick(Qt.Key_Escape)
            tryCompare(popup(), "visible", false)
        }
    }
}
