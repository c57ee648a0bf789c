#pragma once

#include "ui/qml_shell/pages/quick_window_host.h"

namespace core {
class UpdateManager;
}

namespace ui::qml_shell::pages {

// The update centre, "UpdateCenterWindow.qml", loaded at construction as a
// standalone Quick window over the update manager; shown on request, hidden
// by a close, and shown again with its state kept.
class QmlUpdateCenterHost : public QmlQuickWindowHost {
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)

public:
    // Throws std::runtime_error when the document cannot be loaded or its
    // root is not a Quick window. The manager is not owned.
    explicit QmlUpdateCenterHost(core::UpdateManager* manager, QObject* parent = nullptr,
                                 ParentWindowGetter parent_window_getter = {});

    QString windowTitle() const { return QStringLiteral("Check for Updates"); }

    // Shows, raises and activates the window.
    void show_center();

public slots:
    void closeWindow();

private:
    core::UpdateManager* _manager = nullptr;
};

}  // namespace ui::qml_shell::pages
