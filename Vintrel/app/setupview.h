#pragma once
// The first-run sheet: what the program needs of the system, each with its
// state and the action that grants or installs it, refreshed every 1.5 s.
#include "setupchecks.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QPointer>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace vintrel {

class InkButton;
class WhisperModelDownloader;

class SetupView : public QDialog {
    Q_OBJECT
public:
    struct Row {
        QWidget *widget = nullptr;
        QLabel *detail = nullptr;
        QWidget *granted = nullptr;
        QPushButton *action = nullptr;
        QWidget *progressRow = nullptr;
        QProgressBar *progress = nullptr;
        QLabel *percent = nullptr;
    };
    enum RowId { Microphone, SystemAudio, Calendar, Screen, Whisper, RowCount };

    // `done` runs when the user presses 始める; the caller records that setup is
    // done and closes the sheet.
    SetupView(SetupChecks checks, WhisperModelDownloader &downloader, std::function<void()> done,
              QWidget *parent = nullptr);

    const Row &row(RowId id) const { return m_rows[id]; }
    QLabel *toolsLine() const { return m_tools; }
    InkButton *startButton() const { return m_start; }
    // Reads the three states again (off the UI thread); `refreshed` follows.
    void refreshPermissions();
    // The whole percent shown for a download's progress ("42%").
    static QString percentText(double progress);
    // "Claude Code・Codex が見つかりました。…", or "" when neither is found.
    static QString toolsText(bool claude, bool codex);

signals:
    void refreshed();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct States {
        bool microphone = false;
        bool screen = false;
        bool calendar = false;
    };
    Row makeRow(QVBoxLayout *rows, const QString &image, const QString &title, bool required, const QString &detail,
                const QString &action);
    void apply(const States &states);
    void openSoundSettings(RowId id);
    void refreshWhisper();
    // A fixed width and wrapped texts: the height that shows every line whole.
    void fitHeight();
    void showGranted(RowId id, bool granted);

    SetupChecks m_checks;
    WhisperModelDownloader &m_downloader;
    std::function<void()> m_done;
    Row m_rows[RowCount];
    QLabel *m_tools = nullptr;
    InkButton *m_start = nullptr;
    QTimer *m_tick = nullptr;
    QPointer<QFutureWatcher<States>> m_reading;
};

} // namespace vintrel
