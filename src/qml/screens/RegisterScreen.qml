import QtQuick
import QtQuick.Controls
import Zelvory

Page {
    id: registerScreen
    objectName: "registerScreen"
}
