import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelvory
import "../components"

// The main screen: account header with the membership chip, the pager of cards (the VPN connect
// circle, then the entry to the video section), the page indicator, the speed panel and the
// slogans. HomeController holds the
// rules; this file draws its state and forwards taps.
Page {
    id: home
    objectName: "homeScreen"
    // A page is a named pane to screen readers.
    Accessible.name: "首页"

    readonly property var appWindow: ApplicationWindow.window
    readonly property real windowWidth: appWindow ? appWindow.width : width
    readonly property real windowHeight: appWindow ? appWindow.height : height
    // Wider than 600 and wider than tall: smaller sizes, same content.
    readonly property bool isWide: windowWidth > 600 && windowWidth > windowHeight
    // The card in front; set by a swipe (or by code that wants another card in front).
    property int currentPage: 0
    onCurrentPageChanged: {
        if (pager.currentIndex !== currentPage)
            pager.currentIndex = currentPage
        controller.rebuilt()
    }

    // The cards of the pager, in order; a further card is one more Component here.
    property list<Component> cards: [vpnCardComponent, videoCardComponent]
    // Each card's keyboard target, registered by the card (index -> item).
    property var _cardTargets: ({})

    // Keyboard: a card's target takes the focus and the pager brings that card to the front.
    function focusCard(index) {
        if (index < 0 || index >= cards.length)
            return
        currentPage = index
        const target = _cardTargets[index]
        if (target)
            target.forceActiveFocus(Qt.TabFocusReason)
    }
    // First focus on this screen: the connect circle.
    function focusFirst() {
        focusCard(currentPage)
    }
    StackView.onActivated: focusFirst()

    HomeController {
        id: controller
        auth: AuthProvider
        vpn: VpnProvider
        videos: VideoProvider
        pendingMessages: PendingMessageProvider
        screen: home
        onOpenRouteRequested: route => home.appWindow.pushRoute(route)
        onOpenVideoPageRequested: {
            const view = home.StackView.view
            if (view)
                view.push(Qt.resolvedUrl("VideoPage.qml"))
        }
        onMessageRequested: (text, durationMs) => home.appWindow.showMessageBar(text, "info", durationMs)
        onErrorDialogRequested: message => errorDialog.load().show(message)
        onKickedDialogRequested: kickedDialog.load().show()
        onSpeedTestRequested: speedPanel.startTest()
    }

    // The start steps run once the first frame is on screen.
    property bool _firstFrameSeen: false
    Connections {
        target: home.appWindow
        enabled: !home._firstFrameSeen
        function onFrameSwapped() {
            home._firstFrameSeen = true
            home.focusFirst()
            controller.firstShow()
        }
    }
    onWidthChanged: controller.rebuilt()
    onHeightChanged: controller.rebuilt()

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.darkTop }
            GradientStop { position: 1.0; color: Theme.darkBottom }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + column.y * 2)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            x: home.isWide ? 32 : 20
            y: home.isWide ? 16 : 24
            width: flick.width - x * 2
            height: Math.max(flick.height - y * 2, implicitHeight)
            spacing: home.isWide ? 10 : 16

            // Header: product word, account, membership chip.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ColumnLayout {
                    spacing: 2
                    Label {
                        objectName: "homeTitle"
                        textFormat: Text.PlainText
                        text: "Zelvory"
                        color: Theme.textOnDark
                        font.pixelSize: (home.isWide ? 26 : 30) * Theme.textScale
                        font.bold: true
                    }
                    Label {
                        objectName: "homeAccountText"
                        textFormat: Text.PlainText
                        Layout.maximumWidth: column.width * 0.6
                        text: controller.accountText
                        color: Theme.neutral
                        font.pixelSize: 13 * Theme.textScale
                        elide: Text.ElideRight
                    }
                }
                Item { Layout.fillWidth: true }
                Rectangle {
                    id: chip
                    objectName: "membershipChip"
                    // Logged out: the neutral tone, whatever membership the last account had.
                    readonly property color tone: !controller.isLoggedIn ? Theme.neutral
                                                : controller.isMember ? Theme.positive : Theme.warning
                    Layout.alignment: Qt.AlignVCenter
                    implicitWidth: chipText.implicitWidth + 24
                    implicitHeight: chipText.implicitHeight + 10
                    radius: height / 2
                    color: Qt.rgba(tone.r, tone.g, tone.b, 0.14)
                    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.6)
                    Label {
                        id: chipText
                        objectName: "membershipChipText"
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: controller.membershipText
                        color: chip.tone
                        font.pixelSize: 13 * Theme.textScale
                        font.bold: true
                    }
                }
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: home.isWide ? 0 : 8 }

            ListView {
                id: pager
                objectName: "homePager"
                readonly property real cardWidth: width * 0.72
                Layout.fillWidth: true
                Layout.preferredHeight: home.isWide ? 200 : 280
                orientation: ListView.Horizontal
                snapMode: ListView.SnapOneItem
                highlightRangeMode: ListView.StrictlyEnforceRange
                preferredHighlightBegin: (width - cardWidth) / 2
                preferredHighlightEnd: (width + cardWidth) / 2
                highlightMoveDuration: 300
                boundsBehavior: Flickable.StopAtBounds
                model: home.cards.length
                // Focus scopes down to the card: the view gives its current delegate the focus,
                // and the card's keyboard target keeps it inside.
                delegate: FocusScope {
                    width: pager.cardWidth
                    height: pager.height
                    opacity: ListView.isCurrentItem ? 1 : 0.45
                    Behavior on opacity { NumberAnimation { duration: 300 } }
                    Loader {
                        focus: true
                        anchors.fill: parent
                        anchors.margins: 6
                        sourceComponent: home.cards[index]
                    }
                }
                // A swipe chooses the card in front; nothing else may. Relayouts (the window's
                // first sizing, a resize) move the highlight range under the cards, and the view
                // would take whichever card is in the range then: put the chosen one back.
                function restorePage() {
                    if (currentIndex !== home.currentPage)
                        currentIndex = home.currentPage
                    positionViewAtIndex(home.currentPage, ListView.SnapPosition)
                }
                onWidthChanged: Qt.callLater(restorePage)
                onCurrentIndexChanged: {
                    if (moving)
                        home.currentPage = currentIndex
                    else if (currentIndex !== home.currentPage)
                        Qt.callLater(restorePage)
                }
                onMovementEnded: home.currentPage = currentIndex
            }

            // Page indicator.
            Row {
                objectName: "pageIndicator"
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Repeater {
                    model: home.cards.length
                    Rectangle {
                        objectName: "pageDot"
                        readonly property bool current: index === home.currentPage
                        width: current ? 22 : 8
                        height: 8
                        radius: 4
                        color: current ? Theme.highlight : Theme.inactiveDot
                        Behavior on width { NumberAnimation { duration: 300 } }
                        Behavior on color { ColorAnimation { duration: 300 } }
                    }
                }
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: home.isWide ? 0 : 8 }

            // The speed panel's place.
            Rectangle {
                objectName: "speedPanelBox"
                Layout.alignment: Qt.AlignHCenter
                visible: speedPanel.isConnected
                implicitWidth: speedPanel.implicitWidth + 16
                implicitHeight: speedPanel.implicitHeight
                radius: 14
                color: Theme.panelFill
                border.color: Theme.panelBorder
                SpeedTestWidget {
                    id: speedPanel
                    anchors.fill: parent
                    isConnected: controller.statusName === "connected"
                }
            }

            // Slogans: fixed, no timer, no paging.
            Row {
                objectName: "sloganRow"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
                spacing: home.isWide ? 14 : 10
                SloganItem { icon: "globe"; text: "欧美双线" }
                Rectangle { width: 1; height: 14; color: Theme.divider; anchors.verticalCenter: parent.verticalCenter }
                SloganItem { icon: "shield"; text: "隐私安全" }
                Rectangle { width: 1; height: 14; color: Theme.divider; anchors.verticalCenter: parent.verticalCenter }
                SloganItem { icon: "speed"; text: "无流量限制" }
            }
        }
    }

    Component {
        id: vpnCardComponent
        Rectangle {
            objectName: "vpnCard"
            radius: 24
            color: Theme.cardFill
            border.color: Theme.cardBorder
            Column {
                anchors.centerIn: parent
                spacing: home.isWide ? 6 : 12
                VpnCircle {
                    id: vpnCircle
                    anchors.horizontalCenter: parent.horizontalCenter
                    status: controller.statusName
                    tone: Theme.statusColor(controller.statusName)
                    accessibleName: controller.circleAccessibleName
                    Component.onCompleted: home._cardTargets[0] = vpnCircle
                    onActiveFocusChanged: if (activeFocus) home.currentPage = 0
                    Keys.onRightPressed: home.focusCard(1)
                    diameter: home.isWide ? 120 : 140
                    implicitWidth: diameter + 24
                    implicitHeight: diameter + 24
                    onTapped: controller.tapCircle()
                }
                Label {
                    objectName: "vpnStatusText"
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, pager.cardWidth - 24)
                    horizontalAlignment: Text.AlignHCenter
                    text: controller.statusText
                    // Announced when it changes.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "VPN 状态：" + text
                    color: Theme.statusTextColor(controller.statusName)
                    font.pixelSize: 16 * Theme.textScale
                    font.bold: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }
    }

    Component {
        id: videoCardComponent
        Rectangle {
            id: videoCard
            objectName: "videoCard"
            readonly property bool available: controller.videoCardAvailable
            readonly property color tone: available ? Theme.positive : Theme.neutral
            radius: 24
            color: Theme.cardFill
            border.width: available ? 2 : 1
            border.color: available ? Qt.rgba(tone.r, tone.g, tone.b, 0.7) : Theme.cardBorder
            Column {
                anchors.centerIn: parent
                spacing: home.isWide ? 6 : 12
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: home.isWide ? 96 : 112
                    height: width
                    radius: 24
                    color: Qt.rgba(videoCard.tone.r, videoCard.tone.g, videoCard.tone.b, 0.12)
                    border.color: Qt.rgba(videoCard.tone.r, videoCard.tone.g, videoCard.tone.b, 0.5)
                    Icon {
                        anchors.centerIn: parent
                        name: "play_arrow"
                        size: parent.width * 0.55
                        color: videoCard.tone
                    }
                }
                Label {
                    objectName: "videoCardTitle"
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "专属影院"
                    color: videoCard.available ? Theme.textOnDark : Theme.dimText
                    font.pixelSize: 18 * Theme.textScale
                    font.bold: true
                }
                Label {
                    objectName: "videoCardHint"
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: text !== ""
                    text: controller.videoCardHint
                    color: Theme.faintText
                    font.pixelSize: 13 * Theme.textScale
                }
            }
            TapHandler {
                onTapped: controller.tapVideoCard()
            }

            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: controller.videoCardAccessibleName
            Accessible.focusable: true
            Accessible.onPressAction: controller.tapVideoCard()
            Keys.onReturnPressed: controller.tapVideoCard()
            Keys.onEnterPressed: controller.tapVideoCard()
            Keys.onSpacePressed: controller.tapVideoCard()
            Keys.onLeftPressed: home.focusCard(0)
            Component.onCompleted: home._cardTargets[1] = videoCard
            onActiveFocusChanged: if (activeFocus) home.currentPage = 1
            FocusRing { radius: 28; inset: 4 }
        }
    }

    component SloganItem: Row {
        property string icon
        property alias text: sloganLabel.text
        spacing: 5
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: parent.icon
            size: 15
            color: Theme.faintText
        }
        Label {
            id: sloganLabel
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.faintText
            font.pixelSize: 12 * Theme.textScale
        }
    }

    // The dialogs are compiled and created when first asked for.
    LazyLoader {
        id: errorDialog
        url: Qt.resolvedUrl("../components/NoticeDialog.qml")
        initialProperties: ({ namePrefix: "vpnError", title: "提示", buttonText: "✕", buttonAccessibleName: "关闭" })
    }
    Connections {
        target: errorDialog.item
        function onDone() { controller.errorDialogClosed() }
    }

    LazyLoader {
        id: kickedDialog
        url: Qt.resolvedUrl("../components/NoticeDialog.qml")
        initialProperties: ({ namePrefix: "kicked", title: "账号已在其他设备登录", message: "当前设备已被强制下线", buttonText: "我知道了" })
    }
}
