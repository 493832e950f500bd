import QtQuick
import QtQuick.Controls
import ZORVI 1.0

// The keyboard focus ring, drawn above everything (dialogs included) around the control that
// has focus from the keyboard: the style's own focus shade is barely visible. Two tones, so
// that it stands out on the white panels and on the dark picture alike.
Item {
    id: ring

    // The window whose focus is shown (a Window, or the QQuickView of a test).
    required property var window
    readonly property Item target: shown ? window.activeFocusItem : null
    readonly property bool shown: frame.visible

    parent: Overlay.overlay
    z: 1000000
    anchors.fill: parent

    // Controls say whether their focus came from the keyboard; other focusable items (the USB
    // tree) show the ring whenever they hold focus.
    function keyboardFocus(item) {
        if (!item || !item.visible || !item.enabled)
            return false
        if (item.visualFocus !== undefined)
            return item.visualFocus
        return item.activeFocusOnTab
    }

    // Follows the control on every frame that is drawn anyway (scrolling, dialogs moving),
    // and costs nothing while the window is idle.
    function follow() {
        var item = window.activeFocusItem
        if (!keyboardFocus(item)) {
            frame.visible = false
            return
        }
        var r = item.mapToItem(ring, 0, 0, item.width, item.height)
        frame.x = r.x - frame.gap
        frame.y = r.y - frame.gap
        frame.width = r.width + 2 * frame.gap
        frame.height = r.height + 2 * frame.gap
        frame.visible = true
    }

    Connections {
        target: ring.window
        function onAfterAnimating() {
            ring.follow()
        }
        function onActiveFocusItemChanged() {
            ring.follow()
        }
    }

    // The outer light edge, then the ring itself.
    Rectangle {
        id: frame
        readonly property int gap: 3
        visible: false
        color: "transparent"
        radius: 4
        border.width: 1
        border.color: Theme.focusRingHalo
        Rectangle {
            anchors.fill: parent
            anchors.margins: 1
            color: "transparent"
            radius: 3
            border.width: 2
            border.color: Theme.focusRing
        }
    }
}
