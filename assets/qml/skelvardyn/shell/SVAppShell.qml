import QtQuick
import QtQuick.Window
import Skelvardyn 1.0

// Bare application frame: the canvas video tile on the video background,
// titled in the interface font.
Window {
    id: shell
    width: 1280
    height: 720
    visible: false
    color: "#090d14"
    title: "Skelvardyn Client"

    HomeVideoTile {
        id: videoTile
        objectName: "shellVideoTile"
        anchors.fill: parent
    }

    Text {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 12
        color: "#c8d2e0"
        text: shell.title
        font.family: typeof uiTypography !== "undefined" ? uiTypography.familyUI : ""
        font.pixelSize: 14
    }
}
