// One video of the catalogue: cover (disk-cached, placeholder, fade, "🎬" fallback), title,
// author, id and the state badge. `info` is VideoPageController.card(record).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import Zelvory

Rectangle {
    id: card
    objectName: "videoCard"
    property real s: 1
    property var info: ({})
    signal clicked()

    radius: 20 * s
    border.width: s
    border.color: Qt.rgba(0.4, 0.6, 1, 0.25)
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: Qt.rgba(0.25, 0.45, 1, 0.16) }
        GradientStop { position: 1; color: Qt.rgba(0.25, 0.45, 1, 0.05) }
    }

    TapHandler { onTapped: card.clicked() }

    // The grid moves the focus between cards with the arrow keys; Enter or Space taps.
    Accessible.role: Accessible.Button
    Accessible.name: card.info.accessibleName || ""
    Accessible.focusable: true
    Accessible.onPressAction: card.clicked()
    Keys.onReturnPressed: card.clicked()
    Keys.onEnterPressed: card.clicked()
    Keys.onSpacePressed: card.clicked()
    FocusRing { radius: card.radius + 3 }

    // Cover: 7 of 11 parts of the height.
    Rectangle {
        id: coverBox
        objectName: "videoCover"
        x: 10 * card.s
        y: 10 * card.s
        width: card.width - 20 * card.s
        height: card.height * 7 / 11 - 20 * card.s
        radius: 14 * card.s
        color: "#2A2A2E"
        clip: true

        readonly property bool hasCover: (card.info.coverUrl || "") !== ""

        Rectangle {
            id: placeholder
            anchors.fill: parent
            color: "#313136"
            visible: opacity > 0
            opacity: coverBox.hasCover && cover.status === Image.Loading ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 100 } }
            BusyIndicator {
                anchors.centerIn: parent
                width: 24 * card.s
                height: width
                running: placeholder.visible
                Material.accent: Qt.rgba(1, 1, 1, 0.4)
            }
        }

        Image {
            id: cover
            objectName: "videoCoverImage"
            anchors.fill: parent
            source: coverBox.hasCover ? card.info.coverUrl : ""
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            cache: true
            sourceSize: Qt.size(Math.round(400 * Screen.devicePixelRatio), Math.round(225 * Screen.devicePixelRatio))
            opacity: status === Image.Ready ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }

        Label {
            objectName: "videoCoverFallback"
            textFormat: Text.PlainText
            anchors.centerIn: parent
            visible: !coverBox.hasCover || cover.status === Image.Error
            text: "🎬"
            font.pixelSize: 40 * card.s * Theme.textScale
        }
    }

    // Information: 4 of 11 parts of the height.
    Column {
        anchors {
            left: parent.left; right: parent.right
            leftMargin: 12 * card.s; rightMargin: 12 * card.s
        }
        y: card.height * 7 / 11 + 4 * card.s + (card.height * 4 / 11 - 14 * card.s - height) / 2
        spacing: 4 * card.s

        Label {
            objectName: "videoTitle"
            textFormat: Text.PlainText
            width: parent.width
            text: card.info.title || ""
            color: "white"
            font.weight: Font.DemiBold
            font.pixelSize: 14 * card.s * Theme.textScale
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Row {
            width: parent.width
            spacing: 4 * card.s
            Icon {
                name: "person_outline"
                size: 13 * card.s
                color: Qt.rgba(1, 1, 1, 0.55)
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "videoAuthor"
                textFormat: Text.PlainText
                width: parent.width - 17 * card.s
                text: card.info.author || ""
                color: Qt.rgba(1, 1, 1, 0.55)
                font.pixelSize: 12 * card.s * Theme.textScale
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Row {
            spacing: 0
            Label {
                textFormat: Text.PlainText
                text: "ID: "
                color: Qt.rgba(1, 1, 1, 0.35)
                font.pixelSize: 11 * card.s * Theme.textScale
            }
            Label {
                objectName: "videoId"
                textFormat: Text.PlainText
                text: card.info.idText || "0"
                color: Qt.rgba(1, 1, 1, 0.85)
                font.weight: Font.DemiBold
                font.pixelSize: 11 * card.s * Theme.textScale
            }
        }
    }

    // State badge over the cover's top-right corner.
    Rectangle {
        objectName: "videoBadge"
        property string kind: card.info.badge || ""
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 14 * card.s
        anchors.rightMargin: 14 * card.s
        radius: 12 * card.s
        width: badgeRow.implicitWidth + 16 * card.s
        height: badgeRow.implicitHeight + 8 * card.s
        color: kind === "own" ? Qt.rgba(0.61, 0.15, 0.69, 0.85)
             : kind === "price" ? Qt.rgba(1, 0.6, 0, 0.85)
             : Qt.rgba(0.3, 0.69, 0.31, 0.85)
        Row {
            id: badgeRow
            anchors.centerIn: parent
            spacing: 3 * card.s
            Icon {
                visible: parent.parent.kind === "purchased"
                name: "check_circle"
                size: 12 * card.s
                color: "white"
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "videoBadgeText"
                textFormat: Text.PlainText
                text: card.info.badgeText || ""
                color: "white"
                font.bold: true
                font.pixelSize: 11 * card.s * Theme.textScale
            }
        }
    }
}
