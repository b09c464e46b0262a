import QtQuick
import QtQuick.Controls
import Zelvory

// One instruction row of the payment dialog: a coloured icon badge, a bold title and a text.
// With isLink the text is the support-group sentence with the link written out and underlined.
Row {
    id: tip
    property string icon
    property color iconColor: "white"
    property string title
    property string text
    property bool compact: false
    property real titleSize: 14
    property real textSize: 12.5
    property bool isLink: false
    property string link
    signal linkActivated()

    spacing: compact ? 8 : 12

    function _escape(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    Rectangle {
        width: tip.compact ? 26 : 30
        height: width
        radius: 8
        color: Qt.rgba(tip.iconColor.r, tip.iconColor.g, tip.iconColor.b, 0.18)
        Icon {
            anchors.centerIn: parent
            name: tip.icon
            size: parent.width * 0.62
            color: tip.iconColor
        }
    }

    Column {
        width: tip.width - (tip.compact ? 26 : 30) - tip.spacing
        spacing: 3
        Label {
            objectName: tip.objectName + "Title"
            textFormat: Text.PlainText
            width: parent.width
            text: tip.title
            color: "white"
            font.pixelSize: tip.titleSize * Theme.textScale
            font.bold: true
            wrapMode: Text.Wrap
        }
        // A Text, not a Label: a Label resets its role to static text when a screen reader
        // attaches, and the link row is a link.
        Text {
            font.family: Theme.fontFamily
            objectName: tip.objectName + "Text"
            width: parent.width
            text: tip.isLink
                  ? "有相关问题请到 <u><font color=\"#6EA8FF\">" + tip._escape(tip.link) + "</font></u> 群里咨询。"
                  : tip.text
            // Only our own link sentence is styled; the link itself is escaped.
            textFormat: tip.isLink ? Text.StyledText : Text.PlainText
            color: Theme.dialogSubtle
            font.pixelSize: tip.textSize * Theme.textScale
            lineHeight: 1.25
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            // The link row is a link to the keyboard and to screen readers too.
            activeFocusOnTab: tip.isLink
            Accessible.role: tip.isLink ? Accessible.Link : Accessible.StaticText
            Accessible.name: tip.isLink ? tip.title + "：" + tip.link : text
            Accessible.focusable: tip.isLink
            Accessible.onPressAction: if (tip.isLink) tip.linkActivated()
            Keys.onReturnPressed: if (tip.isLink) tip.linkActivated()
            Keys.onEnterPressed: if (tip.isLink) tip.linkActivated()
            Keys.onSpacePressed: if (tip.isLink) tip.linkActivated()
            FocusRing { radius: 6 }
            MouseArea {
                objectName: tip.objectName + "Link"
                anchors.fill: parent
                enabled: tip.isLink
                cursorShape: tip.isLink ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: tip.linkActivated()
            }
        }
    }
}
