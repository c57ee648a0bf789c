/*
 * Gives the base host the update page and the two objects it binds to, then leaves showing and
 * closing to it.
 */
#include "ui/qml_shell/pages/update_center_host.h"

#include "core/update_manager.h"

namespace ui::qml_shell::pages {

QmlUpdateCenterHost::QmlUpdateCenterHost(core::UpdateManager* manager, QObject* parent,
                                         ParentWindowGetter parent_window_getter)
    : QmlQuickWindowHost(QString(), {}, parent, std::move(parent_window_getter))
    , _manager(manager)
{
    // Loaded here because, during base construction, the object's meta-object is still the base's
    // and QML would not find windowTitle or closeWindow.
    load_window(QStringLiteral("UpdateCenterWindow.qml"),
                {{QStringLiteral("updateCenterHost"), this}, {QStringLiteral("updateManager"), _manager}});
}

void QmlUpdateCenterHost::show_center()
{
    show();
    raise_();
    activateWindow();
}

void QmlUpdateCenterHost::closeWindow()
{
    reject();
}

}  // namespace ui::qml_shell::pages
