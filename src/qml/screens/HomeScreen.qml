import QtQuick
import QtQuick.Controls
import Zelvory

Page {
    id: home
    objectName: "homeScreen"
    background: Rectangle { color: Theme.background }

    Label {
        anchors.centerIn: parent
        text: "Zelvory VPN"
        font.pixelSize: 28
        color: Theme.primary
    }
}
