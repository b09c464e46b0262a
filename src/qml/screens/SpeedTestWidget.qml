import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zelvory
import "../components"

// The speed panel: one row with the figures of the SpeedTestService singleton, shown only while
// the VPN is connected. A tap (or the home screen through startTest()) runs a cycle.
Item {
    id: panel
    objectName: "speedTestWidget"

    property bool isConnected: false

    readonly property var appWindow: ApplicationWindow.window
    readonly property real s: appWindow ? (appWindow.width / 390 + appWindow.height / 844) / 2 : 1
    readonly property bool running: SpeedTestService.isRunning

    function startTest() {
        SpeedTestService.startTest()
    }

    // Torn down: the figures go back to zero.
    Component.onDestruction: SpeedTestService.reset()

    visible: isConnected
    implicitWidth: isConnected ? row.implicitWidth + 24 * s : 0
    implicitHeight: isConnected ? row.implicitHeight + 16 * s : 0

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8 * panel.s
        Icon {
            objectName: "speedTestIcon"
            anchors.verticalCenter: parent.verticalCenter
            name: "speed"
            size: 20 * panel.s
            color: panel.running ? "#4B8EFF" : "#13FF43"
        }
        BusyIndicator {
            objectName: "speedTestSpinner"
            anchors.verticalCenter: parent.verticalCenter
            visible: panel.running
            running: panel.running && panel.isConnected
            width: 18 * panel.s
            height: 18 * panel.s
            padding: 0
            Material.accent: "#4B8EFF"
        }
        Label {
            objectName: "speedTestText"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: !panel.running
            text: "↓" + SpeedTestService.downloadSpeed.toFixed(1) + " ↑" + SpeedTestService.uploadSpeed.toFixed(1) + " Mbps"
            color: "#8FC1FF"
            font.pixelSize: 15 * panel.s
            font.weight: Font.DemiBold
        }
    }

    MouseArea {
        objectName: "speedTestButton"
        anchors.fill: parent
        enabled: panel.isConnected
        cursorShape: Qt.PointingHandCursor
        onClicked: panel.startTest()
    }
}
