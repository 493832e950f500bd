import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// Every dialog of the window, opened by name.
Item {
    id: dialogs

    required property WindowState ui
    signal notify(string message)
    signal restartConfirmationRequested(var requester)

    // The update and USB diagnostics managers exist only when the program was built with them.
    readonly property var updaterManager: typeof DiagnosticUpdaterManager !== "undefined" ? DiagnosticUpdaterManager : null
    readonly property var usbDebugManager: typeof USBDebugManager !== "undefined" ? USBDebugManager : null

    // Dialogs are built the first time they are asked for: a quick start matters more than the
    // few milliseconds the first opening takes.
    function byName(name) {
        switch (name) {
        case "diagnosticUpgrade":
            if (!updaterManager)
                return unavailableAbout("Firmware updates")
            break
        case "usbDiagnostics":
            if (!usbDebugManager)
                return unavailableAbout("USB diagnostics")
            break
        }
        var loader = loaders[name]
        if (!loader) {
            console.warn("No dialog named", name)
            return null
        }
        loader.active = true
        return loader.item
    }

    function unavailableAbout(what) {
        var dialog = byName("unavailable")
        dialog.title = "Not available"
        dialog.message = what + " are not available in this build."
        return dialog
    }

    readonly property var loaders: ({
        "about": aboutLoader, "license": licenseLoader, "configuration": configurationLoader,
        "barSettings": barSettingsLoader, "rawSettings": rawSettingsLoader,
        "enhancedAudio": enhancedAudioLoader, "dot1x": dot1xLoader, "fencing": fencingLoader,
        "peopleCount": peopleCountLoader, "firmwareUpgrade": firmwareUpgradeLoader,
        "savePreset": savePresetLoader, "logging": loggingLoader,
        "barComponentIssue": barComponentIssueLoader, "unavailable": unavailableLoader,
        "diagnosticUpgrade": diagnosticUpgradeLoader, "usbDiagnostics": usbDiagnosticsLoader
    })

    Loader {
        id: aboutLoader
        active: false
        sourceComponent: AboutDialog {
            onLicenseRequested: name => dialogs.byName("license").show(name)
        }
    }
    Loader {
        id: licenseLoader
        active: false
        sourceComponent: LicenseDialog {}
    }
    Loader {
        id: configurationLoader
        active: false
        sourceComponent: ConfigurationDialog {}
    }
    Loader {
        id: barSettingsLoader
        active: false
        sourceComponent: RawSettingsDialog {
            title: "Bar Settings"
            raw: false
        }
    }
    Loader {
        id: rawSettingsLoader
        active: false
        sourceComponent: RawSettingsDialog {
            title: "Raw Settings"
            raw: true
        }
    }
    Loader {
        id: enhancedAudioLoader
        active: false
        sourceComponent: EnhancedAudioDialog {}
    }
    Loader {
        id: dot1xLoader
        active: false
        sourceComponent: Dot1xDialog {}
    }
    Loader {
        id: fencingLoader
        active: false
        sourceComponent: CameraFencingDialog {}
    }
    Loader {
        id: firmwareUpgradeLoader
        active: false
        sourceComponent: FirmwareUpgradeDialog {}
    }
    Loader {
        id: savePresetLoader
        active: false
        sourceComponent: SavePresetDialog {}
    }
    Loader {
        id: loggingLoader
        active: false
        sourceComponent: AdvancedLoggingDialog {}
    }
    Loader {
        id: barComponentIssueLoader
        active: false
        sourceComponent: StatusDialog {
            title: "Bar Component Issue"
            message: "There is an issue with the bar. Please power cycle it and try again."
        }
    }
    Loader {
        id: unavailableLoader
        active: false
        sourceComponent: StatusDialog {}
    }
    Loader {
        id: peopleCountLoader
        active: false
        sourceComponent: PeopleCountWindow {
            function open() {
                show()
                raise()
            }
        }
    }
    Loader {
        id: diagnosticUpgradeLoader
        active: false
        sourceComponent: DiagnosticUpgradeDialog {
            manager: dialogs.updaterManager
        }
    }
    Loader {
        id: usbDiagnosticsLoader
        active: false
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
