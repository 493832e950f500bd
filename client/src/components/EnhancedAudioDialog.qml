import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// The bar's advanced audio processing, sent as one change on "Apply".
AppDialog {
    id: dialog

    property var current: ({})
    readonly property bool supported: current.supported === true
    readonly property var levels: ["Off", "Low", "Medium", "High"]

    title: "Enhanced Audio"
    standardButtons: supported ? Dialog.Apply | Dialog.Cancel : Dialog.Close

    onOpened: {
        current = DeviceViewModel.getEnhancedAudioSettings()
        enabledSwitch.checked = current.enabled === true
        nlp.currentIndex = Math.max(0, Math.min(3, current.nlpLevel || 0))
        nrd.currentIndex = Math.max(0, Math.min(3, current.nrdMode || 0))
        deverb.currentIndex = Math.max(0, Math.min(3, current.deverbStrength || 0))
    }
    onApplied: {
        DeviceViewModel.setHidSettingsValues({
            "audio_advanced__enabled": enabledSwitch.checked,
            "audio_advanced__nlpLevel": nlp.currentIndex,
            "audio_advanced__nrdMode": nrd.currentIndex,
            "audio_advanced__deverbStrength": deverb.currentIndex
        })
        close()
    }

    ColumnLayout {
        width: dialog.availableWidth
        Label {
            Layout.fillWidth: true
            visible: !dialog.supported
            text: "This device does not offer enhanced audio settings."
            wrapMode: Text.WordWrap
        }
        Switch {
            id: enabledSwitch
            visible: dialog.supported
            text: "Audio Processing Customization"
            Accessible.name: text
        }
        GridLayout {
            visible: dialog.supported
            enabled: enabledSwitch.checked
            columns: 2
            Label { text: "Residual Echo Reduction" }
            ComboBox { id: nlp; model: dialog.levels; Accessible.name: "Residual Echo Reduction" }
            Label { text: "AI Noise Reduction" }
            ComboBox { id: nrd; model: dialog.levels; Accessible.name: "AI Noise Reduction" }
            Label { text: "AI Reverb Reduction" }
            ComboBox { id: deverb; model: dialog.levels; Accessible.name: "AI Reverb Reduction" }
        }
    }
}
