import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZORVI 1.0
import "logic.js" as Logic

// The time-zone choice: several hundred zones, so its list opens wide with a search field
// ("berlin", "new york"); Enter takes the first match, Down moves into the list.
SettingCombo {
    id: combo

    // Worked out only while the list is open.
    readonly property var matches: searchPopup.visible ? Logic.filterChoices(choices, search.text) : []

    ToolTip.visible: hovered && implicitContentWidth > availableWidth
    ToolTip.text: displayText
    ToolTip.delay: 500

    // Typing on the closed list opens the search with what was typed: the list's own
    // type-ahead would send the device a zone per key.
    property string typedFirst: ""
    Keys.onPressed: event => {
        if (popup.visible || event.text.length !== 1 || event.text <= " "
                || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)))
            return
        typedFirst = event.text
        popup.open()
        // At once: the next keys may come before the popup has finished opening.
        search.forceActiveFocus()
        event.accepted = true
    }

    function pick(index) {
        popup.close()
        // Focus comes back here (it was in the search field), for the next key.
        forceActiveFocus(Qt.TabFocusReason)
        activated(index)
    }

    // Declared here rather than in the deferred "popup" property, so that its parts have ids.
    popup: searchPopup
    Popup {
        id: searchPopup
        // Right-aligned under the list, kept inside the window.
        x: combo.width - width
        y: combo.height
        margins: Theme.margin
        width: Math.max(combo.width, 300)
        height: 360
        padding: 4
        onAboutToShow: {
            search.text = combo.typedFirst
            combo.typedFirst = ""
        }
        onOpened: {
            list.positionViewAtIndex(Math.max(0, combo.currentIndex), ListView.Center)
            search.forceActiveFocus()
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 4
            TextField {
                id: search
                objectName: "timeZoneSearch"
                Layout.fillWidth: true
                placeholderText: "Search time zones"
                Accessible.name: "Search time zones"
                Keys.onDownPressed: {
                    list.currentIndex = 0
                    list.forceActiveFocus()
                }
                Keys.onReturnPressed: if (combo.matches.length > 0) combo.pick(combo.matches[0].index)
                Keys.onEnterPressed: if (combo.matches.length > 0) combo.pick(combo.matches[0].index)
            }
            Label {
                Layout.fillWidth: true
                visible: combo.matches.length === 0
                text: "No time zone matches"
                color: Theme.textMuted
            }
            ListView {
                id: list
                objectName: "timeZoneList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: combo.matches
                keyNavigationEnabled: true
                Accessible.role: Accessible.List
                Accessible.name: "Time zones"
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    width: list.width
                    text: modelData.text
                    highlighted: ListView.isCurrentItem || modelData.index === combo.currentIndex
                    Accessible.name: text
                    onClicked: combo.pick(modelData.index)
                }
                Keys.onReturnPressed: if (currentIndex >= 0) combo.pick(combo.matches[currentIndex].index)
                Keys.onEnterPressed: if (currentIndex >= 0) combo.pick(combo.matches[currentIndex].index)
            }
        }
    }
}
