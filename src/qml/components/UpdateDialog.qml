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
    // Not drawn (the header is our own); the dialog's name for screen readers.
    title: "发现新版本"
    onOpened: updateNowButton.forceActiveFocus()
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
            font.pixelSize: 22 * Theme.textScale
        }
        Label {
            objectName: "updateDialogTitle"
            textFormat: Text.PlainText
            Layout.topMargin: 20
            Layout.fillWidth: true
            text: "发现新版本"
            font.pixelSize: 20 * Theme.textScale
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
            font.pixelSize: 16 * Theme.textScale
            font.bold: true
            color: Theme.textOnSurface
        }
        Label {
            objectName: "updateNotesText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: UpdateService.updateNotes !== "" ? UpdateService.updateNotes : "修复若干问题，请及时更新"
            font.pixelSize: 14 * Theme.textScale
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
        }
        Label {
            objectName: "updateForcedWarning"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: UpdateService.updateForced
            text: "⚠️ 此版本为强制更新，必须升级才能继续使用"
            font.pixelSize: 12 * Theme.textScale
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
            Accessible.name: text
            font.pixelSize: 14 * Theme.textScale // the style's caption size
            flat: true
            onClicked: dialog.close()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing { border.color: Theme.primary }
        }
        Button {
            id: updateNowButton
            objectName: "updateNowButton"
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            text: "立即更新"
            Accessible.name: text
            font.pixelSize: 14 * Theme.textScale // the style's caption size
            flat: true
            highlighted: true
            // The first focus; Escape closes the dialog only when the update is not forced.
            focus: true
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing { border.color: Theme.primary }
            onClicked: {
                dialog.updateNow = true
                dialog.close()
            }
        }
    }

    onClosed: UpdateService.updateDialogClosed(updateNow)
    Component.onCompleted: open()
}
