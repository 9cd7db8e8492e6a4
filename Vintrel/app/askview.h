/*
 * Declares the dialog as a set of widgets plus a little state: which tools were found, whether a
 * question runs, and the answer on show. The accessors hand out the widgets themselves, and the
 * signals mark the ends of the asynchronous steps. Callers wait for toolsFound() before asking,
 * then for answered() or failed().
 */
#pragma once
// The sheet for questions over all recordings: pick the tool, ask, read the
// answer, reopen earlier questions. The history lives in the settings.
#include "Vintrel/transcription/askhistory.h"

#include <QDialog>

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace vintrel {

class AskView : public QDialog {
    Q_OBJECT
public:
    explicit AskView(QWidget *parent = nullptr);

    QPlainTextEdit *questionField() const { return m_question; }
    QPushButton *askButton() const { return m_ask; }
    QPushButton *closeButton() const { return m_close; }
    QWidget *enginePicker() const { return m_picker; }
    QLabel *errorLabel() const { return m_error; }
    QString answer() const { return m_answer; }
    bool busy() const { return m_busy; }
    bool toolsKnown() const { return m_toolsKnown; }
    QList<QPushButton *> historyButtons() const { return m_historyButtons; }
    QString resolvedEngine() const;

    // Asks the question in the field, unchanged.
    void ask();

signals:
    // Emitted once the search has ended, even if neither tool was found.
    void toolsFound();
    // One of these two ends each question, provided the sheet still exists by then.
    void answered();
    void failed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setBusy(bool busy);
    void showAnswer(const QString &answer);
    void refreshHistory();
    void refreshButton();
    void askPrefilled();

    bool m_claude = false;
    bool m_codex = false;
    // Tells "not found" from "not looked for yet" in the two flags above.
    bool m_toolsKnown = false;
    bool m_busy = false;
    // Markdown source of the answer on show, empty while a question runs.
    QString m_answer;
    QWidget *m_picker;
    QButtonGroup *m_engines;
    QPlainTextEdit *m_question;
    QPushButton *m_ask;
    QPushButton *m_close;
    QLabel *m_error;
    QWidget *m_busyRow;
    QLabel *m_busyText;
    // Null while no answer is shown.
    QWidget *m_answerView = nullptr;
    QScrollArea *m_scroll;
    QVBoxLayout *m_content;
    QWidget *m_historyBox;
    QVBoxLayout *m_historyList;
    QList<QPushButton *> m_historyButtons;
};

} // namespace vintrel
