import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelvory

// "正在下载更新": open for the whole download; it has no buttons and refuses Escape, the back
// key and taps outside. The service closes it.
Dialog {
    id: dialog
    objectName: "updateProgressDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 340, 360)
    modal: true
    closePolicy: Popup.NoAutoClose
    title: "正在下载更新"

    contentItem: ColumnLayout {
        spacing: 12
        ProgressBar {
            objectName: "updateProgressBar"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: UpdateService.progress
        }
        Label {
            objectName: "updateStatusText"
            text: UpdateService.statusText
            font.pixelSize: 14
            color: Theme.textOnSurface
        }
        Label {
            objectName: "updateSizeText"
            visible: text !== ""
            text: UpdateService.sizeText
            font.pixelSize: 12
            color: Theme.muted
        }
    }

    Component.onCompleted: open()
}
