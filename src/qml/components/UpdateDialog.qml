import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zelvory

// "发现新版本": asks whether to download the new version now. A forced update offers no way out.
Dialog {
    id: dialog
    objectName: "updateDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 340, 360)
    modal: true
    focus: true
    Material.accent: Theme.primary
    // Plain background: drawn the same by every scene graph backend.
    background: Rectangle {
        color: Theme.surface
        radius: 12
    }
    closePolicy: UpdateService.updateForced ? Popup.NoAutoClose
                                            : (Popup.CloseOnPressOutside | Popup.CloseOnEscape)

    property bool updateNow: false

    header: RowLayout {
        spacing: 8
        Label {
            textFormat: Text.PlainText
            Layout.leftMargin: 24
            Layout.topMargin: 20
            text: "🔄"
            font.pixelSize: 22
        }
        Label {
            objectName: "updateDialogTitle"
            textFormat: Text.PlainText
            Layout.topMargin: 20
            Layout.fillWidth: true
            text: "发现新版本"
            font.pixelSize: 20
            font.bold: true
            color: Theme.textOnSurface
        }
    }

    contentItem: ColumnLayout {
        spacing: 10
        Label {
            objectName: "updateVersionText"
            textFormat: Text.PlainText
            text: "版本: " + UpdateService.updateVersion
            font.pixelSize: 16
            font.bold: true
            color: Theme.textOnSurface
        }
        Label {
            objectName: "updateNotesText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: UpdateService.updateNotes !== "" ? UpdateService.updateNotes : "修复若干问题，请及时更新"
            font.pixelSize: 14
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
        }
        Label {
            objectName: "updateForcedWarning"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: UpdateService.updateForced
            text: "⚠️ 此版本为强制更新，必须升级才能继续使用"
            font.pixelSize: 12
            wrapMode: Text.Wrap
            color: "red"
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: "laterButton"
            visible: !UpdateService.updateForced
            text: "稍后"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "updateNowButton"
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            text: "立即更新"
            flat: true
            highlighted: true
            onClicked: {
                dialog.updateNow = true
                dialog.close()
            }
        }
    }

    onClosed: UpdateService.updateDialogClosed(updateNow)
    Component.onCompleted: open()
}
