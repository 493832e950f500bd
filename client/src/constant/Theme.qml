pragma Singleton
import QtQuick

QtObject {
    readonly property color background: "#1e1f22"
    readonly property color foreground: "#e8e8e8"
    readonly property color accent: "#2f7de1"
}
