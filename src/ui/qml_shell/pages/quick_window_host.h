#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/qml_shell/context_properties.h"
#include "ui/qml_shell/pages/dialog_controller.h"

class QQmlApplicationEngine;
class QQuickWindow;
class QWindow;

namespace ui::qml_shell::pages {

// Runs one page document whose root is a QQuickWindow as a standalone window
// on an engine of its own, and reports its close like a dialog: accepted (1)
// or rejected (0). Closing hides the window; show shows the same one again.
class QmlQuickWindowHost : public QObject, public ControllableDialog {
    Q_OBJECT
    Q_PROPERTY(bool closeDirect READ closeDirect NOTIFY _closeDirectChanged)

public:
    using ParentWindowGetter = std::function<QWindow*()>;

    // With a file name the page is loaded at once; its load errors leave the
    // constructor.
    explicit QmlQuickWindowHost(const QString& qml_filename = QString(),
                                const ContextProperties& context_props = {}, QObject* parent = nullptr,
                                ParentWindowGetter parent_window_getter = {});
    ~QmlQuickWindowHost() override;

    // Throws std::runtime_error: "Quick window already loaded",
    // "Failed to load <name>" or "<name> root is not a QQuickWindow".
    void load_window(const QString& qml_filename, const ContextProperties& context_props);

    QQuickWindow* window() const;
    // Takes effect at the next show; null clears the choice.
    void set_parent_window(QWindow* window);
    bool isVisible() const;
    bool closeDirect() const { return _close_direct; }

    // A window that opens is centred on its transient parent, on that
    // parent's screen; an open one stays where it is.
    void show();
    void raise_();
    void activateWindow();

    void accept() override;
    void reject() override;
    void close() override;

    bool offers_prepare_direct_close() const override { return true; }
    bool offers_accept() const override { return true; }
    bool offers_reject() const override { return true; }
    // Hook for page-local guards; the dialog controller runs it before it
    // accepts or rejects.
    void prepare_direct_close() override {}

signals:
    void accepted();
    void rejected();
    void finished(int result);
    void visibleChanged();
    void _closeDirectChanged();

public slots:
    void requestClose();

protected:
    virtual bool _can_accept() { return true; }
    virtual bool _can_reject() { return true; }
    virtual void _before_close() {}

private:
    void _set_close_direct(bool value);
    void _close_window();
    QWindow* _resolve_parent_window();
    void _on_window_visible_changed();
    void _finalize_closed();

    ParentWindowGetter _parent_window_getter;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    DialogController* _dialog_controller = nullptr;
    QPointer<QQuickWindow> _window;
    bool _visible = false;
    std::optional<int> _pending_result;
    bool _close_direct = false;
    QPointer<QWindow> _explicit_parent_window;
};

}  // namespace ui::qml_shell::pages
