// Full-screen player for one catalogue record (`video`). Pushed by the video page; the logic
// (local copy or network plus download, time-out, position, controls) is VideoPlayController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtMultimedia
import Zelvory
import "../components"

Page {
    id: page
    objectName: "videoPlayPage"
    Accessible.name: "视频播放"
    property var video: ({})
    background: Rectangle { color: "black" }

    readonly property real s: {
        const w = Window.width > 0 ? Window.width : width
        const h = Window.height > 0 ? Window.height : height
        return Math.max(0.5, (w / 390 + h / 844) / 2)
    }

    VideoPlayController {
        id: controller
        objectName: "videoPlayController"
        video: page.video
        videoOutput: videoOut
        onCloseRequested: {
            const view = page.StackView.view
            if (view && view.currentItem === page)
                view.pop()
        }
    }

    Component.onCompleted: controller.start()

    // Keyboard: Escape goes back, Space plays or pauses, any other key shows hidden controls.
    // The first focus is the play/pause button (the back button while the controls are hidden).
    Keys.onEscapePressed: controller.back()
    Keys.onSpacePressed: controller.togglePlay()
    Keys.onPressed: event => {
        if (!controller.showControls && event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
            controller.tapVideo()
    }
    function focusFirst() {
        if (playPause.visible)
            playPause.forceActiveFocus(Qt.TabFocusReason)
        else
            backButton.forceActiveFocus(Qt.TabFocusReason)
    }
    StackView.onActivated: focusFirst()
    StackView.onRemoved: controller.tearDown()

    // A video in the background is paused and stays paused on return.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if ((Qt.application.state === Qt.ApplicationSuspended || Qt.application.state === Qt.ApplicationHidden)
                    && controller.isPlaying)
                controller.togglePlay()
        }
    }

    header: Rectangle {
        color: "black"
        implicitHeight: 52 * page.s
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4 * page.s
            spacing: 4 * page.s
            IconButton {
                id: backButton
                objectName: "playerBackButton"
                text: "返回"
                glyph: "arrow_back"
                size: 24 * page.s
                onClicked: controller.back()
            }
            Label {
                objectName: "playerTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: controller.title
                color: "white"
                font.pixelSize: 17 * page.s * Theme.textScale
                elide: Text.ElideRight
            }
        }
    }

    // Failed: the text and a retry button instead of the video.
    Column {
        objectName: "playerError"
        visible: controller.errorMessage !== ""
        anchors.centerIn: parent
        width: parent.width - 48 * page.s
        spacing: 14 * page.s
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "error_outline"
            size: 56 * page.s
            color: Qt.rgba(1, 1, 1, 0.5)
        }
        Label {
            objectName: "playerErrorText"
            textFormat: Text.PlainText
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: controller.errorMessage
            color: Qt.rgba(1, 1, 1, 0.85)
            font.pixelSize: 15 * page.s * Theme.textScale
        }
        Button {
            objectName: "playerRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "重试"
            Accessible.name: text
            highlighted: true
            font.pixelSize: 14 * Theme.textScale // the style's caption size
            Material.accent: Theme.seed
            onClicked: controller.retry()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
    }

    // The video area: one tap target (shows or hides the controls).
    Item {
        id: videoArea
        objectName: "playerVideoArea"
        anchors.fill: parent
        visible: controller.errorMessage === ""

        TapHandler { onTapped: controller.tapVideo() }

        VideoOutput {
            id: videoOut
            objectName: "playerVideoOutput"
            anchors.fill: parent
            fillMode: VideoOutput.PreserveAspectFit
        }

        BusyIndicator {
            objectName: "playerSpinner"
            anchors.centerIn: parent
            running: controller.isLoading
            visible: running
            Material.accent: "white"
        }

        Column {
            objectName: "playerControls"
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            visible: controller.showControls && !controller.isLoading

            Text {
                objectName: "playerDescription"
                textFormat: Text.PlainText
                visible: controller.hasDescription
                anchors { left: parent.left; right: parent.right; leftMargin: 18 * page.s; rightMargin: 18 * page.s }
                bottomPadding: 20 * page.s
                text: controller.description
                color: "#FFE4EC"
                font.family: Theme.serifFontFamily
                font.pixelSize: 17 * page.s * Theme.textScale
                font.weight: Font.Medium
                font.letterSpacing: 1.0
                lineHeight: 1.4
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                style: Text.Raised
                styleColor: "#99000000"
            }

            // The progress bar: slider, then time, play/pause, duration.
            Rectangle {
                objectName: "playerProgressBar"
                width: parent.width
                height: bar.implicitHeight
                color: Qt.rgba(0, 0, 0, 0.6)

                Column {
                    id: bar
                    anchors { left: parent.left; right: parent.right; leftMargin: 12 * page.s; rightMargin: 12 * page.s }
                    topPadding: 8 * page.s
                    bottomPadding: 16 * page.s

                    Slider {
                        id: slider
                        objectName: "playerSlider"
                        Accessible.name: "播放进度"
                        width: parent.width
                        from: 0
                        to: 1
                        value: controller.sliderValue
                        onMoved: controller.seekToFraction(value)
                        background: Rectangle {
                            x: slider.leftPadding
                            y: slider.topPadding + slider.availableHeight / 2 - height / 2
                            width: slider.availableWidth
                            height: 3.5 * page.s
                            radius: height / 2
                            color: Qt.rgba(1, 1, 1, 0.25)
                            Rectangle {
                                width: slider.visualPosition * parent.width
                                height: parent.height
                                radius: height / 2
                                color: Theme.seed
                            }
                        }
                        handle: Rectangle {
                            x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                            y: slider.topPadding + slider.availableHeight / 2 - height / 2
                            width: 14 * page.s
                            height: width
                            radius: width / 2
                            color: "white"
                            Rectangle {
                                anchors.centerIn: parent
                                width: 28 * page.s
                                height: width
                                radius: width / 2
                                color: Qt.rgba(1, 1, 1, 0.15)
                                visible: slider.pressed
                            }
                        }
                    }

                    RowLayout {
                        width: parent.width - 8 * page.s
                        x: 4 * page.s
                        Label {
                            objectName: "playerPosition"
                            textFormat: Text.PlainText
                            text: controller.positionText
                            color: Qt.rgba(1, 1, 1, 0.7)
                            font.pixelSize: 12 * page.s * Theme.textScale
                        }
                        Item { Layout.fillWidth: true }
                        RoundButton {
                            id: playPause
                            objectName: "playerPlayPause"
                            // Not drawn; what a screen reader says.
                            text: controller.isPlaying ? "暂停" : "播放"
                            Accessible.name: text
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            implicitWidth: 28 * page.s + 16 * page.s
                            implicitHeight: implicitWidth
                            flat: true
                            onClicked: controller.togglePlay()
                            FocusRing { radius: width / 2 }
                            contentItem: Item {
                                Icon {
                                    anchors.centerIn: parent
                                    name: controller.isPlaying ? "pause" : "play_arrow"
                                    size: 28 * page.s
                                    color: "white"
                                }
                            }
                        }
                        Item { Layout.fillWidth: true }
                        Label {
                            objectName: "playerDuration"
                            textFormat: Text.PlainText
                            text: controller.durationText
                            color: Qt.rgba(1, 1, 1, 0.7)
                            font.pixelSize: 12 * page.s * Theme.textScale
                        }
                    }
                }
            }
        }
    }
}
