import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// Debug configuration: the program's own preferences.
AppDialog {
    id: dialog

    title: "Configuration"
    standardButtons: Dialog.Close

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 0
        PrefSwitch {
            text: "Launch at sign-in"
            checked: AppSettingsManager.getLaunchOnStart()
            onToggled: AppSettingsManager.setAppLaunchesOnStart(checked)
        }
        PrefSwitch {
            text: "Poll device settings"
            checked: AppSettingsManager.getPollingEnabled()
            onToggled: AppSettingsManager.setPollingEnabled(checked)
        }
        PrefSwitch {
            text: "Indent JSON in logs"
            checked: AppSettingsManager.getPrettyPrintJson()
            onToggled: AppSettingsManager.setPrettyPrintJson(checked)
        }
        PrefSwitch {
            text: "Show face labels"
            checked: AppSettingsManager.showFaceLabels
            onToggled: AppSettingsManager.showFaceLabels = checked
        }
        PrefSwitch {
            text: "Show face distance"
            checked: AppSettingsManager.showDistance
            onToggled: AppSettingsManager.showDistance = checked
        }
        PrefSwitch {
            text: "Fence sizes in percent"
            checked: AppSettingsManager.usePercentageUnits
            onToggled: AppSettingsManager.usePercentageUnits = checked
        }
    }

    component PrefSwitch: Switch {
        Layout.fillWidth: true
        Accessible.name: text
    }
}
