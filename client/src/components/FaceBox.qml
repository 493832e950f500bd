import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// One detected face: its box in picture fractions, its distance seen from above.
Rectangle {
    id: box

    required property var face
    required property Item area

    readonly property var bbox: face && face.bbox ? face.bbox : ({ x: 0, y: 0, width: 0, height: 0 })
    readonly property bool inside: face ? face.insideFence === true : false
    readonly property real distance: face && face.overhead
                                     ? Math.sqrt(face.overhead.x * face.overhead.x + face.overhead.y * face.overhead.y)
                                     : NaN

    x: bbox.x * area.width
    y: bbox.y * area.height
    width: bbox.width * area.width
    height: bbox.height * area.height
    color: "transparent"
    border.width: 3
    border.color: inside ? Theme.zorviGreen : Theme.zorviRed
    Accessible.role: Accessible.Graphic
    Accessible.name: (inside ? "Face inside the fence" : "Face outside the fence")
                     + (isNaN(distance) ? "" : ", " + Math.round(distance) + " cm")

    Label {
        anchors.bottom: parent.top
        anchors.left: parent.left
        visible: AppSettingsManager.showFaceLabels || AppSettingsManager.showDistance
        text: (AppSettingsManager.showFaceLabels ? "#" + box.face.index + " " : "")
              + (AppSettingsManager.showDistance && !isNaN(box.distance) ? Math.round(box.distance) + " cm" : "")
        color: "white"
        font.pointSize: Theme.fontSmall
        background: Rectangle {
            color: box.border.color
        }
    }
}
