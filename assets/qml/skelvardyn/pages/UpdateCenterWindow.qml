import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import QtQuick.Controls.Basic

// The update centre: the update manager's state, its check and its two
// trusted pages. Links open only through the manager's slots.
Window {
    id: root
    objectName: "updateCenterWindow"
    width: 500
    height: 420
    minimumWidth: 460
    minimumHeight: 360
    // A dialog, so that the window manager keeps it over the client window
    // it is shown from (X11 is told of that parent only for dialogs).
    flags: Qt.Dialog
    visible: false
    title: updateCenterHost.windowTitle
    color: "#0f1115"

    readonly property string fontFamily: uiTypography.familyUI
    property string noticeTitle: ""
    property string noticeMessage: ""
    property string noticeSeverity: ""

    Connections {
        target: updateManager
        function onOperationFinished(title, message, severity) {
            root.noticeTitle = title
            root.noticeMessage = message
            root.noticeSeverity = severity
        }
    }

    component Label: Text {
        color: "#e5e7eb"
        font.family: root.fontFamily
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    component FieldName: Label {
        color: "#9ca3af"
    }

    component ActionButton: Button {
        id: control
        font.family: root.fontFamily
        font.pixelSize: 13
        property bool primary: false
        leftPadding: 14
        rightPadding: 14
        contentItem: Text {
            text: control.text
            font: control.font
            color: control.enabled ? (control.primary ? "#ffffff" : "#e5e7eb") : "#6b7280"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 84
            implicitHeight: 32
            radius: 4
            color: !control.enabled ? "#151a22"
                 : control.primary ? (control.down ? "#3b82f6" : control.hovered ? "#4f8ff7" : "#3b82f6")
                 : (control.down ? "#242c3a" : control.hovered ? "#1e2530" : "#1c222d")
            border.width: 1
            border.color: control.primary && control.enabled ? "#3b82f6" : "#4a5568"
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 14

        Label {
            text: root.title
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: facts.implicitHeight + 24
            color: "#11151b"
            border.color: "#2a2f3a"
            radius: 4

            GridLayout {
                id: facts
                anchors.fill: parent
                anchors.margins: 12
                columns: 2
                columnSpacing: 16
                rowSpacing: 8

                FieldName { text: "Current version" }
                Label { objectName: "currentVersionText"; text: updateManager.currentVersion; Layout.fillWidth: true }
                FieldName { text: "Latest version" }
                Label { objectName: "latestVersionText"; text: updateManager.latestVersion; Layout.fillWidth: true }
                FieldName { text: "Last check" }
                Label { objectName: "lastCheckedText"; text: updateManager.lastCheckedText; Layout.fillWidth: true }
                FieldName { text: "Release date" }
                Label { objectName: "releaseDateText"; text: updateManager.releaseDateText; Layout.fillWidth: true }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            BusyIndicator {
                objectName: "busyIndicator"
                running: updateManager.busy
                visible: running
                palette.dark: "#3b82f6"
                implicitWidth: 24
                implicitHeight: 24
            }
            Label {
                objectName: "statusText"
                text: updateManager.statusText
                Layout.fillWidth: true
            }
        }

        Rectangle {
            objectName: "notice"
            Layout.fillWidth: true
            visible: root.noticeMessage !== "" || root.noticeTitle !== ""
            implicitHeight: noticeColumn.implicitHeight + 20
            radius: 4
            color: "#151a22"
            border.width: 1
            border.color: root.noticeSeverity === "warning" ? "#b00020" : "#3b82f6"

            Rectangle {
                width: 4
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                radius: 2
                color: parent.border.color
            }

            ColumnLayout {
                id: noticeColumn
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 10
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 4

                Label {
                    objectName: "noticeTitle"
                    text: root.noticeTitle
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "noticeMessage"
                    text: root.noticeMessage
                    Layout.fillWidth: true
                }
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ActionButton {
                objectName: "checkNowButton"
                text: "Check now"
                primary: true
                enabled: updateManager.backendConfigured && !updateManager.busy
                onClicked: updateManager.manualCheck()
            }
            ActionButton {
                objectName: "downloadButton"
                text: "Download"
                enabled: updateManager.updateAvailable
                onClicked: updateManager.openDownloadPage()
            }
            ActionButton {
                objectName: "releaseNotesButton"
                text: "Release notes"
                onClicked: updateManager.openReleaseNotes()
            }
            Item { Layout.fillWidth: true }
            ActionButton {
                objectName: "closeButton"
                text: "Close"
                onClicked: updateCenterHost.closeWindow()
            }
        }
    }
}
