import QtQuick
import Zelvory

// The pending-message dialog bound to its provider; the window loads this file with the first
// message.
PendingMessageDialog {
    shown: PendingMessageProvider.dialogVisible
    title: PendingMessageProvider.dialogTitle
    content: PendingMessageProvider.dialogContent
    busy: PendingMessageProvider.dialogBusy
    notice: PendingMessageProvider.dialogNotice
    onConfirmed: PendingMessageProvider.confirmDialog()
}
