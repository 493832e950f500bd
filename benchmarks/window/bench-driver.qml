import QtQuick
import ZORVI 1.0

// Window benchmark, run by window-bench.sh through the program's ZVX_UI_DRIVER hook:
//   1. time from process start to the first video frame shown (default scene, first device);
//   2. resident memory with the scene's devices listed and the picture running for 10 s;
//   3. CPU used over 10 s with a bar selected and nothing changing.
// Prints one "bench:" line per figure.
QtObject {
    id: bench

    readonly property var window: driver.window
    property int phase: 0
    property real mark: 0
    property real cpuMark: 0
    // The audio-only bar: no picture, so nothing on screen changes.
    readonly property string idleDevice: "T1"

    function rowNamed(part) {
        for (var i = 0; i < window.deviceSelector.count; ++i)
            if (window.deviceSelector.nameAt(i).indexOf(part) >= 0)
                return i
        return -1
    }

    property Timer ticker: Timer {
        interval: 20
        repeat: true
        running: true
        onTriggered: {
            var now = Date.now()
            switch (bench.phase) {
            case 0:
                driver.log("bench: start_to_window_ms " + driver.msSinceStart().toFixed(0))
                bench.window.requestActivate()
                bench.phase = 1
                return
            case 1: // first frame of the first device
                if (DeviceViewModel.cameraState !== CameraState.Rendering)
                    return
                driver.log("bench: start_to_first_frame_ms " + driver.msSinceStart().toFixed(0))
                driver.log("bench: first_device " + DeviceViewModel.friendlyName)
                bench.mark = now
                bench.phase = 2
                return
            case 2: // picture running for 10 s
                if (now - bench.mark < 10000)
                    return
                driver.log("bench: devices " + bench.window.deviceSelector.count)
                driver.log("bench: rss_mib " + driver.residentMiB().toFixed(1))
                driver.log("bench: peak_rss_mib " + driver.peakResidentMiB().toFixed(1))
                // Without a GPU (Xvfb, virtual machines) OpenGL is Mesa's software rasteriser,
                // whose code generator alone is a large part of the figure.
                driver.log("bench: gl_driver_rss_mib " + driver.residentOfFilesMiB(["libLLVM", "_dri.so", "libgallium"]).toFixed(1))
                bench.window.deviceSelector.select(bench.rowNamed(bench.idleDevice))
                bench.mark = now
                bench.phase = 3
                return
            case 3: // let the bar settle (settings read, first polls)
                if (now - bench.mark < 8000)
                    return
                bench.window.selectTab(0)
                bench.cpuMark = driver.cpuSeconds()
                bench.mark = now
                bench.phase = 4
                interval = 1000 // the benchmark's own ticks must not be what it measures
                return
            case 4:
                if (now - bench.mark < 10000)
                    return
                var cpu = driver.cpuSeconds() - bench.cpuMark
                driver.log("bench: idle_bar_cpu_percent " + (100 * cpu / ((now - bench.mark) / 1000)).toFixed(2))
                running = false
                driver.finish(0)
            }
        }
    }
}
