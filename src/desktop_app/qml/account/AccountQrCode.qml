import QtQuick
import "AccountQr.js" as AccountQr

// The authenticator setup URI as a QR code. The image is never cached, so a new enrolment never
// shows a stale code; a payload the encoder refuses leaves an empty white square.
Rectangle {
    id: root

    property string uri: ""

    readonly property string svgSource: {
        if (uri.length === 0)
            return "";
        try {
            return "data:image/svg+xml;charset=utf-8,"
                + encodeURIComponent(AccountQr.VFQRCode.toSvg(uri, 3));
        } catch (error) {
            return "";
        }
    }

    objectName: "accountQrCode"
    implicitWidth: 200
    implicitHeight: width
    width: implicitWidth
    height: width
    radius: 12
    color: "white"
    visible: uri.length > 0

    Image {
        id: image
        objectName: "accountQrCodeImage"
        anchors.fill: parent
        anchors.margins: 12
        fillMode: Image.PreserveAspectFit
        cache: false
        source: root.svgSource
        Accessible.role: Accessible.Graphic
        Accessible.name: "Authenticator setup QR code"
    }
}
