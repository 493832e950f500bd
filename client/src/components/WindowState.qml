import QtQuick
import ZORVI 1.0
import "logic.js" as Logic

// Window-wide state shared by the panels: the device selector, the enabling rules and the
// auxiliary lock that holds the main UI after a change that makes the device busy.
QtObject {
    id: state

    // Row of the device selector, -1 when nothing is selected.
    property int selectorIndex: -1
    property bool auxLocked: false

    readonly property var caps: DeviceViewModel.caps
    readonly property bool isDeviceSelected: selectorIndex >= 0 && DeviceViewModel.id !== ""
    readonly property bool mainUIEnabled: !DeviceViewModel.fwUpgradeModeActive && !DeviceViewModel.isRestarting
                                          && !auxLocked
    readonly property bool puEnabled: hasCap("uvc") && DeviceViewModel.cameraState === CameraState.Rendering
    readonly property bool isCamera: DeviceViewModel.type === ZorviDevice.DeviceType.Camera
    readonly property string productId: Logic.productIdOf(DeviceViewModel.usbDeviceId)
    readonly property int autoFraming: DeviceViewModel.ePtzAutoFraming
    readonly property bool controlsLocked: DeviceViewModel.ePtzControlsLocked

    readonly property Timer auxTimer: Timer {
        interval: 3000
        onTriggered: state.auxLocked = false
    }

    function hasCap(word) {
        return caps !== undefined && caps !== null && caps.indexOf(word) >= 0
    }

    // Holds the main UI for 3000 ms; a lock already held is not extended.
    function lock() {
        if (auxLocked)
            return
        auxLocked = true
        auxTimer.start()
    }
}
