import QtQuick
import ZORVI 1.0

// Drives the running program through the named states of the screenshots script and saves a
// picture of each. Loaded by the program when ZVX_UI_DRIVER names this file; `driver` is the
// program's hook (window, grab, log, finish).
QtObject {
    id: run

    readonly property var window: driver.window
    property int step: 0
    property real stepStarted: Date.now()
    property var dialog: null
    property int failures: 0
    property var missed: []
    property bool restartSeen: false

    function elapsed() {
        return Date.now() - stepStarted
    }
    function rowNamed(part) {
        var selector = window.deviceSelector
        for (var i = 0; i < selector.count; ++i)
            if (selector.nameAt(i).indexOf(part) >= 0)
                return i
        return -1
    }
    function select(part) {
        var row = rowNamed(part)
        if (row < 0) {
            driver.log("no device named " + part)
            return false
        }
        window.deviceSelector.select(row)
        return true
    }
    // The dialog last closed: a state after it waits until it has gone (a close during its
    // opening on a busy machine is asked again).
    property var closing: null
    function closeDialog() {
        if (dialog && dialog.close)
            dialog.close()
        closing = dialog
        dialog = null
    }
    function closed() {
        if (closing && closing.visible) {
            closing.close()
            return false
        }
        return true
    }
    function shoot(name) {
        if (!driver.grab(prefix + name))
            failures++
    }

    // Each step: act once, then wait until ready() (or its time is up) and take the picture.
    readonly property var steps: [
        // Hot-plug follows once the window has been active, as on a desktop.
        { name: "no-device", wait: 6000, act: () => window.requestActivate(),
          ready: () => window.active && window.deviceSelector.count === 0 },
        { name: "", wait: 20000, act: () => {}, ready: () => window.deviceSelector.count >= 3 },
        { name: "camera-selected", wait: 8000, act: () => select("Lumo"),
          ready: () => DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "bar-selected", wait: 12000, act: () => select("T3"),
          ready: () => DeviceViewModel.hidSettingsInitialized },
        { name: "settings-camera", wait: 15000, act: () => { select("Lumo"); window.selectTab(1) },
          ready: () => DeviceViewModel.ucProfile >= 0 && DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "settings-bar", wait: 6000, act: () => { select("T3"); window.selectTab(1) },
          ready: () => DeviceViewModel.hidSettingsInitialized },
        // The T3's camera has its fence on and three people at the table, two inside the fence.
        { name: "fencing-dialog", wait: 8000,
          act: () => { DeviceViewModel.showPeopleCountOverlay = true; dialog = window.openDialog("fencing") },
          ready: () => dialog && dialog.visible && DeviceViewModel.detectedFaces.length > 0
                       && DeviceViewModel.peopleCount >= 0 },
        // A real update of the Lumo K4 from the image the script wrote, pictured while the
        // transfer runs; the next states wait until the camera is back.
        { name: "", wait: 8000,
          act: () => { closeDialog(); DeviceViewModel.showPeopleCountOverlay = false; window.selectTab(0); select("Lumo") },
          ready: () => DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "", wait: 3000, act: () => { dialog = window.openDialog("diagnosticUpgrade") },
          ready: () => dialog !== null && dialog.visible && run.elapsed() >= 500 },
        // The image is chosen in the real file chooser, by keyboard as a user would: the
        // chooser's button, Ctrl+L for the location field, the path, Enter.
        { name: "file-chooser", wait: 8000,
          state: () => "focus on " + String(window.activeFocusItem),
          act: () => { press(findItem(dialog.contentItem, it => it.text === "Choose File…")) },
          ready: () => String(window.activeFocusItem).indexOf("FileDialog") >= 0 },
        { name: "", wait: 8000, state: () => "file " + dialog.filePath,
          act: () => {
              driver.pressKeys("Ctrl+L")
              driver.pressKeys("Ctrl+A")
              driver.typeText(driver.environment("ZVX_SCREENSHOT_FIRMWARE"))
              driver.pressKeys("Return")
          },
          ready: () => dialog.filePath === driver.environment("ZVX_SCREENSHOT_FIRMWARE") },
        { name: "firmware-update", wait: 30000, settle: 0,
          state: () => "running " + dialog.running + ", transfer " + dialog.transferPercent + "%",
          act: () => { press(findItem(dialog.footer, it => it.objectName === "diagnosticStart")) },
          ready: () => dialog.running && dialog.transferPercent >= 30 && dialog.transferPercent < 100 },
        { name: "", wait: 90000, act: () => { run.restartSeen = false },
          ready: () => {
              // The camera restarts into its new firmware: the picture goes, then comes back.
              if (DeviceViewModel.cameraState !== CameraState.Rendering)
                  run.restartSeen = true
              return !dialog.running && dialog.totalSeconds >= 0 && run.restartSeen
                     && DeviceViewModel.cameraState === CameraState.Rendering && DeviceViewModel.friendlyName !== ""
          } },
        { name: "usb-diagnostics", wait: 3000, act: () => { closeDialog(); dialog = window.openDialog("usbDiagnostics") },
          ready: () => dialog !== null && dialog.visible },
        { name: "about", wait: 1000, act: () => { closeDialog(); dialog = window.openDialog("about") },
          ready: () => dialog !== null && dialog.visible },
        // Keyboard focus in the settings panel: its ring, and the panel scrolled to it.
        { name: "settings-focus", wait: 15000,
          act: () => {
              closeDialog()
              select("T3")
              window.selectTab(1)
          },
          ready: () => closed() && DeviceViewModel.hidSettingsInitialized && focusInSettings("Time Zone") },
        // Typing on the time-zone list searches it.
        { name: "time-zone-search", wait: 10000,
          act: () => { driver.typeText("new y") },
          ready: () => window.activeFocusItem !== null && window.activeFocusItem.objectName === "timeZoneSearch" }
    ]
    // A shorter round for other screens and scale factors (ZVX_SCREENSHOT_SET=layout).
    readonly property var layoutSteps: [
        { name: "", wait: 20000, act: () => window.requestActivate(), ready: () => window.deviceSelector.count >= 3 },
        { name: "video", wait: 20000, act: () => select("Lumo"),
          ready: () => DeviceViewModel.cameraState === CameraState.Rendering },
        { name: "settings", wait: 20000, act: () => { select("T3"); window.selectTab(1) },
          ready: () => DeviceViewModel.hidSettingsInitialized }
    ]
    readonly property var plan: driver.environment("ZVX_SCREENSHOT_SET") === "layout" ? layoutSteps : steps
    readonly property string prefix: driver.environment("ZVX_SCREENSHOT_PREFIX")

    function findItem(item, test) {
        if (!item)
            return null
        if (test(item))
            return item
        var kids = item.children || []
        for (var i = 0; i < kids.length; ++i) {
            var hit = findItem(kids[i], test)
            if (hit)
                return hit
        }
        return item.contentItem && item.contentItem !== item ? findItem(item.contentItem, test) : null
    }
    // Presses a button as the keyboard does: focus by Tab, then Space.
    function press(button) {
        if (!button) {
            driver.log("no such button")
            return
        }
        button.forceActiveFocus(Qt.TabFocusReason)
        driver.pressKeys("Space")
    }
    // Keyboard focus on the control of the settings row titled so.
    function focusInSettings(title) {
        var item = window.activeFocusItem
        if (item && item.parent && item.parent.title === title && item.visualFocus)
            return true
        var row = findItem(window.contentItem, it => it.title === title && it.visible && it.content !== undefined)
        var control = row ? findItem(row, it => it.activeFocusOnTab === true && it.visible) : null
        if (control)
            control.forceActiveFocus(Qt.TabFocusReason)
        return false
    }

    property Timer ticker: Timer {
        interval: 100
        repeat: true
        running: true
        property bool acted: false
        onTriggered: {
            if (run.step >= run.plan.length) {
                running = false
                if (run.missed.length > 0)
                    driver.log("states not reached: " + run.missed.join(", "))
                driver.finish(run.failures > 0 || run.missed.length > 0 ? 1 : 0)
                return
            }
            var s = run.plan[run.step]
            if (!acted) {
                acted = true
                run.stepStarted = Date.now()
                s.act()
                return
            }
            // Pictures wait (by default a second) so that transitions have finished.
            var settle = s.settle !== undefined ? s.settle : 1000
            var ready = s.ready() && (s.name === "" || run.elapsed() >= settle)
            if (!ready && run.elapsed() < s.wait)
                return
            if (!ready) {
                driver.log((s.name !== "" ? s.name : "waiting step") + ": not reached within " + s.wait + " ms"
                           + (s.state ? " (" + s.state() + ")" : ""))
                if (!s.optional)
                    run.missed.push(s.name !== "" ? s.name : "devices")
            }
            if (s.name !== "")
                run.shoot(s.name)
            acted = false
            run.step++
        }
    }
}
