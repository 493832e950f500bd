import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// Saves the current camera position into one of the three preset slots.
AppDialog {
    id: dialog

    signal saved(int index)
    property int slot: 0

    title: "Save Preset"
    standardButtons: Dialog.Save | Dialog.Cancel
    onOpened: slot = 0

    onAccepted: {
        var index = slot
        DeviceViewModel.saveToEPtzPresetLocation(index)
        thumbnailFetch.index = index
        thumbnailFetch.restart()
        saved(index)
    }

    // The camera needs a while to store the picture of the new preset.
    Timer {
        id: thumbnailFetch
        property int index: 0
        interval: 7000
        onTriggered: DeviceViewModel.loadEPtzPresetThumbnail(index)
    }

    ColumnLayout {
        width: dialog.availableWidth
        Label {
            Layout.fillWidth: true
            text: "Save the current camera position as:"
            wrapMode: Text.WordWrap
        }
        Repeater {
            model: 3
            delegate: RadioButton {
                required property int index
                text: "Preset " + (index + 1)
                checked: dialog.slot === index
                Accessible.name: text
                onToggled: if (checked) dialog.slot = index
            }
        }
    }
}
