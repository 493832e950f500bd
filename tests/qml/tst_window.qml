import QtQuick
import QtQuick.Controls
import QtTest
import ZORVI 1.0
import "qrc:/src/components"
import "qrc:/src/components/logic.js" as Logic

// The window's bindings and rules on the real view models, driven by the emulator's default
// scene (a Lumo K4, a Sonra T3 as camera and audio halves, a Sonra T1).
Item {
    id: root
    width: 1300
    height: 700

    WindowState {
        id: uiState
    }
    DeviceSelector {
        id: devices
        ui: uiState
    }
    VideoView {
        id: video
        ui: uiState
        width: 736
        height: 414
    }
    PresetColumn {
        id: presets
        ui: uiState
        x: 1130
        width: 80
        height: 300
    }
    VideoControlPanel {
        id: controls
        ui: uiState
        y: 420
        width: 736
        height: 120
    }
    Loader {
        id: panelLoader
        x: 740
        width: 380
        height: 700
        active: false
        sourceComponent: SettingsPanel {
            ui: uiState
        }
    }

    function find(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        var kids = item.children || []
        for (var i = 0; i < kids.length; ++i) {
            var hit = find(kids[i], name)
            if (hit)
                return hit
        }
        if (item.contentItem && item.contentItem !== item)
            return find(item.contentItem, name)
        return null
    }

    TestCase {
        id: noDevice
        name: "NoDevice"
        when: windowShown

        // Runs first: nothing has been scanned yet, so the bus shows no device.
        function test_noDevice() {
            compare(devices.count, 0)
            compare(uiState.selectorIndex, -1)
            verify(!uiState.isDeviceSelected)
            compare(video.statusText, "No device available\n\nConnect your Zorvi device to continue…")
            compare(root.find(video, "peopleCount").text, "No Device")
        }
    }

    TestCase {
        id: onDevices
        name: "OnDevices"
        when: noDevice.completed

        SignalSpy {
            id: editedSpy
        }
        SignalSpy {
            id: confirmSpy
        }

        function initTestCase() {
            DeviceViewModel.setRootWindow(root.Window.window)
            root.Window.window.requestActivate()
            MainApplication.enumerateDevices()
            tryVerify(() => devices.count >= 3, 15000, "the emulator's devices are listed")
        }

        function selectNamed(part) {
            for (var i = 0; i < devices.count; ++i) {
                if (devices.nameAt(i).indexOf(part) >= 0) {
                    devices.select(i)
                    tryCompare(DeviceViewModel, "id", devices.hardwareIdAt(i), 15000)
                    return
                }
            }
            fail("no device named " + part)
        }

        function panelControl(name) {
            panelLoader.active = true
            tryVerify(() => panelLoader.status === Loader.Ready)
            var control = root.find(panelLoader.item, name)
            verify(control, name)
            return control
        }

        function init() {
            tryVerify(() => !uiState.auxLocked, 10000)
        }

        function test_selectionFollowsTheList() {
            verify(uiState.selectorIndex >= 0)
            compare(DeviceViewModel.id, devices.hardwareIdAt(uiState.selectorIndex))
            verify(uiState.isDeviceSelected)
        }

        function test_cameraPicture() {
            selectNamed("Lumo")
            tryCompare(DeviceViewModel, "cameraState", CameraState.Rendering, 10000)
            verify(video.pictureShown)
            compare(root.find(video, "statusText").visible, false)
            verify(uiState.puEnabled)
        }

        // On the picture the wheel zooms a step per notch and a drag pans and tilts a step per
        // 40 pixels, only while the camera may be moved.
        SignalSpy {
            id: moveSpy
            target: video
            signalName: "moveRequested"
        }
        function test_wheelZoomsAndDragPans() {
            selectNamed("Lumo")
            tryCompare(DeviceViewModel, "cameraState", CameraState.Rendering, 10000)
            tryVerify(() => DeviceViewModel.ePtzAutoFraming >= 0, 5000, "autoframe read")
            var autoframe = DeviceViewModel.ePtzAutoFraming
            DeviceViewModel.ePtzAutoFraming = 0
            tryVerify(() => video.cameraMovable, 10000, "movable once Autoframe is off")
            moveSpy.clear()
            mouseWheel(video, 300, 200, 0, 120)
            mouseWheel(video, 300, 200, 0, -60)
            mouseWheel(video, 300, 200, 0, -60)
            mouseWheel(video, 300, 200, 0, -240)
            compare(moveSpy.signalArguments.map(a => a[0] + a[1]), ["zoom_abs1", "zoom_abs-1", "zoom_abs-1", "zoom_abs-1"])

            moveSpy.clear()
            mouseDrag(video, 300, 200, 100, -60)
            var moves = moveSpy.signalArguments.map(a => a[0] + a[1])
            // The drag threshold takes a few pixels off the start: 2 pan steps, 1 tilt step.
            compare(moves.filter(m => m === "pan_abs-1").length, 2, moves)
            compare(moves.filter(m => m === "tilt_abs-1").length, 1, moves)
            compare(moves.length, 3, moves)

            // Autoframe on: the picture moves nothing.
            DeviceViewModel.ePtzAutoFraming = 1
            tryVerify(() => !video.cameraMovable, 10000)
            moveSpy.clear()
            mouseWheel(video, 300, 200, 0, 120)
            mouseDrag(video, 300, 200, 100, 0)
            compare(moveSpy.count, 0)
            DeviceViewModel.ePtzAutoFraming = autoframe
            tryCompare(DeviceViewModel, "ePtzAutoFraming", autoframe, 10000)
        }

        // Without a camera (the audio-only T1) presets and pan, tilt and zoom are not offered,
        // and the reason is said; on the Lumo the reason follows Autoframe.
        function test_cameraControlsNeedACamera() {
            selectNamed("T1")
            tryCompare(presets, "disabledReason", "This device has no camera", 5000)
            verify(!presets.enabled)
            verify(!root.find(controls, "zoomSlider").visible)
            compare(root.find(controls, "cameraControlsReason").text, "This device has no camera")

            selectNamed("Lumo")
            tryVerify(() => DeviceViewModel.ePtzAutoFraming >= 0, 5000, "autoframe read")
            tryVerify(() => !uiState.auxLocked && !DeviceViewModel.isRestarting, 5000)
            verify(root.find(controls, "zoomSlider").visible)
            compare(presets.disabledReason, DeviceViewModel.ePtzAutoFraming === 1
                    ? "Turn Autoframe off to move the camera" : "")
            compare(presets.enabled, DeviceViewModel.ePtzAutoFraming !== 1)
        }

        function test_ucProfileReChoiceSendsNothing() {
            selectNamed("Lumo")
            tryVerify(() => DeviceViewModel.ucProfile >= 0, 15000, "UC profile read")
            var combo = panelControl("ucProfileCombo")
            tryVerify(() => combo.enabled, 10000)
            var before = DeviceViewModel.ucProfile
            editedSpy.clear()
            editedSpy.target = combo
            editedSpy.signalName = "edited"
            confirmSpy.clear()
            confirmSpy.target = combo
            confirmSpy.signalName = "confirmationRequested"

            combo.activated(combo.currentIndex)
            compare(editedSpy.count, 0)
            compare(confirmSpy.count, 0)
            compare(combo.currentIndex, before)

            // A different profile goes to the device (after the confirmation when one is asked).
            var other = before === 2 ? 1 : 2
            combo.activated(other)
            if (confirmSpy.count > 0) {
                compare(editedSpy.count, 0, "nothing is sent before the confirmation")
                confirmSpy.signalArguments[0][0].accept()
                verify(uiState.auxLocked, "a confirmed profile change holds the window")
            }
            compare(editedSpy.count, 1)
            tryCompare(DeviceViewModel, "ucProfile", other, 15000)
        }

        function test_maxZoomWaitsForConfirmationAndLocks() {
            selectNamed("Lumo")
            tryVerify(() => DeviceViewModel.ePtzMaxZoom >= 2, 15000, "max zoom read")
            var combo = panelControl("maxZoomCombo")
            tryVerify(() => combo.enabled, 10000)
            var expected = DeviceViewModel.maxMaxZoom >= 0 ? DeviceViewModel.maxMaxZoom - 1 : 4
            compare(combo.count, expected)
            compare(combo.displayText, DeviceViewModel.ePtzMaxZoom + "x")

            var before = DeviceViewModel.ePtzMaxZoom
            var target = before === 3 ? 2 : 3
            confirmSpy.clear()
            confirmSpy.target = combo
            confirmSpy.signalName = "confirmationRequested"
            combo.activated(target - 2)
            compare(confirmSpy.count, 1)
            wait(500)
            compare(DeviceViewModel.ePtzMaxZoom, before, "not sent before the confirmation")

            confirmSpy.signalArguments[0][0].reject()
            wait(300)
            compare(DeviceViewModel.ePtzMaxZoom, before, "a refused confirmation sends nothing")
            compare(combo.displayText, before + "x")
            verify(!uiState.auxLocked)

            combo.activated(target - 2)
            compare(confirmSpy.count, 2)
            confirmSpy.signalArguments[1][0].accept()
            verify(uiState.auxLocked)
            verify(!uiState.mainUIEnabled)
            tryCompare(DeviceViewModel, "ePtzMaxZoom", target, 15000)
            tryVerify(() => !uiState.auxLocked, 10000, "the lock ends after 3 s")
            verify(uiState.mainUIEnabled)
        }

        function test_auxLockIsNotExtended() {
            // The lock lasts 3 s from its first taking; a second lock 2.5 s in must not extend
            // it to 5.5 s. A loaded machine only delivers the end later, so the end is checked
            // against the extended lock's, 2.5 s of slack away, not against a tight window.
            var t0 = Date.now()
            uiState.lock()
            verify(uiState.auxLocked)
            wait(2500)
            if (!uiState.auxLocked)
                skip("the second lock came after the first had ended (the machine was too slow)")
            var t1 = Date.now()
            uiState.lock()
            tryVerify(() => !uiState.auxLocked, 10000)
            var end = Date.now()
            verify(end - t0 >= 2900, "held " + (end - t0) + " ms")
            verify(end - t1 < 2900, "extended: ended " + (end - t1) + " ms after the second lock")
        }

        // Every control the keyboard reaches in the window's panels is named as a user sees it:
        // by its own text, or by the title of the settings row it sits in, never by its value
        // or not at all.
        function test_everyControlNamedByItsLabel() {
            selectNamed("T3")
            tryVerify(() => DeviceViewModel.microphoneActive >= 0, 15000, "settings read")
            panelControl("microphoneSwitch")
            var problems = []
            var checked = 0
            for (var area of [presets, controls, panelLoader.item]) {
                var seen = []
                for (var item = area.nextItemInFocusChain(true); item && seen.indexOf(item) < 0;
                     item = item.nextItemInFocusChain(true)) {
                    var inside = false
                    var title = ""
                    for (var p = item; p; p = p.parent) {
                        if (p === area) {
                            inside = true
                            break
                        }
                        if (title === "" && p !== item && typeof p.title === "string")
                            title = p.title
                    }
                    if (!inside)
                        break
                    seen.push(item)
                    ++checked
                    var name = AccessibleProbe.name(item)
                    var text = typeof item.text === "string" ? item.text.replace(/\n/g, " ").replace(/ +/g, " ") : ""
                    var ok = name !== "" && (name === text || (title !== "" && name.toLowerCase().indexOf(title.toLowerCase()) >= 0)
                                             || (text === "" && title === ""))
                    if (typeof item.displayText === "string" && name === item.displayText && name !== title)
                        ok = false
                    if (!ok)
                        problems.push((item.objectName || String(item)) + ": name \"" + name + "\", text \"" + text
                                      + "\", row \"" + title + "\"")
                }
            }
            verify(checked >= 15, "controls reached: " + checked)
            compare(problems, [])
        }

        // A setting that cannot be used says why under it; a usable one says nothing.
        function test_disabledSettingSaysWhy() {
            selectNamed("Lumo")
            tryVerify(() => DeviceViewModel.fwAutoUpdate === 1, 15000, "automatic updates read (on in the scene)")
            var upgrade = panelControl("upgradeButton")
            tryVerify(() => uiState.mainUIEnabled, 10000)
            verify(!upgrade.enabled)
            function reasonOf(control) {
                for (var p = control.parent; p; p = p.parent)
                    if (p.reason !== undefined)
                        return root.find(p, "disabledReason")
                return null
            }
            var why = reasonOf(upgrade)
            verify(why)
            tryVerify(() => why.visible, 5000)
            compare(why.text, "Turn automatic firmware updates off first")
            var mic = panelControl("microphoneSwitch")
            tryVerify(() => mic.enabled, 10000)
            verify(!reasonOf(mic).visible)
        }

        function test_disabledControlsSendNothing() {
            selectNamed("Lumo")
            tryVerify(() => DeviceViewModel.microphoneActive >= 0, 15000, "microphone read")
            var mic = panelControl("microphoneSwitch")
            tryVerify(() => mic.enabled, 10000)
            var before = DeviceViewModel.microphoneActive
            editedSpy.clear()
            editedSpy.target = mic
            editedSpy.signalName = "edited"

            uiState.lock()
            verify(!mic.enabled)
            mouseClick(mic)
            mic.toggle()
            mic.toggled()
            compare(editedSpy.count, 0)
            wait(500)
            compare(DeviceViewModel.microphoneActive, before)

            var zoom = panelControl("maxZoomCombo")
            verify(!zoom.enabled)
            editedSpy.clear()
            editedSpy.target = zoom
            zoom.activated(0)
            zoom.accept()
            compare(editedSpy.count, 0)
        }
    }

    // Text settings: sent once on commit, never per keystroke; bad addresses refused.
    SettingText {
        id: addressField
        y: 500
        width: 200
        ipv4: true
        name: "IP Address"
        value: "10.0.0.1"
    }
    TestCase {
        name: "TextSetting"
        when: windowShown

        SignalSpy {
            id: textSpy
            target: addressField
            signalName: "edited"
        }

        function test_commitOnce() {
            textSpy.clear()
            addressField.input.forceActiveFocus()
            addressField.input.selectAll()
            keyClick(Qt.Key_Backspace)
            for (var c of "192.168.1.20")
                keyClick(c)
            compare(textSpy.count, 0, "no write per keystroke")
            keyClick(Qt.Key_Return)
            compare(textSpy.count, 1)
            compare(textSpy.signalArguments[0][0], "192.168.1.20")
        }

        function test_invalidAddressRefused() {
            textSpy.clear()
            addressField.input.forceActiveFocus()
            addressField.input.selectAll()
            keyClick(Qt.Key_Backspace)
            for (var c of "300.1.1.1")
                keyClick(c)
            verify(addressField.problem !== "")
            verify(root.find(addressField, "problem").visible)
            keyClick(Qt.Key_Return)
            compare(textSpy.count, 0)
        }
    }

    // The fencing dialog with a stand-in fence, so its opening and restore rules can be followed
    // call by call.
    component FakeFence: QtObject {
        property var calls: []
        property bool on: true
        property int distanceCurrentMinimum: 50
        property int distanceCurrentMaximum: 400
        property int leftWidthCurrent: 120
        property int rightWidthCurrent: 130
        signal enabledChanged(bool enabled)
        // The camera's answer to a read: the values it holds, after readDelay ms (null: none).
        property var stored: ({ depthMin: 50, depthMax: 400, left: 120, right: 130 })
        property int readDelay: 0
        property Timer reader: Timer {
            interval: readDelay
            onTriggered: {
                if (!stored)
                    return
                distanceCurrentMinimum = stored.depthMin
                distanceCurrentMaximum = stored.depthMax
                leftWidthCurrent = stored.left
                rightWidthCurrent = stored.right
                // A read signals every value, changed or not.
                distanceCurrentMinimumChanged()
                distanceCurrentMaximumChanged()
                leftWidthCurrentChanged()
                rightWidthCurrentChanged()
            }
        }
        function record(what, v) { calls.push(what + ":" + v) }
        function isEnabled() { return on }
        function initializeFromDevice() { record("init", ""); reader.restart() }
        function setEnabled(v) { record("enabled", v) }
        function setDistanceCurrentMinimum(v) { record("depthMin", v) }
        function setDistanceCurrentMaximum(v) { record("depthMax", v) }
        function setLeftWidthCurrent(v) { record("left", v) }
        function setRightWidthCurrent(v) { record("right", v) }
        function logCurrentFenceSettings() { record("log", "") }
        function disableMeasurementMode() { record("measurementOff", ""); return true }
    }
    FakeFence {
        id: fakeFence
    }
    Component {
        id: fakeFenceComponent
        FakeFence {}
    }
    FakeFence {
        id: otherFence
    }
    CameraFencingDialog {
        id: fencingDialog
        fencing: fakeFence
    }
    TestCase {
        name: "FencingDialog"
        when: windowShown

        function init() {
            tryVerify(() => !fencingDialog.visible, 10000)
        }
        // A failed test leaves no dialog open for the next.
        function cleanup() {
            if (fencingDialog.visible)
                fencingDialog.save()
        }

        function test_opensAfterReadingAndRestoresOnCancel() {
            fakeFence.calls = []
            fencingDialog.start()
            verify(!fencingDialog.visible, "hidden until the fence has been read")
            compare(fakeFence.calls, ["init:"])
            tryVerify(() => fencingDialog.visible, 10000)
            verify(!fencingDialog.initializing)
            compare(fencingDialog.restoreDepthMin, 50)
            compare(fencingDialog.restoreRight, 130)

            var right = root.find(fencingDialog.contentItem, "rightSlider")
            verify(right)
            right.value = 200
            right.moved()
            compare(fakeFence.calls[fakeFence.calls.length - 1], "right:200")

            AppSettingsManager.usePercentageUnits = false
            compare(root.find(fencingDialog.contentItem, "rightLabel").text, "200cm")
            AppSettingsManager.usePercentageUnits = true
            compare(root.find(fencingDialog.contentItem, "rightLabel").text, "67%")

            fakeFence.calls = []
            fencingDialog.cancel()
            // The sizes first, while the fence may still be on, then the switch.
            compare(fakeFence.calls, ["depthMin:50", "depthMax:400", "right:130", "left:120", "enabled:true",
                                      "log:", "measurementOff:"])
            tryVerify(() => !fencingDialog.visible, 10000)
        }

        // A read slower than the show timer (a busy machine): the dialog waits for it, and
        // "Cancel" puts back what the camera held, not what the fencing object had before.
        function test_slowReadIsWaitedFor() {
            fakeFence.distanceCurrentMinimum = 11
            fakeFence.distanceCurrentMaximum = 22
            fakeFence.leftWidthCurrent = 33
            fakeFence.rightWidthCurrent = 44
            fakeFence.readDelay = 2500
            fencingDialog.start()
            wait(1500)
            verify(!fencingDialog.visible, "still reading")
            tryVerify(() => fencingDialog.visible, 10000)
            compare(fencingDialog.restoreRight, 130)
            fakeFence.calls = []
            fencingDialog.cancel()
            compare(fakeFence.calls.slice(0, 4), ["depthMin:50", "depthMax:400", "right:130", "left:120"])
            tryVerify(() => !fencingDialog.visible, 10000)
            fakeFence.readDelay = 0
        }

        function test_escapeRestoresToo() {
            fencingDialog.start()
            tryVerify(() => fencingDialog.visible, 10000)
            fakeFence.calls = []
            fencingDialog.close()
            tryVerify(() => fakeFence.calls.length >= 5, 10000)
            compare(fakeFence.calls.slice(0, 5), ["depthMin:50", "depthMax:400", "right:130", "left:120", "enabled:true"])
        }

        // The cached switch may be stale: the camera's answer during the opening decides.
        function test_switchFollowsTheCameraWhileOpening() {
            fakeFence.on = false
            fencingDialog.start()
            verify(!root.find(fencingDialog.contentItem, "enableFencing").checked)
            fakeFence.enabledChanged(true)
            tryVerify(() => fencingDialog.visible, 10000)
            verify(root.find(fencingDialog.contentItem, "enableFencing").checked)
            verify(fencingDialog.restoreEnabled)
            // After the opening a refused switch shows, but "Cancel" still restores the first state.
            fakeFence.enabledChanged(false)
            verify(!root.find(fencingDialog.contentItem, "enableFencing").checked)
            verify(fencingDialog.restoreEnabled)
            fakeFence.on = true
            fakeFence.calls = []
            fencingDialog.cancel()
            compare(fakeFence.calls[4], "enabled:true")
        }

        // Another device selected while open: closed on the first camera, nothing sent to the new one.
        function test_deviceSwitchClosesWithoutRestoring() {
            fencingDialog.start()
            tryVerify(() => fencingDialog.visible, 10000)
            fakeFence.calls = []
            otherFence.calls = []
            fencingDialog.fencing = otherFence
            tryVerify(() => !fencingDialog.visible, 10000)
            compare(fakeFence.calls, ["log:", "measurementOff:"])
            compare(otherFence.calls, [])
            fencingDialog.fencing = fakeFence
        }

        // The camera goes with its fencing object under the open dialog: it closes, calling
        // nothing on the fence that is gone.
        function test_fenceGoneUnderTheDialog() {
            var gone = fakeFenceComponent.createObject(root)
            fencingDialog.fencing = gone
            fencingDialog.start()
            tryVerify(() => fencingDialog.visible, 3000)
            gone.destroy()
            wait(0)
            fencingDialog.fencing = null
            tryVerify(() => !fencingDialog.visible, 3000)
            compare(fencingDialog.target, null)
            fencingDialog.fencing = fakeFence
        }

        // The focused item's name, or its named control's for a part of one (a range's handle).
        function focusName() {
            var item = root.Window.window.activeFocusItem
            if (!item)
                return "(none)"
            for (var p = item; p; p = p.parent)
                if (p.objectName !== "")
                    return p === item ? p.objectName : p.objectName + "/part"
            return String(item)
        }
        function insideDialog(item) {
            for (var p = item; p; p = p.parent)
                if (p === fencingDialog.contentItem.parent)
                    return true
            return false
        }

        // The fence's controls first, then Save and Cancel, and round again without leaving the
        // dialog; Shift+Tab walks back. From the window, Tab never enters the dialog.
        function test_keyboardStaysInTheDialog() {
            fakeFence.on = true
            fencingDialog.start()
            tryVerify(() => fencingDialog.visible, 10000)
            tryVerify(() => focusName() === "enableFencing", 5000, "focus on the first control: " + focusName())
            var order = ["enableFencing", "depthSlider/part", "depthSlider/part", "rightSlider", "leftSlider",
                         "fencingSave", "fencingCancel", "enableFencing"]
            var seen = [focusName()]
            for (var i = 1; i < order.length; ++i) {
                keyClick(Qt.Key_Tab)
                seen.push(focusName())
            }
            compare(seen, order)
            keyClick(Qt.Key_Backtab)
            compare(focusName(), "fencingCancel")

            // The window's own controls keep their round while the dialog is up.
            var start = root.find(controls, "autoframeSwitch")
            start.forceActiveFocus(Qt.TabFocusReason)
            for (var k = 0; k < 30; ++k) {
                keyClick(Qt.Key_Tab)
                verify(!insideDialog(root.Window.window.activeFocusItem), "Tab " + (k + 1) + " entered the dialog: " + focusName())
            }
            fencingDialog.save()
            tryVerify(() => !fencingDialog.visible, 10000)
        }

        function test_saveKeepsChanges() {
            fencingDialog.start()
            tryVerify(() => fencingDialog.visible, 10000)
            fakeFence.calls = []
            fencingDialog.save()
            compare(fakeFence.calls, ["log:", "measurementOff:"])
        }
    }

    // The same dialog on the Sonra T3's camera, through the view model and the emulator.
    CameraFencingDialog {
        id: cameraFencingDialog
    }
    TestCase {
        name: "FencingOnCamera"
        when: onDevices.completed

        SignalSpy {
            id: rightSpy
            signalName: "rightWidthCurrentChanged"
        }

        function dialogControl(name) {
            var control = root.find(cameraFencingDialog.contentItem, name)
                          || root.find(cameraFencingDialog.footer, name)
            verify(control, name)
            return control
        }

        // Opened with the fence off, switched on and made narrower, then cancelled: the camera
        // keeps the fence it had and the switch goes off again.
        function test_cancelRestoresTheCamerasFence() {
            onDevices.selectNamed("T3")
            tryVerify(() => DeviceViewModel.cameraFencing !== null, 15000)
            var fence = DeviceViewModel.cameraFencing
            tryVerify(() => fence.supportsFeature, 15000, "the T3's camera supports fencing")
            tryVerify(() => fence.isEnabled(), 15000, "the scene's fence is on")
            fence.setEnabled(false)
            tryVerify(() => !fence.isEnabled(), 15000)

            cameraFencingDialog.start()
            tryVerify(() => cameraFencingDialog.visible, 15000)
            verify(!cameraFencingDialog.restoreEnabled)
            var before = fence.rightWidthCurrent
            compare(cameraFencingDialog.restoreRight, before)
            var sw = dialogControl("enableFencing")
            verify(!sw.checked)
            verify(!dialogControl("rightSlider").enabled, "sizes wait for the switch")
            mouseClick(sw)
            verify(sw.checked)
            tryVerify(() => fence.isEnabled(), 15000)

            var right = dialogControl("rightSlider")
            verify(right.enabled)
            right.value = before - 100
            right.moved()
            compare(fence.rightWidthCurrent, before - 100)
            compare(cameraFencingDialog.restoreRight, before, "the echo of a change is not a value to restore")

            mouseClick(dialogControl("fencingCancel"))
            tryVerify(() => !cameraFencingDialog.visible, 10000)
            compare(fence.rightWidthCurrent, before)
            tryVerify(() => !fence.isEnabled(), 15000, "the fence is off again")
            compare(DeviceViewModel.faceOverlayVisible, false)

            // Read back from the camera: the stored fence has the old width.
            rightSpy.clear()
            rightSpy.target = fence
            fence.initializeFromDevice()
            tryVerify(() => rightSpy.count > 0, 15000)
            compare(rightSpy.signalArguments[rightSpy.count - 1][0], before)

            fence.setEnabled(true) // as the scene had it
            tryVerify(() => fence.isEnabled(), 15000)
        }

        // Another device selected under the open dialog: it closes; nothing of the T3 stays
        // over the Lumo.
        function test_deviceSwitchClosesTheDialog() {
            onDevices.selectNamed("T3")
            tryVerify(() => DeviceViewModel.cameraFencing !== null, 5000)
            cameraFencingDialog.start()
            tryVerify(() => cameraFencingDialog.visible, 5000)
            onDevices.selectNamed("Lumo")
            tryVerify(() => !cameraFencingDialog.visible, 3000)
            compare(cameraFencingDialog.target, null)
            verify(!DeviceViewModel.faceOverlayVisible)
        }

        // The camera's faces reach the dialog's map and the overlay while it is open.
        function test_facesWhileOpen() {
            onDevices.selectNamed("T3")
            tryVerify(() => DeviceViewModel.cameraFencing !== null, 15000)
            cameraFencingDialog.start()
            tryVerify(() => cameraFencingDialog.visible, 15000)
            verify(dialogControl("enableFencing").checked)
            tryVerify(() => DeviceViewModel.faceOverlayVisible, 15000)
            verify(dialogControl("showFaces").checked, "the switch shows the faces being drawn")
            verify(!dialogControl("showFaces").enabled)
            tryVerify(() => DeviceViewModel.detectedFaces.length === 3, 15000)
            var inside = DeviceViewModel.detectedFaces.filter(f => f.insideFence).length
            compare(inside, 2)
            mouseClick(dialogControl("fencingSave"))
            tryVerify(() => !cameraFencingDialog.visible, 10000)
            verify(!DeviceViewModel.faceOverlayVisible)
            tryCompare(DeviceViewModel.detectedFaces, "length", 0, 15000)
        }
    }

    // The focus ring follows keyboard focus only, drawn around the control over everything.
    FocusRing {
        id: ring
        window: root.Window.window
    }
    TestCase {
        name: "FocusRing"
        when: windowShown

        function test_followsKeyboardFocus() {
            var control = tzCombo
            // A control clicked into focus shows none (a text field always does, as its cursor).
            addressField.input.forceActiveFocus(Qt.MouseFocusReason)
            tryVerify(() => ring.shown && ring.target === addressField.input, 5000)
            control.forceActiveFocus(Qt.MouseFocusReason)
            compare(root.Window.window.activeFocusItem, control)
            verify(!ring.shown, "no ring for a click")
            addressField.input.forceActiveFocus(Qt.MouseFocusReason)
            control.forceActiveFocus(Qt.TabFocusReason)
            tryVerify(() => ring.shown, 5000)
            compare(ring.target, control)
            var frame = ring.children[ring.children.length - 1]
            var r = control.mapToItem(ring, 0, 0, control.width, control.height)
            verify(frame.x < r.x && frame.y < r.y, "ring outside the control's top left")
            verify(frame.x + frame.width > r.x + r.width && frame.y + frame.height > r.y + r.height,
                   "ring outside the control's bottom right")
            // Clicks still reach the control under the ring's layer.
            mouseClick(control)
            tryVerify(() => control.popup.visible, 5000, "the list opened by a click")
            control.popup.close()
            tryVerify(() => !control.popup.visible, 5000)
        }
    }

    // The time zones are searched by typing: Enter takes the first match, Down then Enter a later one.
    TimeZoneCombo {
        id: tzCombo
        y: 560
        width: 176
        choices: Logic.timeZoneChoices(["America/New_York", "Europe/Berlin", "Europe/Bern", "Asia/Tokyo"])
        value: "Asia/Tokyo"
    }
    SignalSpy {
        id: tzSpy
        target: tzCombo
        signalName: "edited"
    }
    TestCase {
        name: "TimeZoneSearch"
        when: windowShown

        function test_typeToFind() {
            compare(tzCombo.displayText, "Asia/Tokyo")
            tzSpy.clear()
            tzCombo.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryVerify(() => tzCombo.popup.opened, 5000)
            for (var c of "ber")
                keyClick(c)
            compare(tzCombo.matches.map(m => m.text), ["Europe/Berlin", "Europe/Bern"])
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryVerify(() => !tzCombo.popup.visible, 5000)
            compare(tzSpy.count, 1)
            compare(tzSpy.signalArguments[0][0], "Europe/Bern")

            // Typing on the closed list opens the search with the text, and sends nothing.
            for (var d of "new y")
                keyClick(d)
            tryVerify(() => tzCombo.popup.opened, 5000)
            compare(tzSpy.count, 1)
            compare(tzCombo.matches.map(m => m.text), ["America/New York"])
            keyClick(Qt.Key_Return)
            tryVerify(() => !tzCombo.popup.visible, 5000)
            compare(tzSpy.signalArguments[1][0], "America/New_York")
        }
    }

    // USB diagnostics: the first device's details show at once, nested data readable.
    UsbDiagnosticsDialog {
        id: usbDialog
        manager: USBDebugManager
    }
    SignalSpy {
        id: treeSpy
        target: USBDebugManager
        signalName: "deviceTreeChanged"
    }
    TestCase {
        name: "UsbDiagnostics"
        when: onDevices.completed

        function test_firstDeviceChosenOnOpening() {
            usbDialog.open()
            tryVerify(() => usbDialog.visible, 10000)
            tryCompare(USBDebugManager, "deviceCount", 4, 15000)
            tryVerify(() => usbDialog.chosenId !== "", 15000)
            compare(usbDialog.chosenId, usbDialog.firstDeviceId())
            var text = usbDialog.detailsText()
            verify(text.indexOf("Device ID: " + usbDialog.chosenId) >= 0, text)
            verify(text.indexOf("[object Object]") < 0, text)
            verify(/^  HID · /m.test(text), text)
            // Human labels only, and no line without a value.
            verify(!/^ *[a-z]+[A-Z]\w*:/m.test(text), text)
            verify(!/: *$/m.test(text.replace(/^Interfaces:$/m, "")), text)

            // The arrow keys walk the devices, stopping at either end. A device of an earlier
            // test may still be restarting: a step the tree changed under is taken again.
            var tree = root.find(usbDialog.contentItem, "usbTree")
            tree.forceActiveFocus(Qt.TabFocusReason)
            function ids() {
                return usbDialog.deviceRows().map(r => r.id)
            }
            function step(key, expectedAt) {
                for (var attempt = 0; attempt < 10; ++attempt) {
                    wait(0) // the choice that follows a tree change is made on the next turn
                    var rows = ids()
                    var before = treeSpy.count
                    var at = rows.indexOf(usbDialog.chosenId)
                    keyClick(key)
                    wait(0)
                    if (treeSpy.count !== before || rows.length !== 4)
                        continue
                    compare(usbDialog.chosenId, rows[expectedAt(at)], "after " + key)
                    return
                }
                fail("the USB tree kept changing")
            }
            step(Qt.Key_Home, at => 0)
            step(Qt.Key_Down, at => at + 1)
            verify(usbDialog.detailsText().indexOf("Device ID: " + usbDialog.chosenId) >= 0)
            step(Qt.Key_End, at => 3)
            step(Qt.Key_Down, at => 3)
            step(Qt.Key_Up, at => 2)
            usbDialog.close()
            tryVerify(() => !usbDialog.visible, 10000)
        }
    }

    // Saving a preset replaces what the slot holds: nothing is saved before "Yes".
    SavePresetDialog {
        id: savePreset
    }
    TestCase {
        name: "SavePreset"
        when: windowShown

        SignalSpy {
            id: savedSpy
            target: savePreset
            signalName: "saved"
        }

        function test_replacingAsksFirst() {
            for (const answer of ["no", "yes"]) {
                savedSpy.clear()
                savePreset.open()
                tryVerify(() => savePreset.opened, 3000)
                savePreset.slot = 1
                savePreset.accept()
                tryVerify(() => savePreset.replaceDialog.opened, 3000)
                compare(savedSpy.count, 0, "nothing saved before the answer")
                compare(savePreset.replaceDialog.title, "Replace Preset 2")
                if (answer === "yes")
                    savePreset.replaceDialog.accept()
                else
                    savePreset.replaceDialog.reject()
                tryVerify(() => !savePreset.replaceDialog.visible, 3000)
                compare(savedSpy.count, answer === "yes" ? 1 : 0, answer)
            }
        }
    }

    // File choosers: Qt's own dialog takes a path typed into its location field (Ctrl+L), as
    // a keyboard user picks a file; where that dialog cannot load, a path dialog does the same.
    FileChooser {
        id: qtChooser
        host: root
        title: "Choose a firmware file"
        nameFilters: ["Camera firmware (*.bin)", "All files (*)"]
    }
    FileChooser {
        id: pathChooser
        host: root
        useQtDialog: false
        title: "Choose a firmware file"
    }
    TestCase {
        name: "FileChooser"
        when: windowShown

        SignalSpy {
            id: chosenSpy
            signalName: "chosen"
        }

        readonly property url existing: Qt.resolvedUrl("tst_window.qml")
        readonly property string existingPath: decodeURIComponent(String(existing).replace(/^file:\/\//, ""))

        function typeText(text) {
            for (const c of text)
                keyClick(c)
        }

        function test_qtDialogTakesATypedPath() {
            verify(MainApplication.fileDialogAvailable,
                   "Qt's file dialog loads (Debian: qml6-module-qt-labs-folderlistmodel)")
            chosenSpy.target = qtChooser
            chosenSpy.clear()
            qtChooser.open()
            tryVerify(() => qtChooser.fileDialog.visible, 5000)
            verify(!pathChooser.visible)
            keySequence("Ctrl+L")
            keySequence("Ctrl+A")
            typeText(existingPath)
            keyClick(Qt.Key_Return)
            tryCompare(chosenSpy, "count", 1, 5000)
            compare(String(chosenSpy.signalArguments[0][0]), String(existing))
            tryVerify(() => !qtChooser.visible, 3000)
        }

        function test_pathDialogWhereQtsCannotLoad() {
            chosenSpy.target = pathChooser
            chosenSpy.clear()
            pathChooser.open()
            tryVerify(() => pathChooser.pathDialog.opened, 5000)
            verify(!pathChooser.fileDialog.visible)
            // A folder or a missing file is not taken.
            for (const wrong of [existingPath.replace(/[^/]*$/, ""), existingPath + ".missing"]) {
                typeText(wrong)
                keyClick(Qt.Key_Return)
                verify(pathChooser.pathDialog.visible, wrong)
                keySequence("Ctrl+A")
                keyClick(Qt.Key_Backspace)
            }
            compare(chosenSpy.count, 0)
            typeText(existingPath)
            keyClick(Qt.Key_Return)
            compare(chosenSpy.count, 1)
            compare(String(chosenSpy.signalArguments[0][0]), String(existing))
            tryVerify(() => !pathChooser.visible, 3000)
        }
    }
}
