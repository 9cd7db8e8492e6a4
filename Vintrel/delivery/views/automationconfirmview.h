#pragma once
// The sheet that asks, after a summary, whether to send it to the rules that
// want to be confirmed; every rule starts ticked. The ticked rules run one
// after another, and their result lines reach `done` even when the sheet is
// closed meanwhile.
#include "Vintrel/delivery/automationrule.h"
#include "Vintrel/delivery/views/donecallback.h"

#include <QDialog>
#include <QList>
#include <QSet>
#include <QUuid>

class QCheckBox;
class QPushButton;

namespace vintrel {

class AutomationConfirmView : public QDialog {
    Q_OBJECT
public:
    // done(text): once, after every ticked rule ran; never when declined.
    AutomationConfirmView(const QList<AutomationRule> &rules, const Recording &recording, const QString &summary,
                          const DoneCallback &done, QWidget *parent = nullptr);

    // Opens the sheet window-modal over parent's window; it deletes itself
    // when closed. The callback runs in doneContext's thread while it lives.
    static AutomationConfirmView *present(QWidget *parent, const QList<AutomationRule> &rules,
                                          const Recording &recording, const QString &summary, QObject *doneContext,
                                          DoneCallback::Function done);

    QSet<QUuid> ticked() const { return m_on; }
    bool isRunning() const { return m_running; }

    QList<QCheckBox *> checkBoxes() const { return m_boxes; }
    QPushButton *sendButton() const { return m_send; }
    QPushButton *cancelButton() const { return m_cancel; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void send();
    void refresh();

    const QList<AutomationRule> m_rules;
    const Recording m_recording;
    const QString m_summary;
    DoneCallback m_done;
    QSet<QUuid> m_on;
    bool m_running = false;
    bool m_shownOnce = false;

    QList<QCheckBox *> m_boxes;
    QPushButton *m_send;
    QPushButton *m_cancel;
};

} // namespace vintrel
