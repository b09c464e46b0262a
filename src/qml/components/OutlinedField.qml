import QtQuick
import QtQuick.Controls
import Zelvory

// A text field with an outlined rounded border, a leading icon, a label that moves onto the
// border while the field has focus or text, an optional trailing item and room for an error
// text of up to two lines below.
Column {
    id: field
    property alias input: input
    property alias text: input.text
    property string label
    property string iconName
    property string errorText
    property real s: 1
    property Component trailing: null
    property string inputObjectName
    property string errorObjectName

    spacing: 4 * s

    readonly property color accent: errorText !== "" ? Theme.error : input.activeFocus ? Theme.primary : "#74777F"

    Rectangle {
        id: box
        width: field.width
        height: 56 * field.s
        radius: 12 * field.s
        color: "white"
        border.width: input.activeFocus || field.errorText !== "" ? 2 : 1
        border.color: field.errorText !== "" ? Theme.error : input.activeFocus ? Theme.primary : "#C4C6CF"

        Icon {
            id: leading
            anchors.left: parent.left
            anchors.leftMargin: 14 * field.s
            anchors.verticalCenter: parent.verticalCenter
            name: field.iconName
            size: 22 * field.s
            color: field.accent
        }

        TextField {
            id: input
            objectName: field.inputObjectName
            anchors.left: leading.right
            anchors.leftMargin: 10 * field.s
            anchors.right: trailingLoader.left
            anchors.rightMargin: 4 * field.s
            anchors.verticalCenter: parent.verticalCenter
            height: parent.height
            background: null
            topPadding: 0
            bottomPadding: 0
            leftPadding: 0
            rightPadding: 0
            verticalAlignment: TextInput.AlignVCenter
            font.pixelSize: 16 * field.s * Theme.textScale
            color: Theme.textOnSurface
            selectByMouse: true
            activeFocusOnTab: true
            Accessible.name: field.label
            Accessible.description: field.errorText
        }

        Label {
            id: floating
            textFormat: Text.PlainText
            readonly property bool raised: input.activeFocus || input.text.length > 0
            x: raised ? 12 * field.s : input.x
            y: raised ? -height / 2 : (box.height - height) / 2
            leftPadding: raised ? 4 * field.s : 0
            rightPadding: raised ? 4 * field.s : 0
            text: field.label
            color: raised ? field.accent : Theme.muted
            font.pixelSize: (raised ? 12 : 16) * field.s * Theme.textScale
            background: Rectangle { color: "white"; visible: floating.raised }
            Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
            Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        }

        Loader {
            id: trailingLoader
            anchors.right: parent.right
            anchors.rightMargin: 4 * field.s
            anchors.verticalCenter: parent.verticalCenter
            width: item ? item.implicitWidth : 0
            sourceComponent: field.trailing
        }
    }

    Label {
        objectName: field.errorObjectName
        textFormat: Text.PlainText
        width: field.width
        leftPadding: 14 * field.s
        rightPadding: 14 * field.s
        visible: field.errorText !== ""
        text: field.errorText
        color: Theme.error
        font.pixelSize: 12 * field.s * Theme.textScale
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
}
