#include "ui/qml_shell/pages/quick_window_host.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>
#include <stdexcept>

#include "core/logging.h"
#include "ui/qml_shell/registry.h"

namespace ui::qml_shell::pages {

namespace {
auto& log = core::logging::Logger::get(QStringLiteral("ui.qml_shell.pages.quick_window_host"));

// The start of a span of `length` kept inside the area's span; one that
// cannot fit starts with the area.
int fit_into(int start, int length, int area_start, int area_length)
{
    if (length >= area_length)
        return area_start;
    return qMin(qMax(start, area_start), area_start + area_length - length);
}

// Centres a hidden window on its transient parent, inside the available area
// of the parent's screen. A position set before the window is mapped goes to
// the window manager as the program's own, so the window opens there under
// any window manager, not where the manager's own placement would put it.
void place_over_transient_parent(QWindow* window)
{
    QWindow* parent = window->transientParent();
    if (!parent)
        return;
    QRect placed(QPoint(), window->size());
    // Client areas are centred on each other, which needs no frame sizes.
    placed.moveCenter(parent->geometry().center());

    // The whole frame, title bar included, is kept on the screen. A window
    // knows its frame only while its native window is up, which a close
    // takes down; otherwise it borrows its parent's, drawn by the same window
    // manager.
    QScreen* screen = parent->screen();
    if (screen) {
        QMargins frame = window->frameMargins();
        if (frame.isNull())
            frame = parent->frameMargins();
        const QRect area = screen->availableGeometry();
        const QRect outer = placed.marginsAdded(frame);
        placed.moveTopLeft(QPoint(fit_into(outer.left(), outer.width(), area.left(), area.width()) + frame.left(),
                                  fit_into(outer.top(), outer.height(), area.top(), area.height()) + frame.top()));
    }
    window->setPosition(placed.topLeft());
}

// Under a scale factor other than 1 the window manager receives an unset base
// size (-1, -1) scaled, as -2 by -2; fluxbox sizes a window that carries a
// position of its own from that, to 65534x65534, more than the renderer
// survives. Set before the window is shown, the base size goes out with its
// first hints; one that the program chose is kept.
void keep_base_size_non_negative(QWindow* window)
{
    const QSize base = window->baseSize();
    if (base.width() >= 0 && base.height() >= 0)
        return;
    window->setBaseSize(QSize(qMax(base.width(), 0), qMax(base.height(), 0)));
}
}

QmlQuickWindowHost::QmlQuickWindowHost(const QString& qml_filename, const ContextProperties& context_props,
                                       QObject* parent, ParentWindowGetter parent_window_getter)
    : QObject(parent)
{
    _parent_window_getter = std::move(parent_window_getter);
    _engine = std::make_unique<QQmlApplicationEngine>();
    registry::configure_engine(_engine.get());
    _dialog_controller = new DialogController(this, this);
    // With an empty name the host starts without a window and load_window can be called later;
    // until then show, raise_ and activateWindow do nothing.
    if (!qml_filename.isEmpty())
        load_window(qml_filename, context_props);
}

QmlQuickWindowHost::~QmlQuickWindowHost()
{
    // The window goes with the engine; its last visibility change must not
    // reach a host that is being destroyed.
    if (_window)
        disconnect(_window, nullptr, this, nullptr);
    _engine.reset();
}

void QmlQuickWindowHost::load_window(const QString& qml_filename, const ContextProperties& context_props)
{
    if (_window)
        throw std::runtime_error("Quick window already loaded");

    // The context is filled before the load because the document's bindings are first evaluated
    // during it. The caller's list comes last, so an entry that reuses one of these three names
    // replaces the host's own.
    QQmlContext* context = _engine->rootContext();
    context->setContextProperty(QStringLiteral("dialogController"), _dialog_controller);
    context->setContextProperty(QStringLiteral("quickDialogHost"), this);
    context->setContextProperty(QStringLiteral("uiTypography"), registry::typography_bridge());
    set_context_properties(context, context_props);

    const QString path = QDir(registry::pages_dir()).filePath(qml_filename);
    _engine->load(QUrl::fromLocalFile(path));

    const QList<QObject*> roots = _engine->rootObjects();
    if (roots.isEmpty())
        throw std::runtime_error(("Failed to load " + qml_filename).toStdString());
    auto* window = qobject_cast<QQuickWindow*>(roots.first());
    if (!window)
        throw std::runtime_error((qml_filename + " root is not a QQuickWindow").toStdString());

    _window = window;
    // The starting state is read here because a window already visible after loading sends no
    // further signal for it. Left at false, its first hiding would look like no change and no
    // result would be reported.
    _visible = window->isVisible();
    connect(window, &QWindow::visibleChanged, this, &QmlQuickWindowHost::_on_window_visible_changed);
}

QQuickWindow* QmlQuickWindowHost::window() const
{
    return _window.data();
}

void QmlQuickWindowHost::set_parent_window(QWindow* window)
{
    _explicit_parent_window = window;
}

bool QmlQuickWindowHost::isVisible() const
{
    return _window ? _window->isVisible() : false;
}

QWindow* QmlQuickWindowHost::_resolve_parent_window()
{
    QWindow* parent = _explicit_parent_window.data();
    // The explicitly set window wins and the getter is asked only without one. A getter that
    // returns null or throws leads on to the focus window, which can be null as well; show() then
    // sets no transient parent.
    if (!parent && _parent_window_getter) {
        try {
            parent = _parent_window_getter();
        } catch (...) {
            log.log_error(core::logging::Level::Debug, core::logging::current_error_details(),
                          QStringLiteral("parent_window_getter failed"));
            parent = nullptr;
        }
    }
    if (!parent)
        parent = QGuiApplication::focusWindow();
    return parent;
}

void QmlQuickWindowHost::show()
{
    if (!_window)
        return;
    // The focus window can be this very window, shown again.
    QWindow* parent = _resolve_parent_window();
    if (parent && parent != _window) {
        try {
            _window->setTransientParent(parent);
        } catch (...) {
            log.log_error(core::logging::Level::Debug, core::logging::current_error_details(),
                          QStringLiteral("Failed setting transient parent on quick dialog"));
        }
    }
    // An open window stays where it is, maybe where the user moved it.
    if (!_window->isVisible()) {
        keep_base_size_non_negative(_window);
        place_over_transient_parent(_window);
    }
    _window->show();
}

void QmlQuickWindowHost::raise_()
{
    if (_window)
        _window->raise();
}

void QmlQuickWindowHost::activateWindow()
{
    if (_window)
        _window->requestActivate();
}

void QmlQuickWindowHost::accept()
{
    if (!_can_accept())
        return;
    // Stored before closing, because the window can be hidden inside that call and
    // _finalize_closed reads the result at that moment.
    _pending_result = 1;
    _close_window();
}

void QmlQuickWindowHost::reject()
{
    if (!_can_reject())
        return;
    _pending_result = 0;
    _close_window();
}

void QmlQuickWindowHost::close()
{
    // Closing without an answer is a rejection, so it is also subject to _can_reject.
    reject();
}

void QmlQuickWindowHost::requestClose()
{
    reject();
}

void QmlQuickWindowHost::_close_window()
{
    // With no window on show there is nothing to close: a result kept now
    // would be reported for some later, unrelated close.
    if (!_window || !_window->isVisible()) {
        _pending_result.reset();
        return;
    }
    _before_close();
    // Raised before close(), since hiding the window can run _finalize_closed, which lowers the
    // flag, within that call; raised afterwards it would stay up.
    _set_close_direct(true);
    _window->close();
}

void QmlQuickWindowHost::_set_close_direct(bool value)
{
    if (value == _close_direct)
        return;
    _close_direct = value;
    emit _closeDirectChanged();
}

void QmlQuickWindowHost::_on_window_visible_changed()
{
    if (!_window)
        return;
    // Showing the window arrives here too, so the old and new states are compared: false to true
    // only passes the signal on, while true to false finishes the dialog.
    const bool visible = _window->isVisible();
    const bool was_visible = _visible;
    _visible = visible;
    emit visibleChanged();
    if (was_visible && !visible)
        _finalize_closed();
}

void QmlQuickWindowHost::_finalize_closed()
{
    // The result is taken and cleared before any signal goes out, so a listener that shows the
    // window again starts without a leftover answer.
    const std::optional<int> result = _pending_result;
    _pending_result.reset();
    _set_close_direct(false);
    // An empty optional never equals 1, so a close from the window's own frame takes the rejected
    // branch just as a stored 0 does.
    if (result == 1) {
        emit accepted();
        emit finished(1);
    } else {
        emit rejected();
        emit finished(0);
    }
}

}  // namespace ui::qml_shell::pages
