#pragma once
// The work a detail pane starts for one recording (transcription, tags,
// summaries, the after-summary automation, the Gmail draft), kept here
// instead of in the pane: one job per recording id, owned by RecordingJobs,
// so a pane that closes leaves its work running and a new pane for the same
// id shows that work instead of starting it again. Every result is written
// to this job's recording, whatever pane is shown. Main thread only.
#include "memowriter.h"
#include "recordingfiles.h"

#include "Vintrel/delivery/automationrule.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/recording/recording.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace vintrel {

class LocalModel;

// Matching rules that ask first, with the recording and the summary they
// are to send; shown in the confirmation sheet by the next pane of the id.
struct PendingConfirmation {
    QList<AutomationRule> rules;
    Recording recording;
    QString summary;
};

class RecordingJob : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
public:
    enum class Engine { Claude, Codex, OnDevice };
    Q_ENUM(Engine)

    // `model` is the on-device model to use (the program's own when null).
    RecordingJob(const Recording &recording, Library *library, LocalModel *model = nullptr,
                 QObject *parent = nullptr);
    ~RecordingJob() override;

    QString id() const { return m_recording.id; }
    // The library's current copy of the record (title, tags, folder as stored).
    Recording recording() const { return m_recording; }
    Library *library() const { return m_library; }

    // Busy state, one flag per kind of work; the pane disables its
    // transcribe and summarise controls while busy() is true.
    bool transcribing() const { return m_transcribing; }
    bool summarizing() const { return m_summarizing; }
    bool draftingMail() const { return m_draftingMail; }
    // AI tags being made (not part of busy(): the pane stays usable meanwhile).
    bool tagging() const { return m_tagging; }
    bool busy() const { return m_transcribing || m_summarizing || m_draftingMail; }

    // The status line; "" = no text. Progress of the recognizers and the
    // on-device summariser arrives here as texts.
    QString status() const { return m_status; }
    void setStatus(const QString &text);

    // The files a pane shows when it appears, with the memo as last typed
    // (a text still waiting for the memo writer counts). Reads small files.
    RecordingFiles loadFiles(const QString &templateName);
    // The summary of a template, for a change of the template setting.
    QString summaryText(const QString &templateName) const;
    // transcript.txt as last read or stored by this job ("" = none).
    QString transcript() const { return m_transcript; }
    // The file holds more than transcript() (it is read only up to a cap).
    bool transcriptCut() const { return m_transcriptCut; }
    // A large transcript is still being read off the UI thread;
    // transcriptLoaded follows.
    bool loadingTranscript() const { return m_transcriptLoad != 0; }

    // --- Transcription and tags. Each returns false when it did not start.
    // The appear step: transcribes automatically only when transcript.txt is
    // absent (an empty one counts as transcribed) and nothing runs yet.
    bool transcribeIfMissing();
    // With `automatic`, a summary follows when the setting "autoSummarize"
    // is on, no summary of the current template exists and the text is not blank.
    bool transcribe(bool automatic = false);
    // Stores `method` ("apple" or "whisper") as the setting "sttMethod", then transcribes.
    bool retranscribe(const QString &method);
    // AI tags from the summary of the current template (or `summary` when given).
    // Without `force` only a recording without tags gets them.
    bool autoTag(bool force, const std::optional<QString> &summary = std::nullopt);

    // --- Summaries of the transcript, stored under the template selected
    // when the summary starts.
    bool summarize(Engine engine);
    // The engine of effectiveSummaryEngine(); false (and nothing runs) when none.
    bool summarizeAutomatically();
    // The context block of this recording's prompts (memo as last typed, slides).
    QString summaryContext() const;

    // --- Thank-you mail drafted in Gmail by Claude Code.
    bool draftThankYouInGmail(const QString &summary);

    // --- Edits of the record: only the one field changes on disk.
    void commitTitle(const QString &title);
    // The add-tag field's text (see tagFromInput); false when nothing was added.
    bool addTag(const QString &input);
    void removeTag(const QString &tag);
    QStringList tags() const { return m_recording.tags.value_or(QStringList()); }
    // "" takes the recording out of its folder.
    void setGroup(const QString &name);

    // --- Memo: saved off the UI thread; never over a memo.txt that could
    // not be read as UTF-8. A text equal to the memo as loaded or last saved
    // is not written (showing a memo never saves it).
    void saveMemo(const QString &text);
    QString memoText() const;
    bool memoReadOnly() const { return m_memo.readOnly; }
    bool memoIdle() const { return !m_memoWriter || m_memoWriter->idle(); }

    // --- Rules that asked for confirmation after the last summary.
    bool hasPendingConfirmation() const { return m_pending.has_value(); }
    std::optional<PendingConfirmation> pendingConfirmation() const { return m_pending; }
    // Hands the pending rules to the pane that shows the sheet, and forgets them.
    std::optional<PendingConfirmation> takePendingConfirmation();

signals:
    // One of the flags above changed.
    void busyChanged();
    void statusChanged(const QString &status);
    // transcript.txt was written with this text.
    void transcriptStored(const QString &text);
    // A large transcript.txt has been read (up to its cap) after loadFiles.
    void transcriptLoaded(const QString &text, bool cut);
    // A summary was stored for this template (show it only when the template is still selected).
    void summaryStored(const QString &templateName, const QString &text);
    // The tab a pane should switch to (0 summary, 1 transcript).
    void tabRequested(int tab);
    // The library's copy of the record changed (title, tags, folder).
    void recordingChanged();
    // Rules wait for confirmation (pendingConfirmation()).
    void confirmationPending();
    void memoIdleChanged(bool idle);

private:
    void syncFromLibrary();
    void setFlag(bool &flag, bool value);
    // `waited`: the local model's first answer was already waited for.
    void afterTranscription(bool automatic, const QString &text, bool waited = false);
    static std::optional<Engine> automaticEngine();
    void startSummary(Engine engine);
    void failSummary(Engine engine, const QString &message);
    void storeSummary(Engine engine, const QString &templateName, const QString &answer,
                      std::shared_ptr<QElapsedTimer> timer);
    void tagWith(bool force, const QString &summary, std::function<void()> then);
    void writeTags(const std::optional<QStringList> &tags);
    void runAutomation(const QString &summary, std::function<void()> done);
    void runImmediateRules(QList<AutomationRule> rules, const Recording &current, const QString &summary,
                           QStringList lines, std::function<void(const QStringList &)> done);
    // The record as it is in info.json now (the job's copy when unreadable).
    Recording storedRecord() const;
    MemoWriter *memoWriter();

    Recording m_recording;
    QPointer<Library> m_library;
    LocalModel *m_model = nullptr;
    bool m_transcribing = false;
    bool m_summarizing = false;
    bool m_draftingMail = false;
    bool m_tagging = false;
    QString m_status;
    QString m_transcript;
    MemoState m_memo;
    bool m_memoLoaded = false;
    bool m_transcriptCut = false;
    quint64 m_transcriptLoad = 0; // the read under way; 0 = none
    quint64 m_transcriptLoads = 0;
    MemoWriter *m_memoWriter = nullptr;
    std::optional<PendingConfirmation> m_pending;
};

} // namespace vintrel
