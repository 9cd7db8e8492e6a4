/*
 * Drives the rule editor with clicks and key events and checks what the settings hold, what the
 * list rows show and which rule is selected. The view saves on each edit, so the tests read rules
 * back from the settings instead of asking the view. It reads them when it is constructed, so a
 * test that needs existing rules stores them first. Stored text that does not parse stays
 * untouched until the first edit, which copies it to a backup key before the new list replaces it.
 */
#include "Vintrel/delivery/tokenstore.h"
#include "Vintrel/delivery/views/automationsettingsview.h"
#include "Vintrel/delivery/webhooksecret.h"
#include "Vintrel/shared/settings.h"
#include "support/viewshots.h"
#include "support/testenv.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <memory>

using namespace vintrel;

namespace {
const QString kKey = QStringLiteral("automationRules");
const QString kBackup = QStringLiteral("automationRulesBackup");

// Returns the raw text, so a test can prove that nothing was rewritten even when the text is
// damaged and loadAutomationRules would give an empty list.
QString stored()
{
    return Settings::stringValue(kKey);
}

// Joins the labels showing in a row with "|": a rule that is switched off reads "営業定例|止めている", one
// that is on just its name.
QString rowText(AutomationSettingsView &view, int row)
{
    QWidget *w = view.list()->itemWidget(view.list()->item(row));
    QStringList texts;
    for (QLabel *l : w->findChildren<QLabel *>()) {
        // Asks whether the label is hidden within its row, regardless of whether the row itself is
        // on screen, so labels the row has hidden are left out.
        if (l->isVisibleTo(w))
            texts << l->text();
    }
    return texts.join(u'|');
}

// Types text the way an input method hands it over: one key event per character.
void typeText(QWidget *widget, const QString &text)
{
    // Sends one event per UTF-16 unit, so the four characters of "営業定例" make four edits. The key
    // code is unknown because these characters have no key of their own; the field takes the
    // event's text.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

AutomationRule rule(const QString &name, const QString &webhook)
{
    AutomationRule r;
    r.name = name;
    r.webhookURL = webhook;
    return r;
}
} // namespace

class TestAutomationSettingsView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::useFreshHome(); }

    // Qt Test runs this before each test. The backup has to go too, or one left by an earlier test
    // would break the checks that no backup was made.
    void init()
    {
        Settings::remove(kKey);
        Settings::remove(kBackup);
    }

    void emptyList()
    {
        AutomationSettingsView view;
        view.show();
        // isVisible() is true only when the parents are shown too, so the window has to be up
        // before the checks below mean anything.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.list()->count(), 0);
        QVERIFY(!view.removeButton()->isEnabled());
        QVERIFY(view.placeholder()->isVisible());
        QCOMPARE(view.placeholder()->text(), QStringLiteral("左の＋でルールを作ります"));
        QVERIFY(!view.warningLabel()->isVisible());
        // Opening writes nothing.
        QVERIFY(!Settings::contains(kKey));
    }

    void addTwiceThenEdit()
    {
        AutomationSettingsView view;
        view.show();
        // Exposed is not enough here: a field gets the keyboard focus only in an active window,
        // and this test checks the focus.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        const QList<AutomationRule> storedRules = loadAutomationRules();
        QCOMPARE(storedRules.size(), 2);
        QCOMPARE(storedRules[0].name, QStringLiteral("新しいルール"));
        QCOMPARE(storedRules[1].name, QStringLiteral("新しいルール"));
        // Both new rules have the same name, so the id is what tells them apart.
        QVERIFY(storedRules[0].id != storedRules[1].id);
        QCOMPARE(view.selected(), std::optional<QUuid>(storedRules[1].id));
        QVERIFY(view.form()->isVisible());
        QVERIFY(view.removeButton()->isEnabled());

        // Every keystroke is stored, the row follows, and the field keeps the focus.
        QLineEdit *name = view.nameField();
        name->setFocus();
        // Selecting the default name makes the first typed character replace it instead of being
        // added to it.
        name->selectAll();
        // Created after the two rules were added, so it counts the saves made by typing alone:
        // four characters, four saves.
        QSignalSpy saves(&view, &AutomationSettingsView::saved);
        // Kept to compare pointers later. A list rebuilt on each save would give the row a new
        // widget.
        QWidget *rowBefore = view.list()->itemWidget(view.list()->item(1));
        typeText(name, QStringLiteral("営業定例"));
        // Nothing was rebuilt: the same row widget and field, the selection kept.
        QCOMPARE(view.list()->itemWidget(view.list()->item(1)), rowBefore);
        QCOMPARE(view.nameField(), name);
        QCOMPARE(view.list()->currentRow(), 1);
        QCOMPARE(saves.size(), 4);
        QCOMPARE(loadAutomationRules().at(1).name, QStringLiteral("営業定例"));
        QCOMPARE(rowText(view, 1), QStringLiteral("営業定例"));
        QTRY_VERIFY(name->hasFocus());
        QCOMPARE(name->text(), QStringLiteral("営業定例"));

        view.webhookField()->setFocus();
        QTest::keyClicks(view.webhookField(), QStringLiteral("https://hooks.example.com/x"));
        QCOMPARE(loadAutomationRules().at(1).webhookURL, QStringLiteral("https://hooks.example.com/x"));
        QVERIFY(view.webhookField()->hasFocus());
        QCOMPARE(view.webhookField()->cursorPosition(), view.webhookField()->text().size());
        // Once typing pauses the URL goes into the secret store; the settings
        // keep its mask, which is what the editor shows from then on.
        const QUuid typedIn = loadAutomationRules().at(1).id;
        // The move runs in the background after a pause, so the settings are polled until the mask
        // appears, for at most 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(loadAutomationRules().at(1).webhookURL, QStringLiteral("https://hooks.example.com/…"), 30000);
        QCOMPARE(keychainRead(webhookAccount(typedIn)), std::optional<QString>(QStringLiteral("https://hooks.example.com/x")));
        // The editor in which the URL was typed keeps showing it whole, so the text does not
        // change under the user.
        QCOMPARE(view.webhookField()->text(), QStringLiteral("https://hooks.example.com/x"));
        {
            // A second view reads the settings afresh and therefore gets the mask. The block
            // destroys it before editing continues in the first view.
            AutomationSettingsView again;
            again.show();
            QVERIFY(QTest::qWaitForWindowExposed(&again));
            again.list()->setCurrentRow(1);
            QCOMPARE(again.webhookField()->text(), QStringLiteral("https://hooks.example.com/…"));
            test::saveScreenshot(&again, QStringLiteral("automation-editor-masked-webhook"));
        }

        // Switching the rule off shows "止めている".
        view.enabledToggle()->click();
        QVERIFY(!loadAutomationRules().at(1).enabled);
        QCOMPARE(rowText(view, 1), QStringLiteral("営業定例|止めている"));
        QCOMPARE(rowText(view, 0), QStringLiteral("新しいルール"));
        view.notionToggle()->click();
        QVERIFY(loadAutomationRules().at(1).toNotion);
        test::saveScreenshot(&view, QStringLiteral("automation-editor"));

        // Choosing the other rule stores nothing and shows its values.
        const QString before = stored();
        saves.clear();
        view.list()->setCurrentRow(0);
        // Filling the form with the other rule's values changes the same fields a user edits.
        // Those changes must not be taken for edits and saved.
        QCOMPARE(saves.size(), 0);
        QCOMPARE(stored(), before);
        QCOMPARE(view.nameField()->text(), QStringLiteral("新しいルール"));
        QVERIFY(view.enabledToggle()->isChecked());
        QVERIFY(view.webhookField()->text().isEmpty());

        // Removing it clears the selection and the stored entry.
        const QUuid first = *view.selected();
        QTest::mouseClick(view.removeButton(), Qt::LeftButton);
        // One rule is still in the list, but the selection does not jump to it.
        QVERIFY(!view.selected());
        QVERIFY(view.placeholder()->isVisible());
        QVERIFY(!view.removeButton()->isEnabled());
        QCOMPARE(loadAutomationRules().size(), 1);
        QVERIFY(loadAutomationRules().at(0).id != first);
        // Nothing was damaged, so nothing was backed up.
        QVERIFY(!Settings::contains(kBackup));
    }

    void focusAloneSelectsNothing()
    {
        // Stored before the view is built, because the view loads its rules on construction.
        saveAutomationRules({rule(QStringLiteral("営業"), QString()), rule(QStringLiteral("開発"), QString())});
        AutomationSettingsView view;
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        // Tabbing into the list makes a row current without selecting it:
        // the form must not open on a rule the list does not show as chosen.
        view.list()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(view.list()->hasFocus());
        QVERIFY(!view.selected());
        QVERIFY(view.placeholder()->isVisible());
        QVERIFY(!view.removeButton()->isEnabled());
        // A click chooses the rule; arrow keys move the choice.
        QListWidget *list = view.list();
        // visualItemRect gives viewport coordinates, so the click has to go to the viewport and
        // not to the list widget.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        QCOMPARE(view.selected(), std::optional<QUuid>(loadAutomationRules().at(0).id));
        QCOMPARE(view.nameField()->text(), QStringLiteral("営業"));
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(view.selected(), std::optional<QUuid>(loadAutomationRules().at(1).id));
        QCOMPARE(view.nameField()->text(), QStringLiteral("開発"));
    }

    void damagedListSurvivesOpening()
    {
        // Three rules, the middle one without "confirm".
        const QList<AutomationRule> rules = {rule(QStringLiteral("A"), QStringLiteral("https://a.example/hook")),
                                             rule(QStringLiteral("B"), QStringLiteral("https://b.example/hook")),
                                             rule(QStringLiteral("C"), QStringLiteral("https://c.example/hook"))};
        // Built by hand because the damaged entry is made by removing a key from a whole rule's
        // JSON.
        QJsonArray array;
        for (const AutomationRule &r : rules)
            array.append(r.toJson());
        // toObject() returns a copy, so the changed object has to be put back into the array
        // below.
        QJsonObject broken = array[1].toObject();
        broken.remove(QStringLiteral("confirm"));
        array[1] = broken;
        const QString text = QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
        Settings::setValue(kKey, text);
        // One bad entry makes the strict loader reject the whole list, while the editor below
        // still shows the two good rules.
        QVERIFY(loadAutomationRules().isEmpty()); // the runner still sees no rule

        {
            AutomationSettingsView view;
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            QVERIFY(view.loadedDamaged());
            QVERIFY(view.warningLabel()->isVisible());
            // The rules that read whole are listed.
            QCOMPARE(view.list()->count(), 2);
            QCOMPARE(rowText(view, 0), QStringLiteral("A"));
            // C is third in the stored list but second here, so a row number is not an index into
            // the stored text.
            QCOMPARE(rowText(view, 1), QStringLiteral("C"));
            // Choosing one shows it without writing anything.
            view.list()->setCurrentRow(1);
            QCOMPARE(view.webhookField()->text(), QStringLiteral("https://c.example/hook"));
            test::saveScreenshot(&view, QStringLiteral("automation-editor-damaged"));
        }
        // Checked after the view is destroyed, so a write on closing would be caught as well.
        QCOMPARE(stored(), text);
        QVERIFY(!Settings::contains(kBackup));

        // The first edit keeps the old text as a backup and stores what reads.
        AutomationSettingsView view;
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.list()->setCurrentRow(0);
        // Puts the cursor at the end without selecting, so typing "1" turns "A" into "A1".
        view.nameField()->end(false);
        QTest::keyClicks(view.nameField(), QStringLiteral("1"));
        // The backup is the complete old text, including rule B, which the newly stored list no
        // longer has.
        QCOMPARE(Settings::stringValue(kBackup), text);
        const QList<AutomationRule> now = loadAutomationRules();
        QCOMPARE(now.size(), 2);
        QCOMPARE(now[0].name, QStringLiteral("A1"));
        QCOMPARE(now[0].webhookURL, QStringLiteral("https://a.example/hook"));
        QCOMPARE(now[1], rules[2]);
        // A second edit does not replace the backup with the new list.
        QTest::keyClicks(view.nameField(), QStringLiteral("2"));
        // By now the stored list is the reduced one, and backing that up would lose rule B for
        // good.
        QCOMPARE(Settings::stringValue(kBackup), text);
    }

    void notJsonAtAll()
    {
        Settings::setValue(kKey, QStringLiteral("{not json"));
        AutomationSettingsView view;
        // The flag is already set after construction, without the view being shown. Unreadable
        // text lists no rules but must not pass for an empty list.
        QVERIFY(view.loadedDamaged());
        QCOMPARE(view.list()->count(), 0);
        QCOMPARE(stored(), QStringLiteral("{not json"));
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        // Adding a rule counts as an edit, so it makes the backup just as typing does.
        QCOMPARE(Settings::stringValue(kBackup), QStringLiteral("{not json"));
        QCOMPARE(loadAutomationRules().size(), 1);
    }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestAutomationSettingsView)
#include "tst_automationsettingsview.moc"
