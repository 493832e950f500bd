import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0

// A preset's picture from the thumbnail provider, or the preset icon when there is none.
ColumnLayout {
    id: face

    required property int index
    required property string label
    // Bumped when the camera has a new picture for some preset.
    property int generation: 0
    readonly property string url: DeviceViewModel.id !== ""
                                  ? "image://thumbnail/" + DeviceViewModel.id + "/" + index : ""

    spacing: 2

    // The provider serves the newest file under the same address: ask again.
    function reload() {
        thumb.source = ""
        thumb.source = url
    }
    onUrlChanged: reload()
    onGenerationChanged: reload()
    Component.onCompleted: reload()

    Image {
        id: thumb
        Layout.fillWidth: true
        Layout.preferredHeight: 42
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        cache: false
        visible: status === Image.Ready && implicitWidth > 1
    }
    Label {
        Layout.fillWidth: true
        Layout.preferredHeight: 42
        visible: !thumb.visible
        text: "\u25CE"
        font.pointSize: Theme.fontHuge
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: face.enabled ? Theme.text : Theme.textMuted
    }
    Label {
        Layout.fillWidth: true
        text: face.label
        font.pointSize: Theme.fontSmall
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
    }
}
