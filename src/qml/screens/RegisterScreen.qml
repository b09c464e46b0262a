import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zelvory
import "../components"

// Log-in and registration with an e-mail address and a password (route "/register").
Page {
    id: screen
    objectName: "registerScreen"
    Accessible.name: isLoginMode ? "账号登录" : "账号注册"

    property bool isLoginMode: true
    property bool showPassword: false
    // Errors show from the first change of either field (or the first submission) on.
    property bool validating: false

    readonly property var appWindow: ApplicationWindow.window
    readonly property real windowWidth: appWindow ? appWindow.width : 390
    readonly property real windowHeight: appWindow ? appWindow.height : 844
    // Sizes follow a reference screen of 390 x 844.
    readonly property real s: (windowWidth / 390 + windowHeight / 844) / 2

    readonly property string emailError: validating ? controller.emailError(emailField.text) : ""
    readonly property string passwordError: validating ? controller.passwordError(passwordField.text) : ""

    function _submit() {
        validating = true
        controller.submit(emailField.text, passwordField.text, isLoginMode)
    }

    function _close() {
        const view = screen.StackView.view
        if (view && view.currentItem === screen)
            view.pop()
    }

    // Keyboard: the first focus is the e-mail field, Escape goes back.
    Keys.onEscapePressed: screen._close()
    StackView.onActivated: emailField.forceActiveFocus(Qt.TabFocusReason)

    RegisterController {
        id: controller
        auth: AuthProvider
        vpn: VpnProvider
        onSucceeded: {
            const message = screen.isLoginMode ? "登录成功" : "注册成功"
            const win = screen.appWindow
            screen._close()
            // A login the keyring cannot keep says so rather than a plain success.
            if (win)
                win.showMessageBar(AuthProvider.keyringWarning || message, AuthProvider.keyringWarning ? "error" : "success")
        }
        onFailed: message => {
            if (screen.appWindow)
                screen.appWindow.showMessageBar(message, "error")
        }
    }

    background: Rectangle { color: "white" }

    header: ToolBar {
        height: 56
        Material.background: "white"
        Material.elevation: 0
        ToolButton {
            objectName: "registerBackButton"
            text: "返回"
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing { radius: width / 2; border.color: Theme.primary }
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 4
            contentItem: Icon { name: "arrow_back"; size: 24; color: "black" }
            onClicked: screen._close()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Item {
            id: content
            width: flick.width
            // Centred vertically when the window is tall enough.
            height: Math.max(screen.windowHeight - 56 - 80, column.implicitHeight) + 80

            Column {
                id: column
                anchors.centerIn: parent
                width: Math.min(parent.width - 48 * screen.s, 480 * screen.s)
                spacing: 0

                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "key"
                    size: 80 * screen.s
                    color: Theme.primary
                }
                Item { width: 1; height: 24 * screen.s }
                Label {
                    objectName: "registerTitle"
                    textFormat: Text.PlainText
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.isLoginMode ? "登录" : "注册"
                    font.pixelSize: 28 * screen.s * Theme.textScale
                    font.bold: true
                    color: Theme.textOnSurface
                }
                Item { width: 1; height: 8 * screen.s; visible: screen.isLoginMode }
                Label {
                    objectName: "registerSubtitle"
                    textFormat: Text.PlainText
                    width: parent.width
                    visible: screen.isLoginMode
                    horizontalAlignment: Text.AlignHCenter
                    text: "已有账号，直接登录"
                    font.pixelSize: 14 * screen.s * Theme.textScale
                    color: Theme.muted
                }
                Item { width: 1; height: 32 * screen.s }

                OutlinedField {
                    id: emailFieldBox
                    width: parent.width
                    s: screen.s
                    label: "邮箱"
                    iconName: "email"
                    errorText: screen.emailError
                    inputObjectName: "registerEmailField"
                    errorObjectName: "registerEmailError"
                    Component.onCompleted: {
                        input.inputMethodHints = Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        input.textChanged.connect(() => screen.validating = true)
                        // Enter in the e-mail field moves on to the password.
                        input.accepted.connect(() => passwordFieldBox.input.forceActiveFocus(Qt.TabFocusReason))
                    }
                }
                Item { width: 1; height: 16 * screen.s }
                OutlinedField {
                    id: passwordFieldBox
                    width: parent.width
                    s: screen.s
                    label: "密码（4-50位）"
                    iconName: "lock"
                    errorText: screen.passwordError
                    inputObjectName: "registerPasswordField"
                    errorObjectName: "registerPasswordError"
                    input.echoMode: screen.showPassword ? TextInput.Normal : TextInput.Password
                    input.onAccepted: screen._submit()
                    Component.onCompleted: input.textChanged.connect(() => screen.validating = true)
                    trailing: Component {
                        ToolButton {
                            objectName: "registerEyeButton"
                            text: screen.showPassword ? "隐藏密码" : "显示密码"
                            Accessible.name: text
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            FocusRing { radius: width / 2; border.color: Theme.primary }
                            implicitWidth: 44 * screen.s
                            implicitHeight: 44 * screen.s
                            contentItem: Icon {
                                // Open eye while the password is visible, struck-out while hidden.
                                name: screen.showPassword ? "visibility" : "visibility_off"
                                size: 22 * screen.s
                                color: "#8A8D96"
                            }
                            onClicked: screen.showPassword = !screen.showPassword
                        }
                    }
                }
                Item { width: 1; height: 28 * screen.s }

                Button {
                    id: submitButton
                    objectName: "registerSubmitButton"
                    // Not drawn (the label below is); what a screen reader says.
                    text: screen.isLoginMode ? "登录" : "注册"
                    Accessible.name: text
                    Keys.onReturnPressed: if (enabled) clicked()
                    Keys.onEnterPressed: if (enabled) clicked()
                    FocusRing { radius: 15; border.color: Theme.primary }
                    width: parent.width
                    height: 52 * screen.s
                    enabled: !controller.isLoading
                    onClicked: screen._submit()
                    background: Rectangle {
                        radius: 12 * screen.s
                        color: submitButton.enabled ? (submitButton.pressed ? "#0D47A1" : Theme.primary) : "#7FA6D9"
                    }
                    contentItem: Item {
                        Label {
                            objectName: "registerSubmitLabel"
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            visible: !controller.isLoading
                            text: screen.isLoginMode ? "登录" : "注册"
                            color: "white"
                            font.pixelSize: 17 * screen.s * Theme.textScale
                            font.bold: true
                        }
                        BusyIndicator {
                            objectName: "registerSpinner"
                            anchors.centerIn: parent
                            visible: controller.isLoading
                            running: controller.isLoading
                            width: 24 * screen.s
                            height: 24 * screen.s
                            padding: 0
                            Material.accent: "white"
                        }
                    }
                }
                Item { width: 1; height: 20 * screen.s }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 2
                    Label {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: screen.isLoginMode ? "还没有账号？" : "已有账号？"
                        color: Theme.muted
                        font.pixelSize: 14 * screen.s * Theme.textScale
                    }
                    // A Text, not a Label: a Label resets its role to static text when a screen reader
                    // attaches, and this one is a link.
                    Text {
                        font.family: Theme.fontFamily
                        objectName: "registerModeLink"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: screen.isLoginMode ? "立即注册" : "去登录"
                        color: Theme.primary
                        font.pixelSize: 14 * screen.s * Theme.textScale
                        font.bold: true
                        padding: 6
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Link
                        Accessible.name: text
                        Accessible.focusable: true
                        Accessible.onPressAction: screen.isLoginMode = !screen.isLoginMode
                        Keys.onReturnPressed: screen.isLoginMode = !screen.isLoginMode
                        Keys.onEnterPressed: screen.isLoginMode = !screen.isLoginMode
                        Keys.onSpacePressed: screen.isLoginMode = !screen.isLoginMode
                        FocusRing { radius: 6; border.color: Theme.primary }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: screen.isLoginMode = !screen.isLoginMode
                        }
                    }
                }
            }
        }
    }

    // Aliases for the fields' text inputs.
    property alias emailField: emailFieldBox.input
    property alias passwordField: passwordFieldBox.input
}
