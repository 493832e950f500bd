import QtQuick
import QtQuick.Controls
import QtQml.Models
import ZORVI 1.0
import "logic.js" as Logic

// Hamburger menu: the device selector ("Devices") and the main menu.
ToolButton {
    id: button

    required property WindowState ui
    required property DeviceSelector selector
    signal dialogRequested(string name)
    // A bar left in its DFU bootloader (a map of the update manager's bootloaderList).
    signal recoveryRequested(var bootloader)
    property var updaterManager: typeof DiagnosticUpdaterManager !== "undefined" ? DiagnosticUpdaterManager : null
    readonly property alias recoveryEntries: bootloaderRows

    text: "\u2630"
    font.pointSize: Theme.fontLarge
    Accessible.name: "Main menu"
    Accessible.description: "Devices, configuration, About and Exit"
    ToolTip.visible: hovered || visualFocus
    ToolTip.text: "Main menu (devices, About, Exit)"
    ToolTip.delay: 500
    onClicked: menu.open()
    Keys.onReturnPressed: menu.open()
    Keys.onEnterPressed: menu.open()

    Menu {
        id: menu
        y: button.height

        Menu {
            id: devicesMenu
            title: "Devices"
            // Wide enough for a bootloader's entry with its serial when one is listed.
            width: button.recoveryEntries.count > 0 ? Math.max(implicitWidth, 520) : implicitWidth

            Instantiator {
                model: button.selector.count
                delegate: MenuItem {
                    required property int index
                    checkable: true
                    checked: button.ui.selectorIndex === index
                    text: MainApplication.debugMode
                          ? button.selector.nameAt(index) + " (" + button.selector.hardwareIdAt(index) + ")"
                          : button.selector.nameAt(index)
                    Accessible.name: text
                    onTriggered: button.selector.select(index)
                }
                onObjectAdded: (index, object) => devicesMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => devicesMenu.removeItem(object)
            }

            // Bars a failed update left in their bootloader: listed after the devices, recoverable.
            Instantiator {
                id: bootloaderRows
                model: button.updaterManager ? button.updaterManager.bootloaderList : []
                delegate: MenuItem {
                    required property var modelData
                    objectName: "recoverBootloader"
                    text: Logic.bootloaderEntryText(modelData)
                    Accessible.name: text
                    onTriggered: button.recoveryRequested(modelData)
                }
                onObjectAdded: (index, object) => devicesMenu.insertItem(button.selector.count + index, object)
                onObjectRemoved: (index, object) => devicesMenu.removeItem(object)
            }

            MenuSeparator {
                visible: MainApplication.debugMode
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                text: "Disconnect Device"
                visible: MainApplication.debugMode
                height: visible ? implicitHeight : 0
                Accessible.name: text
                onTriggered: DeviceViewModel.disconnectDevice()
            }
            MenuItem {
                text: "Scan Devices"
                visible: MainApplication.debugMode
                height: visible ? implicitHeight : 0
                Accessible.name: text
                onTriggered: MainApplication.enumerateDevices()
            }
        }

        Menu {
            id: configurationMenu
            title: "Configuration"
            MenuItem {
                text: "Main"
                Accessible.name: "Main configuration"
                onTriggered: button.dialogRequested("configuration")
            }
            MenuItem {
                text: "Bar Settings"
                Accessible.name: text
                onTriggered: button.dialogRequested("barSettings")
            }
            MenuItem {
                text: "Raw Settings"
                Accessible.name: text
                onTriggered: button.dialogRequested("rawSettings")
            }
            MenuItem {
                text: "Advanced Logging"
                Accessible.name: text
                onTriggered: button.dialogRequested("logging")
            }
            MenuItem {
                text: "USB Diagnostics"
                Accessible.name: text
                onTriggered: button.dialogRequested("usbDiagnostics")
            }
        }

        MenuItem {
            text: "About"
            Accessible.name: text
            onTriggered: button.dialogRequested("about")
        }
        MenuItem {
            text: "E&xit"
            Accessible.name: "Exit"
            onTriggered: Qt.quit()
        }
    }

    // "Configuration" exists only in debug mode, before "About".
    Component.onCompleted: {
        if (!MainApplication.debugMode)
            menu.removeMenu(configurationMenu)
        if (updaterManager)
            updaterManager.refreshBootloaders()
    }
}
