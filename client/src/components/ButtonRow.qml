import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// Footer of a dialog: its buttons right-aligned, in the order given.
Pane {
    default property alias buttons: row.data

    padding: Theme.margin
    background: null

    RowLayout {
        id: row
        anchors.right: parent.right
        spacing: Theme.spacing
    }
}
