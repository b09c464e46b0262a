import QtQuick
import QtQuick.Controls

// A round, borderless icon button.
ToolButton {
    id: button
    property string glyph
    property real size: 24
    property color glyphColor: "white"
    implicitWidth: size * 2
    implicitHeight: size * 2
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.glyph
            size: button.size
            color: button.glyphColor
        }
    }
}
