import QtQuick
import QtQuick.Controls
import Zelvory

// A transient message bar at the bottom of the window (over every screen). A new message
// replaces the one shown.
Rectangle {
    id: bar
    objectName: "messageBar"
    property string tone: "info"          // "success" (green), "error" (red) or "info"
    property alias text: label.text
    property int defaultDurationMs: 4000

    function show(message, tone, durationMs) {
        label.text = message
        bar.tone = tone || "info"
        hideTimer.interval = durationMs > 0 ? durationMs : defaultDurationMs
        hideTimer.restart()
        bar.shown = true
    }
    function hide() {
        hideTimer.stop()
        bar.shown = false
    }

    property bool shown: false
    visible: opacity > 0
    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 200 } }

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 12
    height: label.implicitHeight + 28
    radius: 8
    color: tone === "success" ? Theme.success : tone === "error" ? Theme.error : Theme.messageInfo

    Label {
        id: label
        objectName: "messageBarText"
        // An alert: screen readers read a new message when it appears.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: bar.shown ? text : ""
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        color: "white"
        font.pixelSize: 14 * Theme.textScale
        wrapMode: Text.Wrap
    }

    MouseArea {
        anchors.fill: parent
        enabled: bar.shown
        onClicked: bar.hide()
    }

    Timer {
        id: hideTimer
        repeat: false
        onTriggered: bar.shown = false
    }
}
