/*
 * Checks how DialogController turns an accept or reject into calls on a dialog, using a fake that
 * writes each call into a list. A guard call comes first if the dialog offers one, then the
 * requested operation, or a plain close if that is not offered. The remaining tests cover
 * lifetime: who owns the controller, and that nothing is called when the dialog is null, of the
 * wrong type, already deleted, or deleted by its own guard.
 */
#include <QPointer>
#include <QTest>

#include "ui/qml_shell/pages/dialog_controller.h"

using ui::qml_shell::pages::ControllableDialog;
using ui::qml_shell::pages::DialogController;

namespace {

// close() has no flag because the controller may fall back on it with any dialog.
struct Offers {
    bool prepare = false;
    bool accept = false;
    bool reject = false;
};

class FakeDialog : public QObject, public ControllableDialog {
public:
    // Calls go to `journal` when given, so that they can be told after
    // the dialog is gone.
    explicit FakeDialog(Offers offers, QStringList* journal = nullptr)
        : offers(offers), journal_(journal ? journal : &calls)
    {
    }

    bool offers_prepare_direct_close() const override { return offers.prepare; }
    void prepare_direct_close() override
    {
        *journal_ << "prepare";
        // The entry is written first, since no member may be touched after this. It is usable only
        // with a dialog created by new.
        if (delete_on_prepare)
            delete this;
    }
    bool offers_accept() const override { return offers.accept; }
    void accept() override { *journal_ << "accept"; }
    bool offers_reject() const override { return offers.reject; }
    void reject() override { *journal_ << "reject"; }
    void close() override { *journal_ << "close"; }

    Offers offers;
    QStringList calls;
    bool delete_on_prepare = false;

private:
    // Points to the dialog's own `calls` or to the caller's list; the latter must outlive the
    // dialog.
    QStringList* journal_;
};

// A Qt object with a dialog's operations by name, but not the dialog
// interface.
class LookAlike : public QObject {
    Q_OBJECT

public:
    QStringList calls;

public slots:
    void prepare_direct_close() { calls << "prepare"; }
    void accept() { calls << "accept"; }
    void reject() { calls << "reject"; }
    void close() { calls << "close"; }
};

}  // namespace

// Lets Offers travel in a QVariant, which addColumn and QFETCH need. The macro has to stand at
// global scope.
Q_DECLARE_METATYPE(Offers)

class TestDialogController : public QObject {
    Q_OBJECT

private slots:
    void drives_what_the_dialog_offers_data();
    void drives_what_the_dialog_offers();
    void parent_defaults_to_the_dialog();
    void missing_or_destroyed_dialog_is_left_alone();
};

// "guard and close" offers only the guard, so both requests give "prepare" and then "close". With
// "accept, no reject", accepting calls "accept" alone, while rejecting falls back to "close".
void TestDialogController::drives_what_the_dialog_offers_data()
{
    QTest::addColumn<Offers>("offers");
    QTest::addColumn<QStringList>("on_accept");
    QTest::addColumn<QStringList>("on_reject");

    QTest::newRow("all four") << Offers{true, true, true} << QStringList{"prepare", "accept"}
                              << QStringList{"prepare", "reject"};
    QTest::newRow("close only") << Offers{} << QStringList{"close"} << QStringList{"close"};
    QTest::newRow("accept, no reject") << Offers{false, true, false} << QStringList{"accept"}
                                       << QStringList{"close"};
    QTest::newRow("guard and close") << Offers{true, false, false} << QStringList{"prepare", "close"}
                                     << QStringList{"prepare", "close"};
}

void TestDialogController::drives_what_the_dialog_offers()
{
    QFETCH(Offers, offers);
    QFETCH(QStringList, on_accept);
    QFETCH(QStringList, on_reject);

    FakeDialog dialog(offers);
    // Never deleted here: the dialog is its parent and deletes it.
    auto* controller = new DialogController(&dialog);
    // QML calls the slots by name.
    QVERIFY(QMetaObject::invokeMethod(controller, "acceptDialog"));
    QCOMPARE(dialog.calls, on_accept);
    // Leaves only the second request's calls, which shows that the guard runs again for it.
    dialog.calls.clear();
    QVERIFY(QMetaObject::invokeMethod(controller, "rejectDialog"));
    QCOMPARE(dialog.calls, on_reject);
}

void TestDialogController::parent_defaults_to_the_dialog()
{
    auto* dialog = new FakeDialog(Offers{});
    QObject other;
    // QPointer turns null when its object is deleted, so the checks below can tell which
    // controller went with the dialog.
    QPointer<DialogController> by_default = new DialogController(dialog);
    QPointer<DialogController> with_parent = new DialogController(dialog, &other);
    QCOMPARE(by_default->parent(), dialog);
    QCOMPARE(with_parent->parent(), &other);
    delete dialog;
    QVERIFY(!by_default);
    QVERIFY(with_parent);
}

void TestDialogController::missing_or_destroyed_dialog_is_left_alone()
{
    QObject owner;
    DialogController none(nullptr);
    QCOMPARE(none.parent(), nullptr);
    none.acceptDialog();
    none.rejectDialog();

    // A Qt object that is no dialog counts as none.
    LookAlike plain;
    // The explicit parent keeps this controller's lifetime apart from the object it was given.
    DialogController not_a_dialog(&plain, &owner);
    not_a_dialog.acceptDialog();
    not_a_dialog.rejectDialog();
    QCOMPARE(plain.calls, QStringList());

    // A destroyed dialog is not called at all.
    QStringList journal;
    auto* dialog = new FakeDialog(Offers{true, true, true}, &journal);
    // Needs `owner` as parent; with the default one it would be deleted along with the dialog and
    // could not be called afterwards.
    auto* controller = new DialogController(dialog, &owner);
    delete dialog;
    controller->acceptDialog();
    controller->rejectDialog();
    QCOMPARE(journal, QStringList());

    // A dialog that goes while its guard runs is not called again.
    auto* fleeting = new FakeDialog(Offers{true, true, true}, &journal);
    fleeting->delete_on_prepare = true;
    auto* second = new DialogController(fleeting, &owner);
    // The dialog offers accept, yet only "prepare" is recorded: the controller has to look again
    // whether the dialog still exists between the two steps.
    second->acceptDialog();
    QCOMPARE(journal, QStringList{"prepare"});
    second->rejectDialog();
    QCOMPARE(journal, QStringList{"prepare"});
}

QTEST_MAIN(TestDialogController)
#include "tst_dialog_controller.moc"
