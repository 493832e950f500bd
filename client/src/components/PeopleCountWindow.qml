import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import ZORVI 1.0

// A separate window with the people count in large type, for a screen in the room.
Window {
    id: window

    title: "People Count"
    width: 360
    height: 260
    color: Theme.videoBackground

    readonly property string countText: DeviceViewModel.id === "" ? "No Device"
                                        : DeviceViewModel.peopleCount < 0 ? "Error"
                                        : String(DeviceViewModel.peopleCount)

    // Counts only while shown, on a device that counts.
    Timer {
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: window.visible && DeviceViewModel.supportsPeopleCount && DeviceViewModel.id !== ""
                 && !DeviceViewModel.isRestarting
        onTriggered: DeviceViewModel.queryPeopleCount()
    }

    Shortcut {
        sequence: "Esc"
        onActivated: window.close()
    }

    ColumnLayout {
        anchors.centerIn: parent
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "People Detected"
            color: Theme.videoText
            font.pointSize: Theme.fontLarge
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: window.countText
            color: Theme.videoText
            font.pointSize: 64
            font.bold: true
            Accessible.name: "People Detected: " + text
        }
    }
}
