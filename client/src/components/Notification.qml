import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// A short message at the bottom of the window that goes away by itself.
Popup {
    id: popup

    property string message

    function show(text) {
        message = text
        open()
        hideTimer.restart()
    }

    parent: Overlay.overlay
    x: (parent.width - width) / 2
    y: parent.height - height - Theme.margin * 3
    width: Math.min(parent.width - 4 * Theme.margin, label.implicitWidth + 2 * padding)
    padding: Theme.margin * 1.5
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        radius: 4
        color: "#323232"
    }

    Label {
        id: label
        width: parent.width
        text: popup.message
        color: "white"
        wrapMode: Text.WordWrap
        font.pointSize: Theme.fontNormal
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    Timer {
        id: hideTimer
        interval: 5000
        onTriggered: popup.close()
    }
}
