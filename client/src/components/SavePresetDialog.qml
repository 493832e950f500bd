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

    readonly property alias replaceDialog: replace

    // Every slot holds a position: saving replaces it, so it is asked first.
    onAccepted: replace.open()

    function save(index) {
        DeviceViewModel.saveToEPtzPresetLocation(index)
        thumbnailFetch.index = index
        thumbnailFetch.restart()
        saved(index)
    }

    AppDialog {
        id: replace
        parent: dialog.parent
        title: "Replace Preset " + (dialog.slot + 1)
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: dialog.save(dialog.slot)
        ColumnLayout {
            width: replace.availableWidth
            Label {
                Layout.fillWidth: true
                text: "Preset " + (dialog.slot + 1) + " will be replaced by the current camera position."
                wrapMode: Text.WordWrap
            }
        }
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
