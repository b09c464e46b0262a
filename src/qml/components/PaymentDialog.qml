// Payment instructions (Alipay QR image, the remark to write, support group, payment hours).
//
// Main.qml holds the one instance; it draws whatever the C++ singleton PaymentController asks
// for, so any screen opens it without a reference to this file:
//     PaymentController.showVpnPayment(function() { VpnProvider.resetToDisconnected() })
//     PaymentController.showVideoPayment(AuthProvider.email, video.id, video.price)
// From C++: zv::PaymentController::instance()->showVpnPayment(callback) / showVideoPayment(...).
// The close button runs the membership variant's callback once; a tap outside (or Escape)
// leaves the dialog open. A request while the dialog is shown opens no second one.
import QtQuick
import QtQuick.Controls
import Zelvory

Popup {
    id: dialog
    objectName: "paymentPopup"
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    padding: 0

    // The window width, taken once when the dialog opens.
    property real screenWidth: 390
    readonly property bool compact: screenWidth < 360
    readonly property real qrSide: Math.min(200, Math.max(140, screenWidth * 0.42))
    readonly property real headingSize: compact ? 16 : 18
    readonly property real titleSize: compact ? 13 : 14
    readonly property real textSize: compact ? 11.5 : 12.5
    readonly property real gap: compact ? 10 : 14

    width: Math.min(screenWidth * 0.9, 440)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? Math.max(8, (parent.height - height) / 2) : 0

    Overlay.modal: Rectangle { color: Theme.scrim }

    Connections {
        target: PaymentController
        function onChanged() { dialog._sync() }
    }
    Component.onCompleted: _sync()

    function _sync() {
        if (PaymentController.isOpen && !opened) {
            screenWidth = parent ? parent.width : 390
            open()
        } else if (!PaymentController.isOpen && (opened || visible)) {
            close()
        }
    }

    background: Rectangle {
        color: Theme.dialogCard
        radius: 20
        border.color: Theme.dialogBorder
        border.width: 1
    }

    contentItem: Flickable {
        objectName: "paymentDialog"
        readonly property bool compact: dialog.compact
        implicitHeight: Math.min(body.implicitHeight, (dialog.parent ? dialog.parent.height : 800) - 16)
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: body
            width: parent.width
            topPadding: dialog.compact ? 18 : 24
            bottomPadding: dialog.compact ? 18 : 24
            leftPadding: dialog.compact ? 14 : 20
            rightPadding: dialog.compact ? 14 : 20
            spacing: dialog.gap

            Label {
                objectName: "paymentHeading"
                textFormat: Text.PlainText
                width: body.width - body.leftPadding - body.rightPadding
                horizontalAlignment: Text.AlignHCenter
                text: "支付宝扫码支付"
                color: "white"
                font.pixelSize: dialog.headingSize * Theme.textScale
                font.bold: true
            }

            Rectangle {
                objectName: "paymentQrBox"
                anchors.horizontalCenter: parent.horizontalCenter
                width: dialog.qrSide
                height: dialog.qrSide
                radius: 12
                color: "white"

                Image {
                    id: qrImage
                    objectName: "paymentQrImage"
                    anchors.fill: parent
                    anchors.margins: 8
                    source: PaymentController.qrImageUrl
                    fillMode: Image.PreserveAspectFit
                    smooth: false
                    asynchronous: false
                    visible: status === Image.Ready
                }
                Icon {
                    objectName: "paymentQrMissingIcon"
                    anchors.centerIn: parent
                    visible: qrImage.status !== Image.Ready
                    name: "qr_code"
                    size: dialog.qrSide * 0.6
                    color: "#9E9E9E"
                }
            }

            TipItem {
                objectName: "paymentNoteRow"
                width: body.width - body.leftPadding - body.rightPadding
                icon: "priority_high"
                iconColor: Theme.success
                title: PaymentController.noteTitle
                text: PaymentController.noteText
                compact: dialog.compact
                titleSize: dialog.titleSize
                textSize: dialog.textSize
            }
            TipItem {
                objectName: "paymentSupportRow"
                width: body.width - body.leftPadding - body.rightPadding
                icon: "forum"
                iconColor: Theme.highlight
                title: "有问题请加群咨询"
                isLink: true
                link: PaymentController.supportLink
                compact: dialog.compact
                titleSize: dialog.titleSize
                textSize: dialog.textSize
                onLinkActivated: PaymentController.openSupportLink()
            }
            TipItem {
                objectName: "paymentTimeRow"
                width: body.width - body.leftPadding - body.rightPadding
                icon: "schedule"
                iconColor: Theme.warning
                title: "支付时间建议"
                text: "最好在北京时间 8:00 - 23:00 进行支付，小助理会即时处理。"
                compact: dialog.compact
                titleSize: dialog.titleSize
                textSize: dialog.textSize
            }
        }
    }

    onOpened: closeButton.forceActiveFocus()

    RoundButton {
        id: closeButton
        objectName: "paymentCloseButton"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 6
        width: 36
        height: 36
        flat: true
        padding: 0
        // The first focus; Escape does nothing on this dialog.
        focus: true
        text: "关闭"
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Icon { name: "close"; size: 20; color: Theme.dialogSubtle }
        background: Rectangle { radius: 18; color: parent.pressed ? "#33FFFFFF" : "transparent" }
        onClicked: PaymentController.close()
        FocusRing { radius: width / 2 }
    }
}
