import QtQuick
import QtQuick.Controls
import QtQml.Models
import ZORVI 1.0

// Hamburger menu: the device selector ("Devices") and the main menu.
ToolButton {
    id: button

    required property WindowState ui
    required property DeviceSelector selector
    signal dialogRequested(string name)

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
    }
}
