pragma Singleton
import QtQuick
import Zelvory

// Colours of the app: the light login screen and dialogs derive from a blue seed; the home
// screen, its dialogs and the player draw on the dark palette below. Views take colours from
// here only, so that a state is drawn in the same tone everywhere.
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
    // The green of a good state (member, connected, the open video card): brighter than success
    // so that it reads on the dark screens.
    readonly property color positive: "#13FF43"
    // The blue of the idle connect circle, the current page dot and a running speed test.
    readonly property color highlight: "#4B8EFF"

    // Dark palette.
    readonly property color darkTop: "#111831"
    readonly property color darkBottom: "#070A14"
    // Translucent white over the dark background: the pager's cards and the speed panel's box.
    readonly property color cardFill: "#0AFFFFFF"
    readonly property color cardBorder: "#14FFFFFF"
    readonly property color panelFill: "#0DFFFFFF"
    readonly property color panelBorder: "#1FFFFFFF"
    readonly property color divider: "#2A3146"
    readonly property color inactiveDot: "#3A4257"
    // Text on the dark screens, from the brightest to the faintest.
    readonly property color textOnDark: "white"
    readonly property color dimText: "#B4BBCB"
    readonly property color faintText: "#6C7489"
    // Dialogs on the dark screens: the card, its outline, the body text and the link/button text.
    readonly property color dialogCard: "#1C2233"
    readonly property color dialogBorder: "#2E3650"
    readonly property color dialogText: "#C8CEE0"
    readonly property color dialogSubtle: "#B8BFD6"
    readonly property color link: "#6EA8FF"
    // Behind a modal dialog.
    readonly property color scrim: "#99000000"
    // The speed panel's figures.
    readonly property color figureText: "#8FC1FF"
    // The message bar's neutral tone.
    readonly property color messageInfo: "#323232"

    // VPN status tones. The circle and the status line under it share them; only the idle state
    // differs (blue circle, grey line). A status not in the table is idle.
    readonly property color statusIdle: highlight
    readonly property color statusIdleText: "#9AA3B5"
    readonly property var _statusTones: ({ "connecting": warning, "connected": positive, "failed": error })
    function statusColor(status) {
        return _statusTones[status] ?? statusIdle
    }
    function statusTextColor(status) {
        return _statusTones[status] ?? statusIdleText
    }

    // The keyboard focus outline (FocusRing) on the dark screens and dialogs; the light login
    // screen uses primary.
    readonly property color focusRing: "#6EA8FF"
    // The desktop's font size against the one the screens were designed at; every font size
    // multiplies by it.
    readonly property real textScale: PlatformFont.textScale
    readonly property string fontFamily: PlatformFont.family
    // fonts-noto-cjk; the generic "serif" would resolve to a Latin face without CJK glyphs.
    readonly property string serifFontFamily: "Noto Serif CJK SC"
}
