import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The baseline the app is measured against: a Qt Quick Controls window of the app's size, style
// and font with one line of Chinese text and one button.
ApplicationWindow {
    objectName: "bareWindow"
    title: "Zelvory VPN"
    width: 400
    height: 760
    visible: true
    font.family: "Noto Sans CJK SC"
    Material.theme: Material.Light

    Column {
        anchors.centerIn: parent
        spacing: 16

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "点击连接，保护您的网络"
        }
        Button {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "连接"
        }
    }
}
