import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// Asks before a change that restarts the device; only "Yes" lets the change through.
AppDialog {
    id: dialog

    property var requester: null

    title: "Restart required"
    standardButtons: Dialog.Yes | Dialog.No

    function ask(control) {
        // A request still open is refused, so it can never be sent later by mistake.
        if (requester && requester.reject)
            requester.reject()
        requester = control
        open()
    }

    onAccepted: {
        var r = requester
        requester = null
        if (r && r.accept)
            r.accept()
    }
    onRejected: {
        var r = requester
        requester = null
        if (r && r.reject)
            r.reject()
    }

    Label {
        width: dialog.availableWidth
        text: "This will cause the device to restart\n\n" + "Do you want to continue?"
        wrapMode: Text.WordWrap
        font.pointSize: Theme.fontNormal
    }
}
