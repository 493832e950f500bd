pragma Singleton
import QtQuick

// Layout constants and colours shared by every view. Sizes are in device-independent pixels,
// so the window scales as a whole with the screen's scale factor.
QtObject {
    readonly property int windowWidth: 850
    readonly property int windowHeight: 620
    readonly property int videoHeight: 414
    readonly property int videoWidth: 736 // 16:9 at the fixed video height
    readonly property int presetColumnWidth: 80
    readonly property int settingsItemHeight: 42
    readonly property int settingsPanelWidth: videoWidth / 2 + 1
    readonly property int margin: 8
    readonly property int spacing: 6
    readonly property int headerHeight: 48

    readonly property color zorviRed: "#d9282f"
    readonly property color zorviGreen: "#5cd65c"
    readonly property color background: "#ffffff"
    readonly property color panel: "#f4f4f5"
    readonly property color divider: "#dcdcde"
    readonly property color text: "#1f1f22"
    readonly property color textMuted: "#5f6066" // 6.4:1 on white
    readonly property color videoBackground: "#202124"
    readonly property color videoText: "#f1f1f1"
    // Keyboard focus: 6.3:1 on white, 5.7:1 on the panels; the white edge keeps it 16:1 on the picture.
    readonly property color focusRing: "#1a5fb4"
    readonly property color focusRingHalo: "#ffffff"

    // Text sizes in points (9 to 18), larger on macOS where a point is smaller.
    readonly property int fontExtra: Qt.platform.os === "osx" ? 3 : 0
    readonly property int fontSmall: 9 + fontExtra
    readonly property int fontNormal: 11 + fontExtra
    readonly property int fontMedium: 13 + fontExtra
    readonly property int fontLarge: 15 + fontExtra
    readonly property int fontHuge: 18 + fontExtra
}
