import QtQuick
import QtQuick.Controls
import Zelvory

// Shows the update service's dialogs over whatever screen is on top (each compiled and created when
// it opens), and its messages in the window's message bar.
Item {
    id: host
    objectName: "updateDialogHost"

    Loader {
        objectName: "updateDialogLoader"
        active: UpdateService.stage === UpdateService.Asking
        source: Qt.resolvedUrl("UpdateDialog.qml")
    }

    Loader {
        objectName: "updateProgressDialogLoader"
        active: UpdateService.stage === UpdateService.Downloading
        source: Qt.resolvedUrl("UpdateProgressDialog.qml")
    }

    Connections {
        target: UpdateService
        // The window's one message bar.
        function onMessageShown(text, durationMs) {
            const window = host.ApplicationWindow.window
            if (window)
                window.showMessageBar(text, "info", durationMs)
        }
    }
}
