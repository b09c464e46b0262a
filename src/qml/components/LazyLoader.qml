import QtQuick

// Creates its object the first time it is wanted (or loaded by hand) and keeps it: a dialog costs
// nothing at start-up, and once created it keeps its own open and close transitions. Given by
// `url` (with `initialProperties`), the object's file is not even compiled before that.
Loader {
    property bool wanted: false
    property url url
    property var initialProperties: ({})

    active: false
    asynchronous: false
    onWantedChanged: if (wanted) load()
    Component.onCompleted: if (wanted) load()

    // Creates the object now if needed and returns it.
    function load() {
        if (!active) {
            active = true
            if (url.toString() !== "")
                setSource(url, initialProperties)
        }
        return item
    }
}
