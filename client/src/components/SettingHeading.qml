import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// Category heading of the settings panel.
Label {
    Layout.fillWidth: true
    Layout.topMargin: Theme.margin
    font.pointSize: Theme.fontMedium
    font.bold: true
    color: Theme.zorviRed
    elide: Text.ElideRight
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
