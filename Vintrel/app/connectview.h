#pragma once
// The sheet that explains how to connect the user's AI tools to the
// recordings server: a command to copy for Claude Code and for Codex, and
// where the server lies.
#include <QDialog>

class QLabel;
class QPushButton;

namespace vintrel {

class ConnectView : public QDialog {
    Q_OBJECT
public:
    // `serverPath` defaults to the tamsel-mcp beside the running program.
    explicit ConnectView(QWidget *parent = nullptr, const QString &serverPath = {});

    QString claudeCodeCommand() const;
    QString codexCommand() const;

    QPushButton *copyCommandButton() const { return m_copyCommand; }
    QPushButton *copyCodexButton() const { return m_copyCodex; }
    QPushButton *closeButton() const { return m_close; }
    QLabel *copiedLabel() const { return m_copied; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void copy(const QString &text, const QString &message);

    QString m_serverPath;
    QPushButton *m_copyCommand;
    QPushButton *m_copyCodex;
    QPushButton *m_close;
    QLabel *m_copied;
};

} // namespace vintrel
