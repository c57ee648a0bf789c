import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Skelvardyn 1.0

// The client's main window: the login page (host, password, operator, the
// discovered systems) and the canvas page (live video with the selected
// tracker's marker). Both pages stay alive; the workspace bridge picks the
// one shown, and a reconnection flips between them without losing the canvas.
ApplicationWindow {
    id: root
    objectName: "clientWindow"
    width: 1280
    height: 800
    minimumWidth: 820
    minimumHeight: 560
    title: clientWorkspaceBridge.windowTitle
    color: colors.background

    // The first size is 1280x800 where the screen's free area holds it, else
    // as much as that area holds, and never below the minimum. The window
    // manager's frame is not known before the window is shown, so room is
    // kept for a title bar and borders. Set once: the operator's size stays.
    Component.onCompleted: {
        const freeWidth = Math.min(Screen.width, Screen.desktopAvailableWidth) - 16
        const freeHeight = Math.min(Screen.height, Screen.desktopAvailableHeight) - 48
        width = Math.max(minimumWidth, Math.min(width, freeWidth))
        height = Math.max(minimumHeight, Math.min(height, freeHeight))
        visible = true
    }

    readonly property QtObject colors: QtObject {
        readonly property color background: "#0f1115"
        readonly property color surface: "#151a22"
        readonly property color surfaceRaised: "#1c222d"
        readonly property color border: "#2a2f3a"
        readonly property color borderStrong: "#3a4252"
        readonly property color text: "#e5e7eb"
        readonly property color textMuted: "#9ca3af"
        readonly property color textDisabled: "#6b7280"
        readonly property color accent: "#3b82f6"
        readonly property color accentHover: "#4f8ff7"
        readonly property color error: "#f87171"
        readonly property color warning: "#f59e0b"
        readonly property color video: "#090d14"
    }

    // A list or text that holds more than it shows says so.
    component OverflowScrollBar: ScrollBar {
        policy: size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        palette.mid: root.colors.textDisabled
        palette.dark: root.colors.textMuted
    }

    // A tracker's label shortened to a width. Names often differ only at
    // their end, so a name is cut in the middle. A tracker that another
    // operator holds keeps its lock text beside its name: the name is cut on
    // its own in at least half the width, and the holder's name, where the
    // rest cannot hold it, at its end.
    component FittedTrackerLabel: FontMetrics {
        property string label
        property real width

        readonly property string text: {
            font  // read, so that a change of font fits the label again
            if (advanceWidth(label) <= width)
                return label
            const lockAt = label.indexOf(" - locked by ")
            if (lockAt < 0)
                return elidedText(label, Text.ElideMiddle, width)
            const name = label.slice(0, lockAt)
            const lock = label.slice(lockAt)
            const nameWidth = Math.max(width - advanceWidth(lock), Math.min(advanceWidth(name), width / 2))
            const shownName = elidedText(name, Text.ElideMiddle, nameWidth)
            return shownName + elidedText(lock, Text.ElideRight, width - advanceWidth(shownName))
        }
        readonly property bool elided: text !== label
    }

    readonly property string uiFamily: uiTypography.familyUI
    readonly property string monoFamily: uiTypography.familyMono
    readonly property bool onCanvas: clientWorkspaceBridge.currentPage === "canvas"

    font.family: uiFamily
    font.pixelSize: 14
    // Text roles are set per colour group: one set for all groups at once
    // overwrites the disabled colour whenever its binding happens to run
    // last. Highlighted and checked buttons write in brightText.
    palette.window: colors.background
    palette.active.windowText: colors.text
    palette.inactive.windowText: colors.text
    palette.base: colors.surface
    palette.alternateBase: colors.surfaceRaised
    palette.active.text: colors.text
    palette.inactive.text: colors.text
    palette.button: colors.surfaceRaised
    palette.active.buttonText: colors.text
    palette.inactive.buttonText: colors.text
    palette.highlight: colors.accent
    palette.highlightedText: "#f8fafc"
    palette.placeholderText: colors.textDisabled
    palette.light: colors.borderStrong
    palette.midlight: colors.borderStrong
    palette.mid: colors.border
    palette.dark: colors.border
    palette.shadow: "#000000"
    palette.toolTipBase: colors.surfaceRaised
    palette.toolTipText: colors.text
    palette.disabled.text: colors.textDisabled
    palette.disabled.buttonText: colors.textDisabled
    palette.disabled.windowText: colors.textDisabled
    palette.disabled.brightText: colors.textDisabled

    // ---------------------------------------------------------------- login
    Item {
        id: loginPage
        objectName: "loginPage"
        anchors.fill: parent
        visible: !root.onCanvas

        RowLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 64, 900)
            // Long status or error texts make the panels taller as far as
            // the window allows; beyond that they scroll.
            height: Math.max(Math.min(parent.height - 64, 520),
                             Math.min(parent.height - 32, loginColumn.implicitHeight + 2 * loginColumn.anchors.margins))
            spacing: 24

            Rectangle {
                objectName: "loginPanel"
                Layout.fillHeight: true
                Layout.preferredWidth: 420
                color: root.colors.surface
                border.color: root.colors.border
                radius: 8

                ColumnLayout {
                    id: loginColumn
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 10

                    Label {
                        text: clientConnectionBridge.appName
                        font.pixelSize: 24
                        font.weight: Font.DemiBold
                    }
                    Label {
                        text: "Connect to a tracking server"
                        color: root.colors.textMuted
                        Layout.bottomMargin: 8
                    }

                    Label { text: "Host" }
                    TextField {
                        id: hostField
                        objectName: "hostField"
                        Layout.fillWidth: true
                        text: clientConnectionBridge.host
                        placeholderText: "IP address or host name"
                        enabled: clientConnectionBridge.canEditFields
                        onTextEdited: clientConnectionBridge.setHost(text)
                        onAccepted: passwordField.forceActiveFocus()
                    }

                    Label { text: "Password" }
                    TextField {
                        id: passwordField
                        objectName: "passwordField"
                        Layout.fillWidth: true
                        text: clientConnectionBridge.password
                        echoMode: TextInput.Password
                        placeholderText: "Server password"
                        enabled: clientConnectionBridge.canEditFields
                        onTextEdited: clientConnectionBridge.setPassword(text)
                        onAccepted: operatorField.forceActiveFocus()
                    }

                    Label { text: "Operator" }
                    TextField {
                        id: operatorField
                        objectName: "operatorField"
                        Layout.fillWidth: true
                        text: clientConnectionBridge.operatorName
                        placeholderText: "Your name, shown on your tracker locks"
                        enabled: clientConnectionBridge.canEditFields
                        onTextEdited: clientConnectionBridge.setOperatorName(text)
                        onAccepted: if (clientConnectionBridge.canConnect) clientConnectionBridge.connectToSystem()
                    }

                    RowLayout {
                        Layout.topMargin: 8
                        spacing: 8
                        Button {
                            objectName: "connectButton"
                            text: "Connect"
                            highlighted: true
                            enabled: clientConnectionBridge.canConnect
                            onClicked: clientConnectionBridge.connectToSystem()
                        }
                        Button {
                            objectName: "disconnectButton"
                            text: "Disconnect"
                            enabled: clientConnectionBridge.connected || clientConnectionBridge.reconnecting
                            onClicked: clientConnectionBridge.disconnectFromSystem()
                        }
                    }

                    ScrollView {
                        id: connectionMessages
                        objectName: "connectionMessages"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: Math.min(implicitHeight, statusText.implicitHeight)
                        Layout.maximumHeight: implicitHeight
                        contentWidth: availableWidth
                        ScrollBar.vertical: OverflowScrollBar {
                            id: messagesScrollBar
                            parent: connectionMessages
                            x: connectionMessages.mirrored ? 0 : connectionMessages.width - width
                            y: connectionMessages.topPadding
                            height: connectionMessages.availableHeight
                        }

                        ColumnLayout {
                            width: connectionMessages.availableWidth
                                   - (messagesScrollBar.size < 1.0 ? messagesScrollBar.width : 0)
                            spacing: 10
                            Label {
                                id: statusText
                                objectName: "connectionStatusText"
                                Layout.fillWidth: true
                                text: clientConnectionBridge.statusText
                                color: root.colors.textMuted
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: "connectionErrorText"
                                Layout.fillWidth: true
                                text: clientConnectionBridge.errorText
                                visible: text.length > 0
                                color: root.colors.error
                                wrapMode: Text.Wrap
                            }
                        }
                    }

                    Item { Layout.fillHeight: true }

                    Button {
                        objectName: "updateCenterButton"
                        text: "Check for updates…"
                        flat: true
                        onClicked: clientWorkspaceActions.showUpdateCenter()
                    }
                }
            }

            Rectangle {
                Layout.fillHeight: true
                Layout.fillWidth: true
                color: root.colors.surface
                border.color: root.colors.border
                radius: 8

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 10

                    Label {
                        text: "Discovered systems"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }
                    Label {
                        text: "Tracking servers that announce themselves on this network."
                        color: root.colors.textMuted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }

                    ListView {
                        id: systemsList
                        objectName: "discoveredSystemsList"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        spacing: 4
                        model: clientConnectionBridge.discoveredSystems
                        currentIndex: clientConnectionBridge.selectedSystemIndex
                        ScrollBar.vertical: OverflowScrollBar { id: systemsScrollBar }
                        delegate: ItemDelegate {
                            id: systemEntry
                            required property int index
                            required property string modelData
                            objectName: "discoveredSystem_" + index
                            width: ListView.view.width - (systemsScrollBar.size < 1.0 ? systemsScrollBar.width : 0)
                            text: modelData
                            highlighted: index === clientConnectionBridge.selectedSystemIndex
                            enabled: clientConnectionBridge.canEditFields
                            font.family: root.monoFamily
                            onClicked: clientConnectionBridge.selectDiscoveredSystem(index)
                            // Wrapped, not elided: the address comes last.
                            contentItem: Label {
                                text: systemEntry.text
                                font: systemEntry.font
                                color: systemEntry.highlighted ? systemEntry.palette.highlightedText
                                                               : systemEntry.palette.text
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            }
                        }

                        Label {
                            anchors.centerIn: parent
                            visible: systemsList.count === 0
                            text: "No tracking servers found yet."
                            color: root.colors.textDisabled
                        }
                    }
                }
            }
        }
    }

    // --------------------------------------------------------------- canvas
    Item {
        id: canvasPage
        objectName: "canvasPage"
        anchors.fill: parent
        visible: root.onCanvas

        // Every frame sets the canvas status back to "Connected.", so a
        // notice about a lock, a rename or a lost tracker is held for a while
        // against it. Any other new text replaces the notice: a new
        // connection's own texts at once, anything else as the next notice.
        property string notice: ""
        readonly property string shownStatus: noticeTimer.running ? notice : clientCanvasBridge.statusText

        Timer {
            id: noticeTimer
            interval: 4000
        }
        Connections {
            target: clientCanvasBridge
            function onStatusChanged() {
                const text = clientCanvasBridge.statusText
                if (text === "Connected.")
                    return
                if (text.length === 0 || text.startsWith("Connected.")) {
                    noticeTimer.stop()
                    return
                }
                canvasPage.notice = text
                noticeTimer.restart()
            }
        }

        Rectangle {
            id: toolbar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 52
            color: root.colors.surface
            border.color: root.colors.border

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8

                ComboBox {
                    id: trackerChooser
                    objectName: "trackerChooser"
                    Layout.preferredWidth: 280
                    model: clientCanvasBridge.trackerOptions
                    currentIndex: clientCanvasBridge.selectedTrackerIndex
                    // A long label is shortened to fit; hovering shows it whole.
                    displayText: currentIndex >= 0 ? chosenText.text : "Choose a tracker"
                    Accessible.name: currentIndex >= 0 ? currentText : displayText
                    enabled: count > 0
                    ToolTip.text: currentText
                    ToolTip.visible: hovered && !popup.visible && currentIndex >= 0 && chosenText.elided
                    ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval

                    FittedTrackerLabel {
                        id: chosenText
                        font: trackerChooser.font
                        label: trackerChooser.currentText
                        width: trackerChooser.contentItem.width - trackerChooser.contentItem.leftPadding
                               - trackerChooser.contentItem.rightPadding
                    }

                    delegate: ItemDelegate {
                        id: trackerEntry
                        required property int index
                        required property string modelData
                        width: ListView.view.width
                        text: modelData
                        palette.text: trackerChooser.palette.text
                        palette.highlightedText: trackerChooser.palette.highlightedText
                        font.weight: trackerChooser.currentIndex === index ? Font.DemiBold : Font.Normal
                        highlighted: trackerChooser.highlightedIndex === index
                        hoverEnabled: trackerChooser.hoverEnabled
                        // Runs before the chooser takes the pick and closes.
                        onClicked: trackerChooser.popup.pickedWithTheMouse = true
                        ToolTip.text: modelData
                        ToolTip.visible: hovered && optionText.elided
                        ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval
                        FittedTrackerLabel {
                            id: optionText
                            font: trackerEntry.font
                            label: trackerEntry.text
                            width: trackerEntry.availableWidth
                        }
                        contentItem: Label {
                            text: optionText.text
                            font: trackerEntry.font
                            color: trackerEntry.highlighted ? trackerEntry.palette.highlightedText
                                                            : trackerEntry.palette.text
                            verticalAlignment: Text.AlignVCenter
                        }
                    }

                    // The list with a scroll bar. Once it closes, a chooser
                    // that the mouse focused or picked with gives the
                    // keyboard up, so a stray arrow key cannot pick another
                    // tracker; one that Tab reached and the keyboard used
                    // keeps it.
                    popup: Popup {
                        property bool pickedWithTheMouse: false
                        onAboutToShow: pickedWithTheMouse = false
                        onClosed: {
                            if (trackerChooser.activeFocus && (!trackerChooser.visualFocus || pickedWithTheMouse))
                                canvasMouse.forceActiveFocus(Qt.MouseFocusReason)
                        }
                        y: trackerChooser.height
                        width: trackerChooser.width
                        height: Math.min(contentItem.implicitHeight, trackerChooser.Window.height - topMargin - bottomMargin)
                        topMargin: 6
                        bottomMargin: 6
                        padding: 0

                        contentItem: ListView {
                            clip: true
                            implicitHeight: contentHeight
                            model: trackerChooser.delegateModel
                            currentIndex: trackerChooser.highlightedIndex
                            highlightMoveDuration: 0
                            ScrollBar.vertical: OverflowScrollBar { }

                            Rectangle {
                                z: 10
                                width: parent.width
                                height: parent.height
                                color: "transparent"
                                border.color: trackerChooser.palette.mid
                            }
                        }

                        background: Rectangle {
                            color: trackerChooser.palette.window
                        }
                    }

                    onActivated: index => {
                        clientCanvasBridge.selectTrackerIndex(index)
                        // A pick refused for a lock changes no selection and
                        // so signals nothing: show the selection again.
                        currentIndex = Qt.binding(() => clientCanvasBridge.selectedTrackerIndex)
                    }
                }
                Button {
                    objectName: "freeMoveButton"
                    text: "Free move"
                    checkable: true
                    checked: clientCanvasBridge.freeMoveActive
                    enabled: clientCanvasBridge.trackersInteractive
                    onClicked: {
                        clientCanvasBridge.toggleFreeMove(clientCanvasBridge.selectedTrackerName)
                        checked = Qt.binding(() => clientCanvasBridge.freeMoveActive)
                    }
                }
                Button {
                    objectName: "riseResetButton"
                    text: "Reset rise"
                    enabled: clientCanvasBridge.selectedTrackerName.length > 0
                    onClicked: clientCanvasBridge.resetActiveTrackerRise()
                }
                Label {
                    objectName: "canvasStatusText"
                    Layout.fillWidth: true
                    text: canvasPage.shownStatus
                    color: root.colors.textMuted
                    elide: Text.ElideRight
                }
                Button {
                    objectName: "canvasDisconnectButton"
                    text: "Disconnect"
                    onClicked: clientConnectionBridge.disconnectFromSystem()
                }
            }
        }

        Rectangle {
            id: videoArea
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: toolbar.bottom
            anchors.bottom: parent.bottom
            color: root.colors.video

            // The picture's aspect; the last one seen is kept while no frame is held.
            property real aspect: 16 / 9

            HomeVideoTile {
                id: videoTile
                objectName: "videoTile"
                anchors.centerIn: parent
                width: Math.max(1, Math.min(parent.width, parent.height * videoArea.aspect))
                height: Math.max(1, width / videoArea.aspect)

                onFrameSizeChanged: {
                    if (frameSize.width > 0 && frameSize.height > 0)
                        videoArea.aspect = frameSize.width / frameSize.height
                }
                onWidthChanged: clientCanvasBridge.setViewportSize(width, height)
                onHeightChanged: clientCanvasBridge.setViewportSize(width, height)
                Component.onCompleted: {
                    clientCanvasBridge.setViewportSize(width, height)
                    clientCanvasBridge.registerVideoSurface(videoTile)
                }
                Component.onDestruction: clientCanvasBridge.unregisterVideoSurface()

                Repeater {
                    objectName: "trackerMarkers"
                    model: clientCanvasBridge.trackers
                    delegate: Item {
                        id: marker
                        required property var modelData
                        objectName: "trackerMarker_" + modelData.name
                        x: modelData.nx * videoTile.width
                        y: modelData.ny * videoTile.height

                        Rectangle {
                            width: 28
                            height: 28
                            x: -width / 2
                            y: -height / 2
                            radius: width / 2
                            color: "transparent"
                            border.width: 3
                            border.color: marker.modelData.color
                            Rectangle {
                                anchors.centerIn: parent
                                width: 8
                                height: 8
                                radius: 4
                                color: marker.modelData.color
                            }
                            Rectangle {
                                anchors.centerIn: parent
                                width: parent.width + 10
                                height: width
                                radius: width / 2
                                color: "transparent"
                                border.width: 1
                                border.color: root.colors.text
                                visible: marker.modelData.free_move
                            }
                        }

                        // Beside the marker, on its left near the right
                        // edge, and kept inside the picture vertically.
                        Rectangle {
                            x: marker.x + 20 + width > videoTile.width ? -20 - width : 20
                            y: Math.max(-marker.y, Math.min(videoTile.height - marker.y - height, -height / 2))
                            width: markerText.implicitWidth + 16
                            height: markerText.implicitHeight + 10
                            radius: 4
                            color: "#cc0f1115"
                            border.color: root.colors.border

                            Label {
                                id: markerText
                                objectName: "trackerMarkerText"
                                anchors.centerIn: parent
                                text: {
                                    const entry = marker.modelData
                                    let lines = [entry.label, "Rise " + entry.rise]
                                    if (entry.lock_owner.length > 0)
                                        lines.push(entry.locked_by_me ? "Locked by you" : "Locked by " + entry.lock_owner)
                                    return lines.join("\n")
                                }
                                font.pixelSize: 12
                                lineHeight: 1.1
                            }
                        }
                    }
                }

                MouseArea {
                    id: canvasMouse
                    objectName: "canvasMouseArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.LeftButton
                    property string dragName: ""

                    function nx(mouse) { return mouse.x / Math.max(1, width) }
                    function ny(mouse) { return mouse.y / Math.max(1, height) }

                    onPressed: mouse => {
                        // The keyboard leaves the toolbar, so an arrow key
                        // pressed by mistake reaches nothing.
                        canvasMouse.forceActiveFocus(Qt.MouseFocusReason)
                        const hit = clientCanvasBridge.hitTrackerAt(nx(mouse), ny(mouse))
                        if (hit.length > 0) {
                            clientCanvasBridge.startTrackerDrag(hit)
                            dragName = hit
                        }
                    }
                    onPositionChanged: mouse => {
                        if (pressed && dragName.length > 0) {
                            clientCanvasBridge.updateTrackerDrag(dragName, nx(mouse), ny(mouse))
                            return
                        }
                        if (clientCanvasBridge.freeMoveActive)
                            clientCanvasBridge.updateFreeMovePosition(nx(mouse), ny(mouse))
                        // Only the selected tracker can be hit, so the hover
                        // (and with it a rise reset) never names another one.
                        clientCanvasBridge.setTrackerHover(clientCanvasBridge.hitTrackerAt(nx(mouse), ny(mouse)))
                    }
                    onReleased: {
                        if (dragName.length > 0)
                            clientCanvasBridge.endTrackerDrag()
                        dragName = ""
                    }
                    onCanceled: {
                        if (dragName.length > 0)
                            clientCanvasBridge.endTrackerDrag()
                        dragName = ""
                    }
                    onExited: clientCanvasBridge.setTrackerHover("")
                    onWheel: wheel => {
                        clientCanvasBridge.adjustTrackerRise(clientCanvasBridge.selectedTrackerName,
                                                             wheel.angleDelta.y, wheel.pixelDelta.y)
                        wheel.accepted = true
                    }
                }
            }

            Label {
                anchors.centerIn: parent
                visible: !clientCanvasBridge.hasFrame
                text: "Waiting for the canvas video…"
                color: root.colors.textDisabled
            }

            Rectangle {
                objectName: "remoteDisabledNotice"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                visible: !clientCanvasBridge.remoteEnabled
                width: remoteDisabledText.implicitWidth + 24
                height: remoteDisabledText.implicitHeight + 12
                radius: 4
                color: root.colors.surfaceRaised
                border.color: root.colors.border
                Label {
                    id: remoteDisabledText
                    anchors.centerIn: parent
                    text: "Remote control is switched off on the tracking server."
                }
            }

            Rectangle {
                objectName: "reconnectBanner"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: 36
                visible: clientConnectionBridge.reconnecting
                color: "#33f59e0b"
                border.color: root.colors.warning
                Label {
                    objectName: "reconnectBannerText"
                    anchors.centerIn: parent
                    text: clientConnectionBridge.statusText
                    color: root.colors.text
                }
            }
        }

        // Free move: the pointer moves the tracker locally and each tick
        // sends where it is.
        Timer {
            objectName: "freeMoveTimer"
            interval: 50
            repeat: true
            running: clientCanvasBridge.freeMoveActive
            onTriggered: clientCanvasBridge.tickFreeMove()
        }
        Shortcut {
            sequence: "Esc"
            enabled: clientCanvasBridge.freeMoveActive
            onActivated: clientCanvasBridge.exitFreeMove("escape")
        }
    }
}
