import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// The three ePTZ presets with their thumbnails, and "Save as Preset".
ColumnLayout {
    id: column

    required property WindowState ui
    signal saveRequested

    readonly property string disabledReason: Logic.cameraControlsReason(ui)
    readonly property bool presetsEnabled: disabledReason === ""
    // Bumped when a new thumbnail arrives so that the image provider is asked again.
    property int thumbnailGeneration: 0

    spacing: Theme.spacing
    enabled: presetsEnabled

    Connections {
        target: DeviceViewModel
        function onSnapshotReady(index) {
            column.thumbnailGeneration++
        }
    }

    Repeater {
        model: 3
        delegate: ActionButton {
            id: presetButton
            required property int index
            Layout.fillWidth: true
            Layout.preferredHeight: 84
            padding: 2
            text: "Preset " + (index + 1)
            Accessible.name: text
            Accessible.description: column.presetsEnabled ? "Move the camera to preset " + (index + 1)
                                                          : column.disabledReason
            onClicked: DeviceViewModel.goToEPtzPresetLocation(index)

            contentItem: PresetThumbnail {
                index: presetButton.index
                label: presetButton.text
                generation: column.thumbnailGeneration
            }
        }
    }

    ActionButton {
        Layout.fillWidth: true
        Layout.preferredHeight: 84
        text: "Save \nas\nPreset"
        font.pointSize: Theme.fontSmall
        Accessible.name: "Save as Preset"
        Accessible.description: column.disabledReason
        onClicked: column.saveRequested()
    }

    Item {
        Layout.fillHeight: true
    }
}
