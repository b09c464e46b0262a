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

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: running ? "正在测速" : "测速，" + figures.text.replace("↓", "下载 ").replace(" ↑", "，上传 ")
    Accessible.focusable: true
    Accessible.onPressAction: if (isConnected) startTest()
    Keys.onReturnPressed: if (isConnected) startTest()
    Keys.onEnterPressed: if (isConnected) startTest()
    Keys.onSpacePressed: if (isConnected) startTest()
    FocusRing { radius: 14; inset: 8 }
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
            color: panel.running ? Theme.highlight : Theme.positive
        }
        BusyIndicator {
            objectName: "speedTestSpinner"
            anchors.verticalCenter: parent.verticalCenter
            visible: panel.running
            running: panel.running && panel.isConnected
            width: 18 * panel.s
            height: 18 * panel.s
            padding: 0
            Material.accent: Theme.highlight
        }
        Label {
            id: figures
            objectName: "speedTestText"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: !panel.running
            text: "↓" + SpeedTestService.downloadSpeed.toFixed(1) + " ↑" + SpeedTestService.uploadSpeed.toFixed(1) + " Mbps"
            color: Theme.figureText
            font.pixelSize: 15 * panel.s * Theme.textScale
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
