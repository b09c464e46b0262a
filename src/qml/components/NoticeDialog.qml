import QtQuick
import QtQuick.Controls
import Zelvory

// A modal notice on a dark card: title, message and one button. A tap outside (or Escape) does
// not close it; only the button does, and `done` follows.
Popup {
    id: notice
    property string title
    property string message
    property string buttonText
    // What a screen reader says for the button when its text is a symbol ("✕").
    property string buttonAccessibleName: buttonText
    property string namePrefix
    signal done()

    function show(text) {
        if (text !== undefined)
            message = text
        open()
    }

    parent: Overlay.overlay
    modal: true
    // The button takes the focus; Escape does nothing (only the button closes the notice).
    focus: true
    onOpened: button.forceActiveFocus()
    closePolicy: Popup.NoAutoClose
    padding: 0
    width: Math.min(parent ? parent.width * 0.86 : 320, 400)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    Overlay.modal: Rectangle { color: Theme.scrim }

    background: Rectangle {
        color: Theme.dialogCard
        radius: 18
        border.color: Theme.dialogBorder
    }

    contentItem: Column {
        objectName: notice.namePrefix + "Dialog"
        padding: 22
        spacing: 14
        Label {
            objectName: notice.namePrefix + "Title"
            textFormat: Text.PlainText
            width: parent.width - parent.padding * 2
            text: notice.title
            color: Theme.textOnDark
            font.pixelSize: 18 * Theme.textScale
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: notice.namePrefix + "Message"
            textFormat: Text.PlainText
            width: parent.width - parent.padding * 2
            text: notice.message
            color: Theme.dialogText
            font.pixelSize: 14 * Theme.textScale
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        Item {
            width: parent.width - parent.padding * 2
            height: button.height
            Button {
                id: button
                objectName: notice.namePrefix + "Button"
                anchors.right: parent.right
                text: notice.buttonText
                flat: true
                font.pixelSize: 16 * Theme.textScale
                focus: true
                Accessible.name: notice.buttonAccessibleName
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                palette.buttonText: Theme.link
                contentItem: Label {
                    textFormat: Text.PlainText
                    text: button.text
                    color: Theme.link
                    font.pixelSize: 16 * Theme.textScale
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: {
                    notice.close()
                    notice.done()
                }
                FocusRing {}
            }
        }
    }
}
