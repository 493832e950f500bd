import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import ZORVI 1.0

// Chooses one existing file. Qt's file dialog is used where it can load; otherwise (its QML
// module missing, where opening it would crash) a small dialog asks for the path.
QtObject {
    id: chooser

    property string title
    property var nameFilters: []
    property url currentFolder
    // The item the path dialog is shown over (a dialog's overlay).
    property Item host
    property bool useQtDialog: MainApplication.fileDialogAvailable
    readonly property bool visible: fileDialog.visible || pathDialog.visible

    signal chosen(url file)
    onChosen: file => console.info(chooserLog, "file chosen:", file)

    readonly property LoggingCategory chooserLog: LoggingCategory {
        name: "zvx.ui"
        defaultLogLevel: LoggingCategory.Info
    }

    function open() {
        if (useQtDialog) {
            fileDialog.open()
        } else {
            pathDialog.open()
        }
    }

    function close() {
        fileDialog.close()
        pathDialog.close()
    }

    readonly property FileDialog fileDialog: FileDialog {
        title: chooser.title
        nameFilters: chooser.nameFilters
        currentFolder: chooser.currentFolder
        // Found at creation otherwise, when a dialog in a Loader may not have a window yet.
        parentWindow: chooser.host ? chooser.host.Window.window : null
        onAccepted: chooser.chosen(selectedFile)
    }

    readonly property AppDialog pathDialog: AppDialog {
        id: typed
        parent: chooser.host
        title: chooser.title
        onOpened: {
            path.text = ""
            path.forceActiveFocus()
        }
        readonly property url fileUrl: MainApplication.existingFileUrl(path.text)
        readonly property bool pathExists: String(fileUrl) !== ""
        function accept() {
            if (!pathExists)
                return
            chooser.chosen(fileUrl)
            close()
        }

        footer: ButtonRow {
            ActionButton {
                text: "Open"
                highlighted: true
                enabled: typed.pathExists
                onClicked: typed.accept()
            }
            ActionButton {
                text: "Cancel"
                onClicked: typed.close()
            }
        }

        ColumnLayout {
            width: typed.availableWidth
            spacing: Theme.spacing
            Label {
                id: pathLabel
                text: "Path of the file"
            }
            TextField {
                id: path
                objectName: "fileChooserPath"
                Layout.fillWidth: true
                placeholderText: chooser.nameFilters.length > 0 ? chooser.nameFilters[0] : ""
                Accessible.name: pathLabel.text
                onAccepted: typed.accept()
            }
            Label {
                Layout.fillWidth: true
                visible: path.text !== "" && !typed.pathExists
                text: "No such file"
                color: Theme.zorviRed
            }
        }
    }
}
