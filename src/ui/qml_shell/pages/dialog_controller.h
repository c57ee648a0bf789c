#pragma once

#include <QObject>
#include <QPointer>

namespace ui::qml_shell::pages {

// What a dialog offers the controller. accept, reject and the close guard are
// optional; close is the fallback every dialog has.
class ControllableDialog {
public:
    virtual ~ControllableDialog() = default;

    virtual bool offers_prepare_direct_close() const { return false; }
    virtual void prepare_direct_close() {}
    virtual bool offers_accept() const { return false; }
    virtual void accept() {}
    virtual bool offers_reject() const { return false; }
    virtual void reject() {}
    virtual void close() = 0;
};

// Lets a QML page accept or reject the dialog that hosts it. The dialog is
// not owned; once it is destroyed (or when it is not a ControllableDialog)
// both slots do nothing.
class DialogController : public QObject {
    Q_OBJECT

public:
    // The Qt parent is `parent` when given, else the dialog, so by default
    // the controller goes with its dialog.
    explicit DialogController(QObject* dialog, QObject* parent = nullptr);

public slots:
    void acceptDialog();
    void rejectDialog();

private:
    ControllableDialog* dialog() const;
    void close_dialog(bool accepting);

    QPointer<QObject> _dialog;
};

}  // namespace ui::qml_shell::pages
