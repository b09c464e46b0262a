// One tab of the video page: loading, error, grid or empty view, in that order of precedence.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zelvory

// A focus scope: the pager gives the tab in front the focus, which passes on to its grid.
FocusScope {
    id: grid
    property real s: 1
    property bool free: true
    property var videos: []
    property var controller
    // The tab in front: only its grid is in the Tab order.
    property bool current: true
    // The grid takes the focus for this tab (the page calls it on a tab change and on entry).
    function focusGrid() {
        if (view.visible)
            view.forceActiveFocus(Qt.TabFocusReason)
        return view.visible
    }

    readonly property bool empty: !videos || videos.length === 0
    readonly property string view: VideoProvider.isLoading && empty ? "loading"
                                  : VideoProvider.errorMessage !== "" && empty ? "error"
                                  : !empty ? "grid" : "empty"

    Column {
        objectName: grid.objectName + "Loading"
        visible: grid.view === "loading"
        anchors.centerIn: parent
        spacing: 12 * grid.s
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: parent.visible
            Material.accent: "white"
            width: 36 * grid.s
            height: width
        }
        Label {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: "加载中..."
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: 14 * grid.s * Theme.textScale
        }
    }

    Column {
        objectName: grid.objectName + "Error"
        visible: grid.view === "error"
        anchors.centerIn: parent
        width: parent.width - 48 * grid.s
        spacing: 14 * grid.s
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "error_outline"
            size: 56 * grid.s
            color: Qt.rgba(1, 1, 1, 0.5)
        }
        Label {
            objectName: grid.objectName + "ErrorText"
            textFormat: Text.PlainText
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: VideoProvider.errorMessage
            color: Qt.rgba(1, 1, 1, 0.8)
            font.pixelSize: 14 * grid.s * Theme.textScale
        }
        Button {
            objectName: grid.objectName + "Retry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "重试"
            Accessible.name: text
            font.pixelSize: 14 * Theme.textScale // the style's caption size
            highlighted: true
            Material.accent: Theme.seed
            onClicked: VideoProvider.loadVideos()
        }
    }

    Column {
        objectName: grid.objectName + "Empty"
        visible: grid.view === "empty"
        anchors.centerIn: parent
        spacing: 12 * grid.s
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: grid.free ? "video_library" : "lock"
            size: 72 * grid.s
            color: Qt.rgba(1, 1, 1, 0.25)
        }
        Label {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: grid.free ? "暂无免费视频" : "暂无付费视频"
            color: Qt.rgba(1, 1, 1, 0.6)
            font.pixelSize: 15 * grid.s * Theme.textScale
        }
    }

    GridView {
        id: view
        objectName: grid.objectName + "View"
        visible: grid.view === "grid"
        anchors.fill: parent
        anchors.margins: 16 * grid.s - spacing / 2
        readonly property real spacing: 14 * grid.s
        cellWidth: width / 2
        cellHeight: (cellWidth - spacing) / 0.75 + spacing
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: grid.videos
        // Arrow keys move between the cards; the current card holds the focus.
        keyNavigationEnabled: true
        activeFocusOnTab: grid.current || activeFocus
        focus: true
        highlightFollowsCurrentItem: false
        Accessible.role: Accessible.List
        Accessible.name: grid.free ? "免费视频" : "付费视频"
        delegate: FocusScope {
            required property int index
            width: view.cellWidth
            height: view.cellHeight
            VideoCard {
                focus: true
                anchors.fill: parent
                anchors.margins: view.spacing / 2
                s: grid.s
                info: grid.controller.card(grid.free, parent.index)
                onClicked: grid.controller.tap(grid.free, parent.index)
            }
        }
    }
}
