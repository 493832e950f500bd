import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// The persistent logging switches: level, debug file, and one switch per log category.
AppDialog {
    id: dialog

    // Category switches by the name of their getter/setter pair in the settings object.
    readonly property var categories: [
        "Application", "BarDevice", "CameraDevice", "DeviceManagement", "Usb", "ViewModel",
        "CameraPolling", "Qml", "FirmwareUpdate", "CameraThumbnails", "CameraVideoStreaming",
        "CameraLifecycle", "CameraFirmware", "CameraVideo", "CameraSettings", "CameraFencing",
        "CameraEPtz", "CameraTiling", "CameraAutoframing", "CameraPeopleCount", "AudioLifecycle",
        "AudioFirmware", "AudioSettings", "DeviceEnumeration", "DeviceMonitoring", "LogicalDevice",
        "BarPairing", "BarCoordination", "SystemApplication", "SystemDeviceManagement", "SystemUsb",
        "SystemUi", "UsbDiagnostics"]

    title: "Advanced Logging"
    standardButtons: Dialog.Close
    width: Math.min(560, parent ? parent.width - 2 * Theme.margin : 560)
    height: Math.min(560, parent ? parent.height - 2 * Theme.margin : 560)

    function spaced(name) {
        return name.replace(/([a-z])([A-Z])/g, "$1 $2").replace("EPtz", "ePTZ")
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            RowLayout {
                Label { text: "Log level"; Layout.fillWidth: true }
                ComboBox {
                    model: ["Debug", "Info", "Warning", "Critical"]
                    currentIndex: Math.max(0, Math.min(3, AppSettingsManager.getLogLevel()))
                    Accessible.name: "Log level"
                    onActivated: index => AppSettingsManager.setLogLevel(index)
                }
            }
            Switch {
                text: "Write debug messages to a log file"
                checked: AppSettingsManager.getLogDebugToFile()
                Accessible.name: text
                onToggled: {
                    AppSettingsManager.setLogDebugToFile(checked)
                    MainApplication.updateLogFile()
                }
            }
            Switch {
                id: custom
                text: "Custom categories"
                checked: AppSettingsManager.getUseCustomCategories()
                Accessible.name: text
                onToggled: AppSettingsManager.setUseCustomCategories(checked)
            }
            TextField {
                Layout.fillWidth: true
                enabled: custom.checked
                text: AppSettingsManager.getDebugCategories()
                placeholderText: "e.g. zorvi.camerafencing.debug=true"
                Accessible.name: "Custom logging rules"
                onEditingFinished: if (text !== AppSettingsManager.getDebugCategories())
                                       AppSettingsManager.setDebugCategories(text)
            }
            Label {
                text: "Categories"
                font.bold: true
            }
            GridLayout {
                Layout.fillWidth: true
                columns: 2
                Repeater {
                    model: dialog.categories
                    delegate: CheckBox {
                        required property string modelData
                        Layout.fillWidth: true
                        text: dialog.spaced(modelData)
                        checked: AppSettingsManager["get" + modelData + "Logging"]()
                        Accessible.name: text + " logging"
                        onToggled: AppSettingsManager["set" + modelData + "Logging"](checked)
                    }
                }
            }
        }
    }
}
