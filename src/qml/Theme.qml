pragma Singleton
import QtQuick
import Zelvory

// Colours of the app, derived from a blue seed (light scheme only).
QtObject {
    readonly property color seed: "#2196F3"
    readonly property color primary: "#1565C0"
    readonly property color textOnPrimary: "#FFFFFF"
    readonly property color surface: "#FDFCFF"
    readonly property color background: "#F5F7FB"
    readonly property color textOnSurface: "#1A1C1E"
    readonly property color muted: "#73777F"
    // Neutral state on the dark home screen (no account, nothing to offer).
    readonly property color neutral: "#8A93A8"
    readonly property color success: "#4CAF50"
    readonly property color warning: "#FF9800"
    readonly property color error: "#F44336"
    // The keyboard focus outline (FocusRing) on the dark screens and dialogs; the light login
    // screen uses primary.
    readonly property color focusRing: "#6EA8FF"
    // The desktop's font size against the one the screens were designed at; every font size
    // multiplies by it.
    readonly property real textScale: PlatformFont.textScale
    readonly property string fontFamily: "Noto Sans CJK SC"
    // fonts-noto-cjk; the generic "serif" would resolve to a Latin face without CJK glyphs.
    readonly property string serifFontFamily: "Noto Serif CJK SC"
}
