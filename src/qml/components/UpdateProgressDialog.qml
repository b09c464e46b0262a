import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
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
    focus: true
    title: "正在下载更新"
    Material.accent: Theme.primary
    // Plain background: drawn the same by every scene graph backend.
    background: Rectangle {
        color: Theme.surface
        radius: 12
    }
    closePolicy: Popup.NoAutoClose
    header: Label {
        objectName: "updateProgressTitle"
        textFormat: Text.PlainText
        leftPadding: 24
        rightPadding: 24
        topPadding: 20
        text: "正在下载更新"
        font.pixelSize: 20 * Theme.textScale
        font.bold: true
        color: Theme.textOnSurface
    }

    contentItem: ColumnLayout {
        spacing: 12
        ProgressBar {
            objectName: "updateProgressBar"
            Accessible.name: "下载进度"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: UpdateService.progress
        }
        Label {
            objectName: "updateStatusText"
            textFormat: Text.PlainText
            text: UpdateService.statusText
            font.pixelSize: 14 * Theme.textScale
            color: Theme.textOnSurface
        }
        Label {
            objectName: "updateSizeText"
            textFormat: Text.PlainText
            visible: text !== ""
            text: UpdateService.sizeText
            font.pixelSize: 12 * Theme.textScale
            color: Theme.muted
        }
    }

    Component.onCompleted: open()
}
