import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// Every dialog of the window, opened by name.
Item {
    id: dialogs

    required property WindowState ui
    signal notify(string message)
    signal restartConfirmationRequested(var requester)

    readonly property alias about: about
    readonly property alias firmwareUpgrade: firmwareUpgrade
    readonly property alias savePreset: savePreset
    readonly property alias fencing: fencing
    // The update and USB diagnostics managers exist only when the program was built with them.
    readonly property var updaterManager: typeof DiagnosticUpdaterManager !== "undefined" ? DiagnosticUpdaterManager : null
    readonly property var usbDebugManager: typeof USBDebugManager !== "undefined" ? USBDebugManager : null

    function byName(name) {
        switch (name) {
        case "about": return about
        case "configuration": return configuration
        case "barSettings": return barSettings
        case "rawSettings": return rawSettings
        case "enhancedAudio": return enhancedAudio
        case "dot1x": return dot1x
        case "fencing": return fencing
        case "peopleCount": return peopleCount
        case "firmwareUpgrade": return firmwareUpgrade
        case "savePreset": return savePreset
        case "logging": return logging
        case "barComponentIssue": return barComponentIssue
        case "diagnosticUpgrade":
            return updaterManager ? diagnosticUpgrade.item : unavailable.about("Firmware updates")
        case "usbDiagnostics":
            return usbDebugManager ? usbDiagnostics.item : unavailable.about("USB diagnostics")
        }
        console.warn("No dialog named", name)
        return null
    }

    AboutDialog {
        id: about
        onLicenseRequested: name => license.show(name)
    }
    LicenseDialog {
        id: license
    }
    ConfigurationDialog {
        id: configuration
    }
    RawSettingsDialog {
        id: barSettings
        title: "Bar Settings"
        raw: false
    }
    RawSettingsDialog {
        id: rawSettings
        title: "Raw Settings"
        raw: true
    }
    EnhancedAudioDialog {
        id: enhancedAudio
    }
    Dot1xDialog {
        id: dot1x
    }
    CameraFencingDialog {
        id: fencing
    }
    FirmwareUpgradeDialog {
        id: firmwareUpgrade
    }
    SavePresetDialog {
        id: savePreset
    }
    AdvancedLoggingDialog {
        id: logging
    }
    StatusDialog {
        id: barComponentIssue
        title: "Bar Component Issue"
        message: "There is an issue with the bar. Please power cycle it and try again."
    }
    StatusDialog {
        id: unavailable
        function about(what) {
            title = "Not available"
            message = what + " are not available in this build."
            return unavailable
        }
    }
    PeopleCountWindow {
        id: peopleCount
        function open() {
            show()
            raise()
        }
    }

    Loader {
        id: diagnosticUpgrade
        active: dialogs.updaterManager !== null
        sourceComponent: DiagnosticUpgradeDialog {
            manager: dialogs.updaterManager
        }
    }
    Loader {
        id: usbDiagnostics
        active: dialogs.usbDebugManager !== null
        sourceComponent: UsbDiagnosticsDialog {
            manager: dialogs.usbDebugManager
        }
    }

    Connections {
        target: DeviceViewModel
        function onEPtzPositionSaved(location) {
            dialogs.notify("Preset " + (location + 1) + " saved")
        }
    }
}
