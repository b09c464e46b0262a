import QtQuick
import QtQuick.Controls
import Zelvory

// Shows the update service's dialogs and messages over whatever screen is on top.
Item {
    id: host
    objectName: "updateDialogHost"

    Loader {
        objectName: "updateDialogLoader"
        active: UpdateService.stage === UpdateService.Asking
        sourceComponent: UpdateDialog {}
    }

    Loader {
        objectName: "updateProgressDialogLoader"
        active: UpdateService.stage === UpdateService.Downloading
        sourceComponent: UpdateProgressDialog {}
    }

    // Transient message bar.
    Rectangle {
        id: bar
        objectName: "updateMessageBar"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 32, barText.implicitWidth + 32)
        height: barText.implicitHeight + 24
        radius: 6
        color: "#323232"
        visible: false

        Label {
            id: barText
            objectName: "updateMessageText"
            textFormat: Text.PlainText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, host.width - 64)
            wrapMode: Text.Wrap
            color: "white"
            font.pixelSize: 14 * Theme.textScale
        }
        Timer {
            id: barTimer
            onTriggered: bar.visible = false
        }
    }

    Connections {
        target: UpdateService
        function onMessageShown(text, durationMs) {
            barText.text = text
            bar.visible = true
            barTimer.interval = durationMs
            barTimer.restart()
        }
    }
}
