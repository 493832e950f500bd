import QtQuick
import ZORVI 1.0

// Top view of the fence: 600 cm deep, 300 cm to each side, camera at the bottom centre.
Rectangle {
    id: map

    property real depthMin: 1
    property real depthMax: 600
    property real leftWidth: 300
    property real rightWidth: 300
    property bool fenceOn: false
    readonly property real sx: width / 600
    readonly property real sy: height / 600

    color: Theme.videoBackground
    radius: 4
    Accessible.role: Accessible.Graphic
    Accessible.name: "Fence seen from above with " + DeviceViewModel.detectedFaces.length + " faces"

    Rectangle {
        x: (300 - map.leftWidth) * map.sx
        y: map.height - map.depthMax * map.sy
        width: (map.leftWidth + map.rightWidth) * map.sx
        height: (map.depthMax - map.depthMin) * map.sy
        color: map.fenceOn ? "#335cd65c" : "transparent"
        border.color: map.fenceOn ? Theme.zorviGreen : Theme.textMuted
        border.width: 2
    }
    Rectangle {
        x: map.width / 2 - 6
        y: map.height - 8
        width: 12
        height: 8
        color: Theme.videoText
    }
    Repeater {
        model: DeviceViewModel.detectedFaces
        delegate: Rectangle {
            required property var modelData
            readonly property var spot: modelData && modelData.overhead ? modelData.overhead : ({ x: 0, y: 0 })
            width: 10
            height: 10
            radius: 5
            x: (300 + spot.x) * map.sx - 5
            y: map.height - spot.y * map.sy - 5
            color: modelData && modelData.insideFence ? Theme.zorviGreen : Theme.zorviRed
        }
    }
}
