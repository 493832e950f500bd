import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// Settings of the selected device, by category. Every control is usable only while the main
// UI is, and sends nothing while it is disabled.
Pane {
    id: panel

    required property WindowState ui
    signal dialogRequested(string name)
    signal restartConfirmationRequested(var requester)

    readonly property var hid: DeviceViewModel.hidSettings
    readonly property var uvc: DeviceViewModel.uvcSettings
    readonly property bool usable: ui.mainUIEnabled && ui.isDeviceSelected
    readonly property bool isBar: DeviceViewModel.type === ZorviDevice.DeviceType.Bar
    readonly property bool hasHid: ui.hasCap("hid")
    readonly property bool hasUvc: ui.hasCap("uvc")
    readonly property bool networkUsable: usable && hidBool("supports_network_settings")
    readonly property bool remoteAccessOn: hidBool("network__ssh") || hidBool("network__telnet")

    padding: Theme.margin / 2
    background: Rectangle {
        color: Theme.panel
    }

    function hidValue(key) {
        var v = hid ? hid[key] : undefined
        return v === undefined || v === null ? 0 : v
    }
    function hidHas(key) {
        return hid ? hid[key] !== undefined : false
    }
    function hidBool(key) {
        var v = hidValue(key)
        return v === true || v === 1
    }
    function setHid(key, value) {
        if (panel.usable && hid)
            hid[key] = value
    }
    // Keyboard focus moving to a row outside the visible part scrolls it into view.
    Connections {
        target: panel.Window.window
        function onActiveFocusItemChanged() {
            panel.reveal(panel.Window.activeFocusItem)
        }
    }
    // Rows that appear or grow above (values arriving, reasons shown) would push the control
    // that has keyboard focus out of sight: it is kept in view.
    Connections {
        target: settingsColumn
        function onImplicitHeightChanged() {
            if (Logic.textOf(panel.Window.activeFocusItem, "visualFocus") === "true")
                revealAgain.restart()
        }
    }
    Timer {
        id: revealAgain
        interval: 0 // once the rows have been laid out
        onTriggered: panel.reveal(panel.Window.activeFocusItem)
    }
    // The ScrollView's Flickable.
    readonly property var flickable: scroll.contentItem
    function reveal(item) {
        var flick = panel.flickable
        if (!item || !flick || flick.contentY === undefined)
            return
        for (var p = item; p && p !== settingsColumn; p = p.parent) {}
        if (!p)
            return
        var top = item.mapToItem(settingsColumn, 0, 0).y
        var bottom = top + item.height
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top - Theme.margin)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(Math.max(0, flick.contentHeight - flick.height), bottom - flick.height + Theme.margin)
    }

    // The vertical scroll position, kept over a rebuild of the panel.
    function scrollPosition() {
        return scroll.ScrollBar.vertical.position
    }
    function restoreScroll(position) {
        restoreTimer.position = position
        if (position > 0)
            restoreTimer.start()
    }
    // After the rows have been laid out.
    Timer {
        id: restoreTimer
        property real position: 0
        interval: 0
        onTriggered: scroll.ScrollBar.vertical.position = position
    }
    function choicesOf(names) {
        var list = []
        for (var i = 0; i < names.length; ++i)
            list.push({ text: names[i], value: i })
        return list
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: settingsColumn
            width: scroll.availableWidth - Theme.margin
            spacing: 0

            Label {
                Layout.fillWidth: true
                visible: !panel.ui.isDeviceSelected
                text: "No device selected"
                font.pointSize: Theme.fontNormal
                color: Theme.textMuted
            }
            // One reason for the whole panel while the device cannot take changes.
            Label {
                objectName: "panelReason"
                Layout.fillWidth: true
                visible: panel.ui.isDeviceSelected && !panel.ui.mainUIEnabled
                text: "Settings can be changed again once the device is ready"
                font.pointSize: Theme.fontSmall
                color: Theme.textMuted
                wrapMode: Text.WordWrap
            }

            // General
            SettingHeading {
                text: "General"
                visible: panel.hasHid
            }
            SettingRow {
                title: "UC Profile"
                visible: panel.hasHid
                SettingCombo {
                    objectName: "ucProfileCombo"
                    choices: panel.choicesOf(Logic.ucProfileNames)
                    value: DeviceViewModel.ucProfile
                    otherText: Logic.ucProfileText(DeviceViewModel.ucProfile)
                    allowed: panel.usable && panel.hasHid
                             && ((DeviceViewModel.ucProfile >= 0 && DeviceViewModel.ucProfile <= 4)
                                 || MainApplication.testmode)
                    // Under automatic updates a profile change may restart the device.
                    confirmationRule: value => Logic.isValuePropertyValid(DeviceViewModel.fwAutoUpdate)
                                              && DeviceViewModel.ucProfileChangeNeedsRestart(value)
                    onConfirmationRequested: requester => panel.restartConfirmationRequested(requester)
                    onEdited: value => {
                        if (confirmed)
                            panel.ui.lock()
                        DeviceViewModel.ucProfile = value
                    }
                }
            }

            // Audio
            SettingHeading {
                text: "Audio"
                visible: panel.hasHid
            }
            SettingRow {
                reason: panel.usable && audioSourceCombo.locked ? "This bar takes its audio from USB only" : ""
                id: audioSource
                title: "Audio Source"
                visible: panel.isBar
                readonly property bool mixed: panel.hidHas("audio__an_in_m")
                SettingCombo {
                    id: audioSourceCombo
                    objectName: "audioSourceCombo"
                    choices: panel.choicesOf(audioSource.mixed ? ["USB Audio", "Auxiliary", "USB and Auxiliary"]
                                                                 : ["USB Audio", "Auxiliary"])
                    value: panel.hidValue(audioSource.mixed ? "audio__an_in_m" : "audio__an_in_r")
                    readonly property bool locked: Logic.audioSourceLocked(Logic.textOf(DeviceViewModel.info, "uvc_path"),
                                                                           DeviceViewModel.friendlyName)
                    allowed: panel.usable && !locked
                    onEdited: value => panel.setHid(audioSource.mixed ? "audio__an_in_m" : "audio__an_in_r", value)
                }
            }
            SettingRow {
                title: "ALS Output"
                visible: panel.isBar && panel.hidHas("audio__als_m")
                SettingCombo {
                    choices: panel.choicesOf(["Disabled", "Audio Source Only", "Microphone Only",
                                              "Audio Source and Microphone"])
                    value: panel.hidValue("audio__als_m")
                    allowed: panel.usable
                    onEdited: value => panel.setHid("audio__als_m", value)
                }
            }
            SettingRow {
                title: "Microphone"
                visible: panel.hasHid
                DeviceSwitch {
                    objectName: "microphoneSwitch"
                    value: DeviceViewModel.microphoneActive
                    allowed: panel.usable
                    Accessible.name: "Microphone"
                    onEdited: on => DeviceViewModel.microphoneActive = on ? 1 : 0
                }
            }

            // Advanced Audio
            SettingHeading {
                text: "Advanced Audio"
                visible: panel.isBar && (panel.hidHas("audio_advanced__enabled") || DeviceViewModel.supportsEnhancedAudio)
            }
            SettingRow {
                id: processing
                title: "Audio Processing Customization"
                visible: panel.isBar && panel.hidHas("audio_advanced__enabled")
                readonly property bool on: panel.hidBool("audio_advanced__enabled")
                DeviceSwitch {
                    value: panel.hidBool("audio_advanced__enabled") ? 1 : 0
                    allowed: panel.usable
                    Accessible.name: "Audio Processing Customization"
                    onEdited: on => panel.setHid("audio_advanced__enabled", on)
                }
            }
            Repeater {
                model: [{ title: "Residual Echo Reduction", key: "audio_advanced__nlpLevel" },
                        { title: "AI Noise Reduction", key: "audio_advanced__nrdMode" },
                        { title: "AI Reverb Reduction", key: "audio_advanced__deverbStrength" }]
                delegate: SettingRow {
                    id: audioRow
                    required property var modelData
                    title: modelData.title
                    visible: processing.visible && processing.on
                    SettingCombo {
                        choices: panel.choicesOf(["Off", "Low", "Medium", "High"])
                        value: panel.hidValue(audioRow.modelData.key)
                        allowed: panel.usable && processing.on
                        onEdited: value => panel.setHid(audioRow.modelData.key, value)
                    }
                }
            }
            SettingRow {
                title: "Enhanced Audio"
                visible: panel.isBar && DeviceViewModel.supportsEnhancedAudio
                ActionButton {
                    font.capitalization: Font.MixedCase
                    width: parent.width
                    text: "Open…"
                    enabled: panel.usable
                    Accessible.name: "Enhanced Audio settings"
                    onClicked: panel.dialogRequested("enhancedAudio")
                }
            }

            // Video
            SettingHeading {
                text: "Video"
                visible: panel.hasUvc
            }
            SettingRow {
                title: "Backlight Compensation"
                visible: panel.hasUvc
                DeviceSwitch {
                    value: panel.uvc && panel.uvc.backlight_compensation !== undefined
                           ? (Number(panel.uvc.backlight_compensation) > 0 ? 1 : 0) : -1
                    allowed: panel.usable
                    Accessible.name: "Backlight Compensation"
                    onEdited: on => panel.uvc.backlight_compensation = on ? 1 : 0
                }
            }
            SettingRow {
                title: "Refresh Rate"
                visible: panel.hasUvc
                SettingCombo {
                    choices: [{ text: "50Hz", value: 1 }, { text: "60Hz", value: 2 }]
                    value: panel.uvc ? Number(panel.uvc.power_line_frequency) : -1
                    allowed: panel.usable
                    onEdited: value => panel.uvc.power_line_frequency = value
                }
            }
            SettingRow {
                title: "Flip"
                visible: panel.hasUvc && panel.hasHid
                DeviceSwitch {
                    value: DeviceViewModel.ePtzRotate180
                    allowed: panel.usable
                    Accessible.name: "Flip"
                    onEdited: on => DeviceViewModel.ePtzRotate180 = on ? 1 : 0
                }
            }
            SettingRow {
                title: "Mirror"
                visible: panel.hasUvc && panel.hasHid
                DeviceSwitch {
                    value: DeviceViewModel.ePtzHMirroring
                    allowed: panel.usable
                    Accessible.name: "Mirror"
                    onEdited: on => DeviceViewModel.ePtzHMirroring = on ? 1 : 0
                }
            }
            SettingRow {
                title: "Max Zoom"
                visible: panel.hasUvc && panel.hasHid
                SettingCombo {
                    objectName: "maxZoomCombo"
                    choices: Logic.maxZoomChoices(DeviceViewModel.maxMaxZoom)
                    value: DeviceViewModel.ePtzMaxZoom
                    allowed: panel.usable
                    needsConfirmation: true
                    onConfirmationRequested: requester => panel.restartConfirmationRequested(requester)
                    onEdited: value => {
                        DeviceViewModel.ePtzMaxZoom = value
                        panel.ui.lock()
                    }
                }
            }
            SettingRow {
                title: "Lens"
                visible: panel.hasUvc && Logic.lensChoices(DeviceViewModel.lensOptions).length > 0
                SettingCombo {
                    objectName: "lensCombo"
                    choices: Logic.lensChoices(DeviceViewModel.lensOptions)
                    value: DeviceViewModel.lensPosition
                    allowed: panel.usable
                    needsConfirmation: true
                    onConfirmationRequested: requester => panel.restartConfirmationRequested(requester)
                    onEdited: value => {
                        DeviceViewModel.lensPosition = value
                        panel.ui.lock()
                    }
                }
            }

            // Advanced Video
            SettingHeading {
                text: "Advanced Video"
                visible: panel.hasUvc
            }
            Repeater {
                model: panel.hasUvc ? [{ key: "brightness", title: "Brightness" },
                                       { key: "contrast", title: "Contrast" },
                                       { key: "hue", title: "Hue" },
                                       { key: "saturation", title: "Saturation" },
                                       { key: "sharpness", title: "Sharpness" },
                                       { key: "gamma", title: "Gamma" },
                                       { key: "white_balance_temperature", title: "White Balance" }] : []
                delegate: SettingSlider {
                    required property var modelData
                    key: modelData.key
                    title: modelData.title
                    allowed: panel.usable && panel.ui.puEnabled
                }
            }
            SettingRow {
                title: "Default Video Settings"
                visible: panel.hasUvc
                reason: panel.usable && !panel.ui.puEnabled ? "Available while the picture shows" : ""
                ActionButton {
                    font.capitalization: Font.MixedCase
                    width: parent.width
                    text: "Reset"
                    enabled: panel.usable && panel.ui.puEnabled
                    Accessible.name: "Reset to default video settings"
                    onClicked: DeviceViewModel.setUvcImageSettingsToDefault()
                }
            }

            // Camera Fencing
            SettingHeading {
                text: "Camera Fencing"
                visible: fencingRow.visible
            }
            SettingRow {
                id: fencingRow
                title: "Fencing Configuration"
                visible: panel.ui.isDeviceSelected && DeviceViewModel.upgradeState === FirmWare.UpgradeState.None
                         && Logic.supportsFencing(DeviceViewModel.cameraFencing)
                ActionButton {
                    font.capitalization: Font.MixedCase
                    objectName: "fencingButton"
                    width: parent.width
                    text: "Configure…"
                    enabled: panel.usable
                    Accessible.name: "Fencing Configuration"
                    onClicked: panel.dialogRequested("fencing")
                }
            }

            // Network
            SettingHeading {
                text: "Network"
                visible: panel.isBar
            }
            SettingRow {
                title: "Enabled"
                visible: panel.isBar
                reason: panel.usable && !panel.networkUsable ? "This bar's network cannot be set from here" : ""
                DeviceSwitch {
                    value: panel.hidBool("network__enabled") ? 1 : 0
                    allowed: panel.networkUsable
                    Accessible.name: "Network enabled"
                    onEdited: on => panel.setHid("network__enabled", on)
                }
            }
            SettingRow {
                title: "IP Assignment"
                visible: panel.isBar
                SettingCombo {
                    choices: [{ text: "Static", value: false }, { text: "DHCP", value: true }]
                    value: panel.hidBool("network__dhcp")
                    allowed: panel.networkUsable
                    onEdited: value => panel.setHid("network__dhcp", value)
                }
            }
            Repeater {
                model: [{ title: "IP Address", key: "network__ip", dhcp: "network__dhcp" },
                        { title: "Subnet Mask", key: "network__nm", dhcp: "network__dhcp" },
                        { title: "Gateway", key: "network__gw", dhcp: "network__dhcp" },
                        { title: "Primary DNS", key: "network__pri_dns", dhcp: "network__dns" },
                        { title: "Secondary DNS", key: "network__sec_dns", dhcp: "network__dns" }]
                delegate: SettingRow {
                    id: addressRow
                    required property var modelData
                    title: modelData.title
                    visible: panel.isBar
                    reason: panel.networkUsable && panel.hidBool(modelData.dhcp)
                            ? (modelData.dhcp === "network__dhcp" ? "Set by DHCP" : "Set automatically (Automatic DNS is on)") : ""
                    SettingText {
                        name: addressRow.modelData.title
                        ipv4: true
                        value: String(panel.hidValue(addressRow.modelData.key))
                        allowed: panel.networkUsable && !panel.hidBool(addressRow.modelData.dhcp)
                        onEdited: value => panel.setHid(addressRow.modelData.key, value)
                    }
                }
            }
            SettingRow {
                title: "Automatic DNS"
                visible: panel.isBar
                reason: panel.networkUsable && !panel.hidBool("network__dhcp") ? "Needs IP Assignment set to DHCP" : ""
                DeviceSwitch {
                    value: panel.hidBool("network__dns") ? 1 : 0
                    allowed: panel.networkUsable && panel.hidBool("network__dhcp")
                    Accessible.name: "Automatic DNS"
                    onEdited: on => panel.setHid("network__dns", on)
                }
            }
            ReadOnlyRow {
                title: "MAC Address"
                visible: panel.isBar
                value: String(panel.hidValue("network__mac"))
            }
            ReadOnlyRow {
                title: "Link"
                visible: panel.isBar
                value: panel.hidBool("network__carrier") ? String(panel.hidValue("network__speed")) : "Disconnected"
            }

            // Time
            SettingHeading {
                text: "Time"
                visible: panel.isBar
            }
            SettingRow {
                title: "Time Zone"
                visible: panel.isBar
                TimeZoneCombo {
                    id: tzCombo
                    objectName: "timeZoneCombo"
                    choices: Logic.timeZoneChoices(TimezoneHelper.timezoneIds)
                    value: String(panel.hidValue("time__tz"))
                    allowed: panel.usable
                    onEdited: value => panel.setHid("time__tz", value)
                }
            }
            ReadOnlyRow {
                title: "Date and Time"
                visible: panel.isBar
                value: Logic.dateTimeText(panel.hidValue("time__dt"), Qt.locale(), Locale.ShortFormat)
            }
            ReadOnlyRow {
                title: "Synchronisation"
                visible: panel.isBar
                value: panel.hidBool("time__synced") ? "Synced" : "Not Synced"
            }
            ReadOnlyRow {
                title: "Time Server"
                visible: panel.isBar
                value: panel.hidValue("time__svr") ? String(panel.hidValue("time__svr")) : "None"
            }

            // Network Control
            SettingHeading {
                text: "Network Control"
                visible: panel.isBar
            }
            SettingRow {
                title: "SSH Enabled"
                visible: panel.isBar
                DeviceSwitch {
                    value: panel.hidBool("network__ssh") ? 1 : 0
                    allowed: panel.usable
                    Accessible.name: "SSH Enabled"
                    onEdited: on => panel.setHid("network__ssh", on)
                }
            }
            SettingRow {
                title: "Telnet Enabled"
                visible: panel.isBar
                DeviceSwitch {
                    value: panel.hidBool("network__telnet") ? 1 : 0
                    allowed: panel.usable
                    Accessible.name: "Telnet Enabled"
                    onEdited: on => panel.setHid("network__telnet", on)
                }
            }
            SettingRow {
                title: "Host Name"
                visible: panel.isBar
                SettingText {
                    name: "Host Name"
                    value: String(panel.hidValue("network__hostname"))
                    allowed: panel.usable
                    onEdited: value => panel.setHid("network__hostname", value)
                }
            }
            SettingRow {
                title: "Control Enabled"
                visible: panel.isBar
                reason: panel.usable && !panel.remoteAccessOn ? "Turn SSH or Telnet on first" : ""
                DeviceSwitch {
                    value: panel.hidBool("control__enabled") ? 1 : 0
                    allowed: panel.usable && panel.remoteAccessOn
                    Accessible.name: "Control Enabled"
                    onEdited: on => panel.setHid("control__enabled", on)
                }
            }
            SettingRow {
                title: "User Name"
                visible: panel.isBar
                SettingText {
                    name: "User Name"
                    value: String(panel.hidValue("control__username") || "")
                    allowed: panel.usable
                    onEdited: value => panel.setHid("control__username", value)
                }
            }
            SettingRow {
                title: "Password"
                visible: panel.isBar
                SettingText {
                    name: "Password"
                    secret: true
                    value: String(panel.hidValue("control__password") || "")
                    allowed: panel.usable
                    onEdited: value => panel.setHid("control__password", value)
                }
            }

            // 802.1x Authentication
            SettingHeading {
                text: "802.1x Authentication"
                visible: panel.isBar
            }
            ReadOnlyRow {
                title: "Status"
                visible: panel.isBar
                value: DeviceViewModel.dot1xUnsupportedDevice ? "Unsupported"
                                                              : String(panel.hidValue("network__auth_status") || "")
            }
            SettingRow {
                title: "802.1x Configuration"
                visible: panel.isBar
                reason: panel.usable && (!DeviceViewModel.supports802_1x || DeviceViewModel.dot1xUnsupportedDevice)
                        ? "This bar does not support 802.1x" : ""
                ActionButton {
                    font.capitalization: Font.MixedCase
                    width: parent.width
                    text: "Configure…"
                    enabled: panel.usable && DeviceViewModel.supports802_1x && !DeviceViewModel.dot1xUnsupportedDevice
                    Accessible.name: "802.1x Configuration"
                    onClicked: panel.dialogRequested("dot1x")
                }
            }

            // Device & Firmware
            SettingHeading {
                text: "Device & Firmware"
                visible: panel.ui.isDeviceSelected
            }
            ReadOnlyRow {
                title: "Name"
                visible: panel.ui.isDeviceSelected
                value: DeviceViewModel.friendlyName
            }
            ReadOnlyRow {
                title: "Serial Number"
                visible: panel.ui.isDeviceSelected
                value: DeviceViewModel.serialNumber
            }
            ReadOnlyRow {
                title: "Firmware"
                visible: panel.ui.isDeviceSelected
                readonly property string main: Logic.textOf(DeviceViewModel.info, "fwv_hid")
                                               || Logic.textOf(DeviceViewModel.info, "fwv1")
                readonly property string second: Logic.textOf(DeviceViewModel.info, "fwv2")
                value: Logic.firmwareRowText(panel.isBar, main, second)
            }
            SettingRow {
                title: "Reset Factory Parameters"
                visible: panel.ui.isCamera && panel.hasUvc
                ActionButton {
                    font.capitalization: Font.MixedCase
                    objectName: "factoryResetButton"
                    width: parent.width
                    text: "Reset"
                    enabled: panel.usable
                    Accessible.name: "Reset Factory Parameters"
                    function accept() {
                        if (!enabled)
                            return
                        DeviceViewModel.resetFactoryParameters()
                        MainApplication.removeDeviceThumbnails(DeviceViewModel.serialNumber)
                    }
                    onClicked: panel.restartConfirmationRequested(this)
                }
            }
            SettingRow {
                title: "Upgrade Firmware"
                visible: panel.ui.isDeviceSelected
                reason: !panel.usable ? "" : !panel.ui.hasCap("fw_upgrade") ? "This device cannot be updated from here"
                        : DeviceViewModel.fwAutoUpdate > 0 ? "Turn automatic firmware updates off first" : ""
                ActionButton {
                    font.capitalization: Font.MixedCase
                    objectName: "upgradeButton"
                    width: parent.width
                    text: "Upgrade…"
                    enabled: panel.usable && panel.ui.hasCap("fw_upgrade") && DeviceViewModel.fwAutoUpdate <= 0
                    Accessible.name: "Upgrade Firmware"
                    onClicked: {
                        if (panel.ui.isCamera && Logic.isBarProductId(panel.ui.productId))
                            panel.dialogRequested("barComponentIssue")
                        else
                            panel.dialogRequested("diagnosticUpgrade")
                    }
                }
            }
            SettingRow {
                title: "Windows Firmware Updates"
                visible: panel.ui.isDeviceSelected
                reason: panel.usable && DeviceViewModel.ucProfileCanToggleAutoUpdate === 0
                        ? "The UC profile decides automatic updates" : ""
                DeviceSwitch {
                    objectName: "autoUpdateSwitch"
                    value: DeviceViewModel.fwAutoUpdate
                    allowed: panel.usable && DeviceViewModel.ucProfileCanToggleAutoUpdate > 0
                    Accessible.name: "Automatic firmware updates"
                    onEdited: on => {
                        DeviceViewModel.fwAutoUpdate = on ? 1 : 0
                        panel.ui.lock()
                    }
                }
            }

            // Information
            SettingHeading {
                text: "Information"
                visible: panel.ui.isDeviceSelected
            }
            ReadOnlyRow {
                title: "USB Standard"
                visible: panel.ui.isDeviceSelected
                value: Logic.usbStandardText(DeviceViewModel.usbStandard)
            }
            SettingRow {
                title: "People Count"
                visible: panel.ui.isDeviceSelected
                reason: panel.usable && !DeviceViewModel.supportsPeopleCount ? "This device does not count people" : ""
                ActionButton {
                    font.capitalization: Font.MixedCase
                    width: parent.width
                    text: DeviceViewModel.showPeopleCountOverlay ? "Hide People Count" : "Show People Count"
                    enabled: panel.usable && DeviceViewModel.supportsPeopleCount
                    Accessible.name: text
                    onClicked: DeviceViewModel.showPeopleCountOverlay = !DeviceViewModel.showPeopleCountOverlay
                }
            }
            SettingRow {
                title: "People Count Window"
                visible: panel.ui.isDeviceSelected && DeviceViewModel.supportsPeopleCount
                ActionButton {
                    font.capitalization: Font.MixedCase
                    width: parent.width
                    text: "Open"
                    Accessible.name: "Open the people count window"
                    onClicked: panel.dialogRequested("peopleCount")
                }
            }
        }
    }

    component ReadOnlyRow: SettingRow {
        id: readOnlyRow
        property string value
        Label {
            width: parent.width
            text: readOnlyRow.value
            font.pointSize: Theme.fontNormal
            color: Theme.textMuted
            wrapMode: Text.WrapAnywhere
            Accessible.name: readOnlyRow.title + ": " + text
        }
    }
}
