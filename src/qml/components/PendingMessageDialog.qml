import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zelvory

// A message the user must acknowledge: modal, closed only by "确定" (not by a tap outside, not by
// Escape or back). What "确定" does is decided by whoever binds it; this view only reports it.
Item {
    id: host
    anchors.fill: parent

    property bool shown: false
    property string title: ""
    property string content: ""
    property bool busy: false
    // Shown in a transient bar while not empty.
    property string notice: ""
    property int noticeDurationMs: 4000

    signal confirmed()

    onShownChanged: shown ? dialog.open() : dialog.close()
    Component.onCompleted: if (shown) dialog.open()
    onNoticeChanged: {
        if (notice.length > 0) {
            noticeBar.open()
            noticeTimer.restart()
        } else {
            noticeTimer.stop()
            noticeBar.close()
        }
    }

    Dialog {
        id: dialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 320, 400)
        modal: true
        // "确定" takes the focus; Escape does nothing.
        focus: true
        onOpened: okButton.forceActiveFocus()
        // Not drawn (the header is our own label); the dialog's name for screen readers.
        title: host.title
        closePolicy: Popup.NoAutoClose
        padding: 20
        Material.accent: Theme.primary
        // Plain background: drawn the same by every scene graph backend.
        background: Rectangle {
            color: Theme.surface
            radius: 12
        }

        header: Label {
            objectName: "pendingMessageTitle"
            textFormat: Text.PlainText
            text: host.title
            font.pixelSize: 18 * Theme.textScale
            font.bold: true
            color: Theme.textOnSurface
            wrapMode: Text.Wrap
            leftPadding: 20
            rightPadding: 20
            topPadding: 20
        }

        // The popup itself is not an item; its body carries the name that tests look for.
        contentItem: Flickable {
            objectName: "pendingMessageDialog"
            implicitHeight: Math.min(contentLabel.implicitHeight, host.height * 0.5)
            contentHeight: contentLabel.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Label {
                id: contentLabel
                objectName: "pendingMessageContent"
                textFormat: Text.PlainText
                width: parent.width
                text: host.content
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                font.pixelSize: 15 * Theme.textScale
            }
        }

        // A plain row, not a DialogButtonBox: an accept role would close the dialog by itself,
        // and only the owner closes it.
        footer: Item {
            implicitHeight: okButton.implicitHeight + 16
            Button {
                id: okButton
                objectName: "pendingMessageOkButton"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "确定"
                font.pixelSize: 14 * Theme.textScale // the style's caption size
                Accessible.name: text
                flat: true
                focus: true
                enabled: !host.busy
                onClicked: host.confirmed()
                Keys.onReturnPressed: if (enabled) clicked()
                Keys.onEnterPressed: if (enabled) clicked()
                FocusRing { target: okButton; border.color: Theme.primary }
            }
        }
    }

    Popup {
        id: noticeBar
        parent: Overlay.overlay
        x: (parent ? parent.width - width : 0) / 2
        y: parent ? parent.height - height - 24 : 0
        width: Math.min(parent ? parent.width - 32 : 320, 480)
        z: 100
        modal: false
        closePolicy: Popup.NoAutoClose
        padding: 14
        background: Rectangle { radius: 6; color: Theme.messageInfo }
        contentItem: Label {
            objectName: "pendingMessageNoticeText"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            textFormat: Text.PlainText
            text: host.notice
            color: "white"
            wrapMode: Text.Wrap
        }
    }

    Timer {
        id: noticeTimer
        interval: host.noticeDurationMs
        onTriggered: noticeBar.close()
    }
}
