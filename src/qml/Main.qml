import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zelvory
import "screens"
import "components"

ApplicationWindow {
    id: root
    objectName: "rootWindow"
    title: "Zelvory VPN"
    width: 400
    height: 760
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    color: Theme.background
    font.family: Theme.fontFamily

    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.seed

    // The one named route. Anything can navigate through root.pushRoute().
    readonly property var routes: ({ "/register": "screens/RegisterScreen.qml" })

    function pushRoute(name, props) {
        const url = routes[name]
        if (url === undefined) {
            console.warn("unknown route", name)
            return null
        }
        return navigator.push(Qt.resolvedUrl(url), props || {})
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        // The screen on top holds the keyboard focus; each screen chooses its first control.
        focus: true
        initialItem: HomeScreen {}
        Component.onCompleted: LifecycleHooks.navigator = navigator
    }

    // Transient message bar over every screen: tone "success" (green), "error" (red) or "info";
    // durationMs <= 0 keeps the default of 4 s.
    function showMessageBar(text, tone, durationMs) {
        messageBar.show(text, tone, durationMs || 0)
    }
    function hideMessageBar() {
        messageBar.hide()
    }

    // Told once a run when the system keyring cannot keep the login (it may fail before the window).
    property bool keyringWarned: false
    function warnAboutKeyring() {
        if (keyringWarned || AuthProvider.keyringWarning === "")
            return
        keyringWarned = true
        showMessageBar(AuthProvider.keyringWarning, "error", 8000)
    }
    Component.onCompleted: warnAboutKeyring()
    Connections {
        target: AuthProvider
        function onKeyringWarningChanged() { root.warnAboutKeyring() }
    }

    // Dialogs that must appear over whatever screen is showing are parented here.
    Item {
        id: dialogLayer
        objectName: "dialogLayer"
        anchors.fill: parent
        z: 1000

        UpdateDialogHost { anchors.fill: parent }
        MessageBar { id: messageBar }

        // Created with the first message.
        LazyLoader {
            objectName: "pendingMessageLoader"
            anchors.fill: parent
            wanted: PendingMessageProvider.dialogVisible
            url: Qt.resolvedUrl("components/PendingMessageHost.qml")
        }
    }

    // The payment instructions, opened through the PaymentController singleton; created with the
    // first request.
    LazyLoader {
        objectName: "paymentLoader"
        wanted: PaymentController.isOpen
        url: Qt.resolvedUrl("components/PaymentDialog.qml")
    }
    property alias dialogLayer: dialogLayer
    property alias navigator: navigator
}
