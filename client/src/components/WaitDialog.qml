import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// Shown while the device restarts or the main UI is held; the user cannot close it.
Popup {
    id: popup

    required property WindowState ui
    readonly property string message: DeviceViewModel.isRestarting ? "Device rebooting…" : "Please wait"

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: DeviceViewModel.isRestarting || ui.auxLocked
    padding: Theme.margin * 3

    RowLayout {
        spacing: Theme.margin * 2
        BusyIndicator {
            running: popup.visible
        }
        Label {
            objectName: "waitText"
            text: popup.message
            font.pointSize: Theme.fontLarge
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
