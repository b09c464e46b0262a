import QtQuick
import Zelvory

// The keyboard focus mark: a rounded outline around the target while it holds keyboard focus
// (controls: only focus from the keyboard, not from a click). Place it inside the target.
Rectangle {
    id: ring
    property Item target: parent
    property real inset: 3
    readonly property bool shown: !!target && (target.visualFocus !== undefined ? target.visualFocus : target.activeFocus)
    x: -inset
    y: -inset
    width: target ? target.width + inset * 2 : 0
    height: target ? target.height + inset * 2 : 0
    radius: 10
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing
    visible: shown
    z: 100
}
