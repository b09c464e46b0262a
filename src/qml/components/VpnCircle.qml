import QtQuick
import QtQuick.Controls

// The connect button: a ring around a gradient disc with a white key icon, in the colour of the
// VPN status (given by the screen, from the theme), with a soft halo while connecting or connected. Only transitions animate
// (size 400 ms, halo 600 ms); nothing runs while the state stays put.
Item {
    id: circle
    objectName: "vpnCircle"

    property string status: "disconnected"
    property color tone
    property real diameter: 140
    // What a tap does and the state, for screen readers ("连接 VPN，当前未连接").
    property string accessibleName
    signal tapped()

    // A button to the keyboard and to assistive technology: Tab reaches it, Enter or Space taps;
    // its name changes with the state, which a screen reader announces while it has focus.
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.focusable: true
    Accessible.onPressAction: circle.tapped()
    Keys.onReturnPressed: circle.tapped()
    Keys.onEnterPressed: circle.tapped()
    Keys.onSpacePressed: circle.tapped()

    readonly property bool glowing: status === "connecting" || status === "connected"

    property real animatedDiameter: diameter
    Behavior on animatedDiameter { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }
    property color animatedTone: tone
    Behavior on animatedTone { ColorAnimation { duration: 400 } }
    property real haloStrength: glowing ? 1 : 0
    Behavior on haloStrength { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }

    implicitWidth: diameter * 1.6
    implicitHeight: diameter * 1.6

    // The halo: a radial fade painted once per colour; its strength only changes opacity and scale.
    Canvas {
        id: halo
        objectName: "vpnHalo"
        anchors.centerIn: parent
        width: circle.diameter * 1.6
        height: width
        visible: circle.haloStrength > 0.01
        opacity: circle.haloStrength
        scale: 0.85 + 0.15 * circle.haloStrength
        property color paintTone: circle.tone
        onPaintToneChanged: requestPaint()
        onWidthChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const r = width / 2
            const g = ctx.createRadialGradient(r, r, r * 0.55, r, r, r)
            g.addColorStop(0, Qt.rgba(paintTone.r, paintTone.g, paintTone.b, 0.55))
            g.addColorStop(0.5, Qt.rgba(paintTone.r, paintTone.g, paintTone.b, 0.18))
            g.addColorStop(1, Qt.rgba(paintTone.r, paintTone.g, paintTone.b, 0))
            ctx.fillStyle = g
            ctx.fillRect(0, 0, width, height)
        }
    }

    Rectangle {
        id: ring
        objectName: "vpnRing"
        anchors.centerIn: parent
        width: circle.animatedDiameter
        height: width
        radius: width / 2
        color: "transparent"
        border.width: Math.max(3, width * 0.03)
        border.color: circle.animatedTone

        Rectangle {
            id: disc
            anchors.centerIn: parent
            width: parent.width - parent.border.width * 2 - circle.animatedDiameter * 0.1
            height: width
            radius: width / 2
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.lighter(circle.animatedTone, 1.2) }
                GradientStop { position: 1.0; color: Qt.darker(circle.animatedTone, 1.45) }
            }
            Icon {
                anchors.centerIn: parent
                name: "key"
                size: circle.animatedDiameter * 0.36
                color: "white"
            }
        }
    }

    FocusRing {
        target: circle
        x: ring.x - inset
        y: ring.y - inset
        width: ring.width + inset * 2
        height: ring.height + inset * 2
        inset: 6
        radius: width / 2
    }

    MouseArea {
        objectName: "vpnCircleButton"
        anchors.centerIn: parent
        width: circle.animatedDiameter
        height: width
        cursorShape: Qt.PointingHandCursor
        onClicked: circle.tapped()
    }
}
