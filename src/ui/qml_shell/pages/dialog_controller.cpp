/*
 * Turns a page's accept or reject call into the matching call on its dialog, after running the
 * dialog's close guard, and falls back to close() when that answer is not offered.
 */
#include "ui/qml_shell/pages/dialog_controller.h"

namespace ui::qml_shell::pages {

DialogController::DialogController(QObject* dialog, QObject* parent)
    : QObject(parent ? parent : dialog)
{
    _dialog = dialog;
}

ControllableDialog* DialogController::dialog() const
{
    // QObject and ControllableDialog are unrelated types, so this cross-cast depends on the
    // object's run-time type.
    return dynamic_cast<ControllableDialog*>(_dialog.data());
}

void DialogController::acceptDialog()
{
    close_dialog(true);
}

void DialogController::rejectDialog()
{
    close_dialog(false);
}

void DialogController::close_dialog(bool accepting)
{
    ControllableDialog* d = dialog();
    if (!d)
        return;
    if (d->offers_prepare_direct_close())
        d->prepare_direct_close();
    if (!_dialog)  // gone while its guard ran
        return;
    if (accepting && d->offers_accept())
        d->accept();
    else if (!accepting && d->offers_reject())
        d->reject();
    else
        d->close();
}

}  // namespace ui::qml_shell::pages
