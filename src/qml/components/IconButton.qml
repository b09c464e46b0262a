import QtQuick
import QtQuick.Controls

// A round, borderless icon button. `text` is not drawn: it is what a screen reader says
// ("返回", "刷新"), so every use sets it.
ToolButton {
    id: button
    property string glyph
    property real size: 24
    property color glyphColor: "white"
    implicitWidth: size * 2
    implicitHeight: size * 2
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.glyph
            size: button.size
            color: button.glyphColor
        }
    }
    FocusRing { radius: width / 2 }
}
