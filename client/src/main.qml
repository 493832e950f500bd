import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import ZORVI 1.0
import "components"
import "components/logic.js" as Logic

ApplicationWindow {
    id: window

    readonly property bool settingsShown: tabBar.currentIndex === 1
    readonly property alias ui: windowState
    readonly property alias deviceSelector: devices

    // The content's natural size; a smaller window scrolls it.
    readonly property int contentNaturalWidth: Theme.windowWidth + (settingsShown ? Theme.settingsPanelWidth : 0)
    readonly property int contentNaturalHeight: Theme.windowHeight - Theme.headerHeight
    // Width the Settings panel added to the window, given back when it closes.
    property int settingsAddedWidth: 0

    title: Logic.textOf(MainApplication.appInfo, "name")
    visible: false
    color: Theme.background
    // The natural size where the screen's free area allows it, never more than that area.
    width: Math.min(Theme.windowWidth, Screen.desktopAvailableWidth)
    height: Math.min(Theme.windowHeight, Screen.desktopAvailableHeight)
    minimumWidth: Math.min(480, Screen.desktopAvailableWidth)
    minimumHeight: Math.min(360, Screen.desktopAvailableHeight)

    Component.onCompleted: {
        // Fixed now: later changes come from the user or the Settings panel only.
        width = Math.min(Theme.windowWidth, Screen.desktopAvailableWidth)
        height = Math.min(Theme.windowHeight, Screen.desktopAvailableHeight)
        if (!MainApplication.startMinimized)
            window.visible = true
        MainApplication.setRootWindow(window)
        DeviceViewModel.setRootWindow(window)
    }

    // The Settings panel widens the window as far as the screen's free area allows, and gives
    // the width back when it closes; what does not fit scrolls.
    onSettingsShownChanged: {
        if (window.visibility === Window.Maximized || window.visibility === Window.FullScreen) {
            settingsReveal.restart()
            return
        }
        if (settingsShown) {
            var room = Math.max(0, Screen.desktopAvailableWidth - width)
            settingsAddedWidth = Math.min(Theme.settingsPanelWidth, room)
            width += settingsAddedWidth
        } else {
            width = Math.max(minimumWidth, width - settingsAddedWidth)
            settingsAddedWidth = 0
        }
        settingsReveal.restart()
    }
    // Where the window is narrower than its content (a small screen, 200 % scaling), the panel
    // that just opened would sit out of sight to the right: show it, and keep the view within
    // the content when it closes.
    Timer {
        id: settingsReveal
        interval: 0 // once the widths have followed the panel
        onTriggered: window.revealSettings()
    }
    function revealSettings() {
        var right = Math.max(0, content.contentWidth - content.width)
        content.contentX = settingsShown ? right : Math.min(content.contentX, right)
    }

    // Opens a dialog by name; used by the menus, the tray and the screenshot driver.
    function openDialog(name) {
        var dialog = dialogs.byName(name)
        if (name === "fencing" && dialog)
            dialog.start()
        else if (dialog)
            dialog.open()
        return dialog
    }

    // The firmware dialog, for a bar left in its bootloader instead of the selected device.
    function openRecovery(bootloader) {
        var dialog = dialogs.byName("diagnosticUpgrade")
        if (!dialog || dialog.visible)
            return dialog
        dialog.recoveryTarget = bootloader
        dialog.open()
        return dialog
    }

    function showNotification(message) {
        notification.show(message)
    }

    function confirmRestart(requester) {
        restartConfirmation.ask(requester)
    }

    function selectTab(index) {
        tabBar.currentIndex = index
    }

    WindowState {
        id: windowState
    }

    // Ctrl+1 and Ctrl+2 choose the tabs.
    Shortcut {
        sequence: "Ctrl+1"
        enabled: tabBar.enabled
        onActivated: tabBar.currentIndex = 0
    }
    Shortcut {
        sequence: "Ctrl+2"
        enabled: tabBar.enabled
        onActivated: tabBar.currentIndex = 1
    }

    // Ctrl+D opens the device list.
    Shortcut {
        sequence: "Ctrl+D"
        enabled: windowState.mainUIEnabled && devices.count > 0
        onActivated: {
            deviceName.forceActiveFocus(Qt.ShortcutFocusReason)
            deviceName.popup.open()
        }
    }

    // Where keyboard focus is, by accessible name, for support logs and the journey test.
    LoggingCategory {
        id: focusLog
        name: "zvx.ui.focus"
        defaultLogLevel: LoggingCategory.Warning
    }
    onActiveFocusItemChanged: {
        var item = activeFocusItem
        if (!item)
            return
        var text = Logic.textOf(item, "text")
        var name = text !== "" ? text : item.objectName
        console.debug(focusLog, "focus:", name !== "" ? name : String(item))
        revealInWindow(item)
    }
    // In a window smaller than its content, the focused control is scrolled into view.
    function revealInWindow(item) {
        for (var p = item; p && p !== content.contentItem; p = p.parent) {}
        if (!p)
            return
        var r = item.mapToItem(content.contentItem, 0, 0, item.width, item.height)
        if (r.x < content.contentX)
            content.contentX = Math.max(0, r.x - Theme.margin)
        else if (r.x + r.width > content.contentX + content.width)
            content.contentX = Math.min(content.contentWidth - content.width, r.x + r.width - content.width + Theme.margin)
        if (r.y < content.contentY)
            content.contentY = Math.max(0, r.y - Theme.margin)
        else if (r.y + r.height > content.contentY + content.height)
            content.contentY = Math.min(content.contentHeight - content.height, r.y + r.height - content.height + Theme.margin)
    }

    DeviceSelector {
        id: devices
        ui: windowState
    }

    Connections {
        target: MainApplication
        function onAboutRequested() {
            window.show()
            window.raise()
            window.openDialog("about")
        }
        function onRestoreRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    Connections {
        target: DeviceViewModel
        function onFwUpgradeCompleted() {
            tabBar.currentIndex = 0
        }
        function onIsRestartingChanged() {
            // The settings re-read after a restart show only when the panel is built again: it
            // is, in place, keeping the tab, the window's size and the scroll position.
            if (!DeviceViewModel.isRestarting && window.settingsShown)
                settingsReturn.start()
        }
        function onIsRecoveryChanged() {
            if (DeviceViewModel.isRecovery)
                window.openDialog("firmwareUpgrade")
        }
    }

    // A bar that a failed update left in its bootloader is said once, where to recover it.
    Connections {
        target: typeof DiagnosticUpdaterManager !== "undefined" ? DiagnosticUpdaterManager : null
        ignoreUnknownSignals: true
        property int known: 0
        function onBootloaderListChanged() {
            var n = DiagnosticUpdaterManager.bootloaderList.length
            if (n > known)
                notification.show("A Sonra bar is in its bootloader: recover it from the menu, Devices, Recover firmware…")
            known = n
        }
    }

    Connections {
        target: DeviceViewModel.cameraFencing
        ignoreUnknownSignals: true
        function onCommunicationError(message) {
            notification.show("Camera Fencing Error: " + message)
        }
    }

    Timer {
        id: settingsReturn
        interval: 2000
        onTriggered: {
            if (!window.settingsShown || !settingsLoader.item)
                return
            settingsLoader.keptScroll = settingsLoader.panel.scrollPosition()
            settingsLoader.rebuilding = true
            settingsLoader.rebuilding = false
        }
    }

    header: ToolBar {
        Material.background: Theme.background
        Material.foreground: Theme.text
        height: Theme.headerHeight

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.margin / 2
            spacing: Theme.spacing

            MainMenuButton {
                ui: windowState
                selector: devices
                onDialogRequested: name => window.openDialog(name)
                onRecoveryRequested: bootloader => window.openRecovery(bootloader)
            }

            // The device selector, always in sight: it names the selected device (kept while the
            // device restarts) and lists the others.
            ComboBox {
                id: deviceName
                objectName: "headerDeviceName"
                property string lastName
                readonly property string name: DeviceViewModel.friendlyName !== "" ? DeviceViewModel.friendlyName
                                                                                   : (DeviceViewModel.isRestarting ? lastName : "")
                readonly property string shownText: name === "" ? "No device"
                                                                : (DeviceViewModel.isRestarting ? name + " (restarting…)" : name)
                onNameChanged: if (name !== "") lastName = name
                // Wide enough for the whole name where the header has room; elided (with a
                // tooltip) where it has not.
                readonly property real wholeWidth: nameMetrics.advanceWidth + leftPadding + rightPadding
                                                   + (indicator ? indicator.width : 0) + spacing
                Layout.fillWidth: true
                Layout.preferredWidth: wholeWidth
                Layout.maximumWidth: wholeWidth
                Layout.minimumWidth: Theme.presetColumnWidth * 2
                flat: true
                model: DeviceListModel
                textRole: "FriendlyName"
                currentIndex: windowState.selectorIndex
                displayText: shownText
                // Stays enabled, so that its text keeps full contrast; while the window takes no
                // changes it is no Tab stop and a choice is not taken.
                activeFocusOnTab: windowState.mainUIEnabled
                font.pointSize: Theme.fontNormal
                font.bold: true
                Accessible.name: "Device"
                Accessible.description: shownText
                onActivated: index => {
                    if (windowState.mainUIEnabled)
                        devices.select(index)
                    currentIndex = Qt.binding(() => windowState.selectorIndex)
                }
                ToolTip.visible: hovered && wholeWidth > width
                ToolTip.text: shownText
                ToolTip.delay: 500
                // The open list and its highlighted entry, for support logs and the journey test.
                onHighlightedIndexChanged: if (popup.visible && highlightedIndex >= 0)
                                               console.debug(focusLog, "device highlighted:", devices.nameAt(highlightedIndex))
                Connections {
                    target: deviceName.popup
                    function onOpened() {
                        console.debug(focusLog, "device list open")
                    }
                }
                TextMetrics {
                    id: nameMetrics
                    font: deviceName.font
                    text: deviceName.shownText
                }
            }

            TabBar {
                id: tabBar
                Layout.preferredWidth: 280
                Layout.alignment: Qt.AlignBottom
                enabled: windowState.mainUIEnabled
                onCurrentIndexChanged: console.debug(focusLog, "tab:", currentIndex === 1 ? "Settings" : "Video")
                TabButton {
                    text: "Video"
                    Accessible.name: "Video"
                }
                TabButton {
                    text: "Settings"
                    Accessible.name: "Settings"
                }
            }

            Item {
                Layout.fillWidth: true
            }
        }
    }

    Flickable {
        id: content
        objectName: "windowContent"
        anchors.fill: parent
        contentWidth: Math.max(width, window.contentNaturalWidth)
        contentHeight: Math.max(height, window.contentNaturalHeight)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.horizontal: ScrollBar {
            policy: content.contentWidth > content.width ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }
        ScrollBar.vertical: ScrollBar {
            policy: content.contentHeight > content.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

    RowLayout {
        width: window.contentNaturalWidth - 2 * Theme.margin
        height: window.contentNaturalHeight - 2 * Theme.margin
        x: Theme.margin
        y: Theme.margin
        spacing: Theme.margin

        PresetColumn {
            ui: windowState
            Layout.preferredWidth: Theme.presetColumnWidth
            Layout.fillHeight: true
            onSaveRequested: window.openDialog("savePreset")
        }

        ColumnLayout {
            Layout.preferredWidth: Theme.videoWidth
            Layout.fillHeight: true
            spacing: Theme.spacing

            VideoView {
                id: videoView
                ui: windowState
                Layout.preferredWidth: Theme.videoWidth
                Layout.preferredHeight: Theme.videoHeight
                onMoveRequested: (key, direction) => controlPanel.move(key, direction)
            }

            VideoControlPanel {
                id: controlPanel
                ui: windowState
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }

        Loader {
            id: settingsLoader
            // Scroll position carried over a rebuild of the panel.
            property real keptScroll: 0
            property bool rebuilding: false
            readonly property var panel: item
            Layout.preferredWidth: Theme.settingsPanelWidth - Theme.margin
            Layout.fillHeight: true
            active: window.settingsShown && !rebuilding
            visible: active
            onLoaded: {
                panel.restoreScroll(keptScroll)
                keptScroll = 0
            }
            sourceComponent: SettingsPanel {
                ui: windowState
                onDialogRequested: name => window.openDialog(name)
                onRestartConfirmationRequested: requester => restartConfirmation.ask(requester)
            }
        }
    }
    }

    Dialogs {
        id: dialogs
        ui: windowState
        onNotify: message => notification.show(message)
        onRestartConfirmationRequested: requester => restartConfirmation.ask(requester)
    }

    RestartConfirmation {
        id: restartConfirmation
    }

    WaitDialog {
        ui: windowState
    }

    Notification {
        id: notification
    }

    FocusRing {
        window: window
    }
}
