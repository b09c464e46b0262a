import QtQuick

// Creates its object the first time it is wanted (or loaded by hand) and keeps it: a dialog costs
// nothing at start-up, and once created it keeps its own open and close transitions.
Loader {
    property bool wanted: false

    active: false
    asynchronous: false
    onWantedChanged: if (wanted) active = true
    Component.onCompleted: if (wanted) active = true

    // Creates the object now if needed and returns it.
    function load() {
        active = true
        return item
    }
}
