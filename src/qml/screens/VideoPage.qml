// The video catalogue: free and paid tabs of cards. Pushed on the root StackView; takes no
// arguments. The logic (card contents, tap rule, VPN check) is VideoPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelvory
import "../components"

Page {
    id: page
    objectName: "videoPage"
    Accessible.name: "视频专区"
    background: Rectangle { color: "black" }

    // Every size on this page is a multiple of s, from the window's current size.
    readonly property real s: {
        const w = Window.width > 0 ? Window.width : width
        const h = Window.height > 0 ? Window.height : height
        return Math.max(0.5, (w / 390 + h / 844) / 2)
    }

    VideoPageController {
        id: controller
        videoProvider: VideoProvider
        authProvider: AuthProvider
        vpnProvider: VpnProvider
        onOpenPlayer: (video) => page.openPlayer(video)
    }

    // The player page above this one, for one record.
    function openPlayer(video) {
        const view = page.StackView.view
        if (view)
            view.push(Qt.resolvedUrl("VideoPlayPage.qml"), { video: video })
    }

    Component.onCompleted: VideoProvider.loadVideos()

    // Keyboard: Escape goes back; the first focus is the grid of the tab in front (the back
    // button while it has no cards).
    Keys.onEscapePressed: page.goBack()
    function goBack() {
        if (page.StackView.view)
            page.StackView.view.pop()
    }
    function focusFirst() {
        const grids = [freeGrid, paidGrid]
        if (!grids[page.selectedTab].focusGrid())
            backButton.forceActiveFocus(Qt.TabFocusReason)
    }
    StackView.onActivated: focusFirst()

    // The selected tab (0 free, 1 paid): a tap on a segment or a swipe changes it.
    property int selectedTab: 0
    onSelectedTabChanged: if (pager.currentIndex !== selectedTab) pager.setCurrentIndex(selectedTab)

    // The VPN check counts from the first frame drawn with this page on screen.
    Connections {
        id: firstFrame
        target: page.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            controller.firstFrameShown()
        }
    }

    header: Rectangle {
        color: "transparent"
        implicitHeight: topBar.implicitHeight + tabStrip.implicitHeight + 14 * page.s

        RowLayout {
            id: topBar
            anchors { left: parent.left; right: parent.right; top: parent.top }
            anchors.leftMargin: 4 * page.s
            anchors.rightMargin: 4 * page.s
            height: 52 * page.s

            IconButton {
                id: backButton
                objectName: "videoBackButton"
                text: "返回"
                glyph: "arrow_back"
                size: 24 * page.s
                onClicked: page.goBack()
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "视频专区"
                color: "white"
                font.bold: true
                font.pixelSize: 18 * page.s * Theme.textScale
            }
            IconButton {
                objectName: "videoRefreshButton"
                text: "刷新"
                glyph: "refresh"
                size: 24 * page.s
                onClicked: VideoProvider.loadVideos()
            }
        }

        // Two segments in a faintly lighter rounded strip; the selected one is a white pill.
        Rectangle {
            id: tabStrip
            objectName: "videoTabBar"
            anchors { left: parent.left; right: parent.right; top: topBar.bottom }
            anchors.leftMargin: 16 * page.s
            anchors.rightMargin: 16 * page.s
            implicitHeight: 40 * page.s
            height: implicitHeight
            radius: height / 2
            color: Qt.rgba(1, 1, 1, 0.08)

            Row {
                anchors.fill: parent
                anchors.margins: 4 * page.s
                TabSegment {
                    id: freeTab
                    objectName: "freeTab"
                    s: page.s
                    selected: page.selectedTab === 0
                    label: "🆓 免费 (" + VideoProvider.freeVideos.length + ")"
                    spokenLabel: "免费视频，" + VideoProvider.freeVideos.length + " 个"
                    onTapped: page.selectedTab = 0
                    Keys.onRightPressed: { paidTab.forceActiveFocus(Qt.TabFocusReason); page.selectedTab = 1 }
                }
                TabSegment {
                    id: paidTab
                    objectName: "paidTab"
                    s: page.s
                    selected: page.selectedTab === 1
                    label: "💎 付费 (" + VideoProvider.paidVideos.length + ")"
                    spokenLabel: "付费视频，" + VideoProvider.paidVideos.length + " 个"
                    onTapped: page.selectedTab = 1
                    Keys.onLeftPressed: { freeTab.forceActiveFocus(Qt.TabFocusReason); page.selectedTab = 0 }
                }
            }
        }
    }

    component TabSegment: Rectangle {
        id: segment
        property real s: 1
        property bool selected
        property string label
        property string spokenLabel
        signal tapped()
        // A page tab: Tab reaches the selected one, Left/Right move to the other and select it.
        activeFocusOnTab: selected || activeFocus
        Accessible.role: Accessible.PageTab
        Accessible.name: spokenLabel
        Accessible.selectable: true
        Accessible.selected: selected
        Accessible.focusable: true
        Accessible.onPressAction: segment.tapped()
        Keys.onReturnPressed: segment.tapped()
        Keys.onEnterPressed: segment.tapped()
        Keys.onSpacePressed: segment.tapped()
        FocusRing { radius: segment.radius + 3 }
        width: parent.width / 2
        height: parent.height
        radius: height / 2
        color: selected ? "white" : "transparent"
        Label {
            objectName: segment.objectName + "Label"
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: segment.label
            color: segment.selected ? "black" : Qt.rgba(1, 1, 1, 0.6)
            font.pixelSize: 14 * segment.s * Theme.textScale
            font.bold: segment.selected
        }
        TapHandler { onTapped: segment.tapped() }
    }

    SwipeView {
        id: pager
        objectName: "videoPager"
        Accessible.name: page.selectedTab === 0 ? "免费视频" : "付费视频"
        anchors.fill: parent
        clip: true
        onCurrentIndexChanged: page.selectedTab = currentIndex

        VideoGrid {
            id: freeGrid
            objectName: "freeGrid"
            current: page.selectedTab === 0
            s: page.s
            free: true
            videos: VideoProvider.freeVideos
            controller: controller
        }
        VideoGrid {
            id: paidGrid
            objectName: "paidGrid"
            current: page.selectedTab === 1
            s: page.s
            free: false
            videos: VideoProvider.paidVideos
            controller: controller
        }
    }
}
