/*
 * Carries one recording's long work as a chain of futures: recognised text is written to
 * transcript.txt and may lead straight into a summary, and a stored summary leads on to tags and
 * then to the matching rules. Continuations take this object as their context, so they run on its
 * thread and are dropped once it is destroyed. m_transcribing and m_summarizing keep runs apart:
 * they are set at the start and must be cleared at every end of the chain, or later runs are
 * refused. Edits of tags, title and group go to the library, and its itemsChanged brings the new
 * record back into m_recording.
 */
#include "recordingjob.h"

#include "summarizing.h"

#include "Vintrel/delivery/automationrunner.h"
#include "Vintrel/delivery/mail.h"
#include "Vintrel/recording/library.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/settings.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/transcription/airunners.h"
#include "Vintrel/transcription/ondevicesummarizer.h"
#include "Vintrel/transcription/summarytemplates.h"
#include "Vintrel/transcription/transcribefile.h"
#include "Vintrel/transcription/transcript.h"
#include "Vintrel/transcription/whispertranscription.h"
#include "Vintrel/shared/workpools.h"

#include <QFileInfo>
#include <QSet>
#include <QtConcurrent>

namespace vintrel {

namespace {
QString currentTemplate()
{
    return Settings::stringValue(QStringLiteral("tpl"));
}

// "%.0f" seconds: whole seconds, rounded.
QString seconds(const QElapsedTimer &timer)
{
    return QString::asprintf("%.0f", double(timer.elapsed()) / 1000.0);
}

// Shortens the model's file name for the status line: a path ending in "ggml-small.bin" gives
// "small". Without a model path the result is empty.
QString whisperModelName()
{
    QString name = QFileInfo(whisperModelPath().value_or(QString())).fileName();
    name.remove(QStringLiteral("ggml-"));
    name.remove(QStringLiteral(".bin"));
    return name;
}

// Atomic writes of user content end in an fsync: never on the UI thread.
QFuture<Result<void>> writeLater(const QString &path, const QByteArray &bytes)
{
    // Path and bytes are captured by value, because the caller has usually returned by the time
    // the worker runs.
    return QtConcurrent::run(pools::files(), [path, bytes] { return writeFileAtomically(path, bytes); });
}
} // namespace

RecordingJob::RecordingJob(const Recording &recording, Library *library, LocalModel *model, QObject *parent)
    : QObject(parent), m_recording(recording), m_library(library), m_model(model)
{
    if (m_library) {
        connect(m_library, &Library::itemsChanged, this, &RecordingJob::syncFromLibrary);
        // The record passed in may be older than the library's copy, so it is compared once here;
        // the connection above covers later changes.
        syncFromLibrary();
        // The sidebar's search keeps these texts in memory.
        connect(this, &RecordingJob::transcriptStored, this, [this] {
            if (m_library)
                m_library->noteTextsChanged(m_recording.id);
        });
        // Only the change to idle counts. Keystrokes that arrive while a write runs are merged by
        // the writer, so the search is told once, after the last write, and not per key.
        connect(this, &RecordingJob::memoIdleChanged, this, [this](bool idle) {
            if (idle && m_library)
                m_library->noteTextsChanged(m_recording.id);
        });
    }
}

// The memo writer is a child of this object and is deleted by the QObject base. Its destructor
// waits for the running write and writes a text still waiting, so destroying a job can block for
// that long.
RecordingJob::~RecordingJob() = default;

// Looks the record up by id and signals only a real difference, so changes to other recordings
// stay silent. When the id is no longer in the library, the job keeps its last copy and running
// work can go on with it.
void RecordingJob::syncFromLibrary()
{
    if (!m_library)
        return;
    for (const Recording &r : m_library->items()) {
        if (r.id != m_recording.id)
            continue;
        if (r != m_recording) {
            m_recording = r;
            emit recordingChanged();
        }
        return;
    }
}

void RecordingJob::setStatus(const QString &text)
{
    if (m_status == text)
        return;
    m_status = text;
    emit statusChanged(m_status);
}

// Takes the flag by reference so that one function serves all the busy flags. Listeners are told
// only of a real change, and after the member holds the new value.
void RecordingJob::setFlag(bool &flag, bool value)
{
    if (flag == value)
        return;
    flag = value;
    emit busyChanged();
}

Recording RecordingJob::storedRecord() const
{
    // The library's record takes an edit at once; the disk a moment later.
    if (m_library)
        for (const Recording &r : m_library->items())
            if (r.id == m_recording.id)
                return r;
    // Reached without a library or when it no longer lists this id. The file comes next, and the
    // job's own copy is the last resort when the file cannot be read or decoded.
    const QString path = m_recording.filePath(QStringLiteral("info.json"));
    if (const std::optional<QByteArray> bytes = readFileBytes(path, kInfoFileLimit)) {
        if (std::optional<Recording> stored = Recording::decode(*bytes)) {
            // Whatever id was decoded, the result keeps the job's, which is the one lookups
            // compare.
            stored->id = m_recording.id;
            return *stored;
        }
    }
    return m_recording;
}

// ---------------------------------------------------------------- files

RecordingFiles RecordingJob::loadFiles(const QString &templateName)
{
    // A long transcript is shown from its head at once and read in full (up
    // to its cap) off the UI thread.
    RecordingFiles files = readRecordingFiles(m_recording, templateName, kInlineTranscriptLimit);
    m_transcript = files.transcript;
    m_transcriptCut = false;
    // Zero also disowns a read started by an earlier call: its continuation finds a different
    // number and leaves the members alone.
    m_transcriptLoad = 0;
    if (files.transcriptCut) {
        // The head is not reported as cut while the rest is on its way; loadingTranscript() tells
        // that state, and transcriptLoaded brings the final flag.
        files.transcriptCut = false;
        // Each read gets its own number, counted up before use so that 0 can mean none. If read 1
        // is still running when a second load starts read 2, the continuation of 1 sees 1 != 2 and
        // drops its text.
        const quint64 load = m_transcriptLoad = ++m_transcriptLoads;
        const Recording rec = m_recording;
        QtConcurrent::run(pools::files(), [rec] { return readTranscript(rec); })
            .then(this, [this, load](const std::optional<TextHead> &head) {
                if (load != m_transcriptLoad)
                    return; // a newer transcript was stored or loaded meanwhile
                m_transcriptLoad = 0;
                if (!head)
                    return;
                m_transcript = head->text;
                m_transcriptCut = head->cut;
                emit transcriptLoaded(m_transcript, m_transcriptCut);
            });
    }
    // A memo still on its way to disk is newer than the file.
    if (memoIdle())
        m_memo = files.memo;
    // From here on m_memo is the memo's source: memoText() stops reading the file and saveMemo()
    // compares against this text.
    m_memoLoaded = true;
    files.memo = m_memo;
    return files;
}

QString RecordingJob::summaryText(const QString &templateName) const
{
    return readSummary(m_recording, templateName);
}

QString RecordingJob::summaryContext() const
{
    // The namespace has to be named, since the member function hides the free one. The slides are
    // read from disk on each call, while the memo comes from memory once it is loaded.
    return vintrel::summaryContext(m_recording, memoText(), readSlides(m_recording));
}

// ---------------------------------------------------------------- transcription

bool RecordingJob::transcribeIfMissing()
{
    if (m_transcribing || transcriptFileExists(m_recording))
        return false;
    return transcribe(true);
}

bool RecordingJob::retranscribe(const QString &method)
{
    // Checked before the setting is stored, so a refused call leaves the chosen method as it was.
    if (m_transcribing || m_summarizing)
        return false;
    Settings::setValue(QStringLiteral("sttMethod"), method);
    return transcribe(false);
}

// Past the guard the answer is true even when the audio file's name is refused at once: the run
// counts as started and its error arrives in the status line. Every path must end in fail or
// afterTranscription, which clear m_transcribing.
bool RecordingJob::transcribe(bool automatic)
{
    if (m_transcribing || m_summarizing)
        return false;
    setFlag(m_transcribing, true);
    setStatus(QStringLiteral("文字にしています"));
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    // The method is fixed now: the setting may change while this runs.
    const QString method = effectiveTranscriptionMethod();
    // The run keeps the record it started with, since syncFromLibrary may replace m_recording
    // before the text is ready.
    const Recording rec = m_recording;

    // The recognizer may hold the callback longer than this job lives, hence the guarded pointer.
    // The flag check drops a late progress text that would otherwise cover the final status.
    QPointer<RecordingJob> self(this);
    ProgressCallback progress = [self](const QString &text) {
        if (self && self->m_transcribing)
            self->setStatus(text);
    };
    // The message is set before the flag is cleared, so whoever reacts to busyChanged already
    // finds the reason.
    auto fail = [this](const QString &message) {
        setStatus(QStringLiteral("文字にできませんでした：") + message);
        setFlag(m_transcribing, false);
    };
    auto store = [this, rec, automatic, method, timer, fail](const QString &text) {
        const QString path = rec.filePath(QStringLiteral("transcript.txt"));
        if (path.isEmpty()) {
            fail(QStringLiteral("録音のフォルダの名前が正しくありません"));
            return;
        }
        // The members change only after the write succeeded; a failed write leaves the earlier
        // transcript in place. A whisper run of 12.4 seconds, file write included, ends with
        // "文字にしました（whisper・12秒）".
        writeLater(path, text.toUtf8()).then(this, [this, text, automatic, method, timer, fail](Result<void> written) {
            if (!written) {
                fail(written.error().message);
                return;
            }
            m_transcript = text;
            m_transcriptCut = false;
            m_transcriptLoad = 0;
            emit transcriptStored(text);
            const QString label = method == u"whisper" ? QStringLiteral("whisper") : QStringLiteral("標準");
            setStatus(QStringLiteral("文字にしました（%1・%2秒）").arg(label, seconds(*timer)));
            afterTranscription(automatic, text);
        });
    };

    // Separate tracks come back as finished text, whereas a single file comes back as segments
    // that formatParagraphs still has to join. Both ways meet in store.
    if (hasTranscribableTracks(rec)) {
        transcribeTracks(rec, progress, method).then(this, [store, fail](Result<QString> text) {
            if (!text)
                fail(text.error().message);
            else
                store(text.value());
        });
        return true;
    }
    const QString file = rec.filePath(rec.audioName);
    if (file.isEmpty()) {
        fail(QStringLiteral("音声ファイルの名前が正しくありません"));
        return true;
    }
    if (method == u"whisper")
        setStatus(QStringLiteral("whisper（") + whisperModelName()
                  + QStringLiteral("）で文字にしています。録音の長さの数分の1ほどかかります"));
    transcribeFile(file, progress, method).then(this, [store, fail](Result<QList<TranscriptSegment>> segments) {
        if (!segments)
            fail(segments.error().message);
        else
            store(formatParagraphs(segments.value()));
    });
    return true;
}

// Ends a transcription in one of three ways: it hands over to a summary, waits for the local
// model's availability, or finishes. An unreadable summary file counts as no summary here.
void RecordingJob::afterTranscription(bool automatic, const QString &text, bool waited)
{
    const bool noSummary = readSummary(m_recording, currentTemplate()).isEmpty();
    // A blank result has nothing to summarise, and rules must not post it.
    const bool wanted = automatic && noSummary && Settings::boolValue(QStringLiteral("autoSummarize"))
                        && !trimBlanksAndNewlines(text).isEmpty();
    std::optional<Engine> engine;
    if (wanted)
        engine = automaticEngine();
    // There is at most one wait: the second call has `waited` set, so an engine still missing
    // falls through to the normal end. m_transcribing stays true meanwhile and keeps other runs
    // out.
    if (wanted && !engine && !waited) {
        // The local model may be the engine but not be checked yet (the first
        // recording after start-up): decide once its answer is in.
        QPointer<RecordingJob> self(this);
        whenOnDeviceAIAvailabilityKnown(this, [self, text] {
            if (self)
                self->afterTranscription(true, text, true);
        });
        return;
    }
    if (engine) {
        // Handed straight over, so the pane never looks idle in between.
        m_transcribing = false;
        startSummary(*engine);
        return;
    }
    setFlag(m_transcribing, false);
    if (noSummary)
        emit tabRequested(1);
}

// ---------------------------------------------------------------- summaries

std::optional<RecordingJob::Engine> RecordingJob::automaticEngine()
{
    const QString engine = effectiveSummaryEngine();
    if (engine == u"claude")
        return Engine::Claude;
    if (engine == u"codex")
        return Engine::Codex;
    if (engine == u"mac")
        return Engine::OnDevice;
    return std::nullopt;
}

bool RecordingJob::summarizeAutomatically()
{
    const std::optional<Engine> engine = automaticEngine();
    return engine && summarize(*engine);
}

// Guards summaries asked for from outside. afterTranscription goes to startSummary directly,
// because it has just ended its own run.
bool RecordingJob::summarize(Engine engine)
{
    if (m_summarizing || m_transcribing)
        return false;
    startSummary(engine);
    return true;
}

void RecordingJob::startSummary(Engine engine)
{
    // This call also replaces m_transcript. For a file above 262144 bytes (256 << 10) it leaves a
    // background read under way, which the next block then overtakes.
    if (!m_memoLoaded)
        loadFiles(currentTemplate());
    if (m_transcriptLoad != 0) {
        // Asked for before the full read came back: the prompt gets the
        // whole text (up to its cap), never the head shown meanwhile.
        m_transcriptLoad = 0;
        if (const std::optional<TextHead> head = readTranscript(m_recording)) {
            m_transcript = head->text;
            m_transcriptCut = head->cut;
            emit transcriptLoaded(m_transcript, m_transcriptCut);
        }
    }
    const QString transcript = m_transcript;
    // Stored under the template chosen now, whatever is selected when the answer comes.
    const QString templateName = currentTemplate();
    setFlag(m_summarizing, true);
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    const QString context = summaryContext();

    QFuture<Result<QString>> answer;
    switch (engine) {
    case Engine::Claude: {
        setStatus(QStringLiteral("Claudeでまとめています（30秒ほど）"));
        const QString prompt = summaryPrompt(templateName, transcript, context);
        const QStringList emails = participantEmails(m_recording);
        if (Settings::boolValue(QStringLiteral("useMail")) && !emails.isEmpty()) {
            setStatus(QStringLiteral("参加者とのメールも読んで、Claudeでまとめています"));
            answer = summarizeWithGmailContext(prompt, emails);
        } else {
            answer = runClaude(prompt, {}, QStringLiteral("sonnet"));
        }
        break;
    }
    case Engine::Codex:
        setStatus(QStringLiteral("Codexでまとめています（1分ほど）"));
        answer = runCodex(summaryPrompt(templateName, transcript, context), false);
        break;
    // Unlike the other two engines, this one is given transcript, template name and context
    // separately instead of a finished prompt.
    case Engine::OnDevice: {
        QPointer<RecordingJob> self(this);
        answer = summarizeOnDevice(transcript, templateName, context,
                                   [self](const QString &text) {
                                       if (self && self->m_summarizing)
                                           self->setStatus(text);
                                   },
                                   m_model);
        break;
    }
    }
    answer.then(this, [this, engine, templateName, timer](Result<QString> result) {
        if (!result) {
            failSummary(engine, result.error().message);
            return;
        }
        storeSummary(engine, templateName, result.value(), timer);
    });
}

// The end of every failed summary: tags and rules are not run. Messages of the on-device engine
// get a lead-in, those of the others are shown as they come.
void RecordingJob::failSummary(Engine engine, const QString &message)
{
    setStatus(engine == Engine::OnDevice ? QStringLiteral("まとめられませんでした：") + message : message);
    setFlag(m_summarizing, false);
}

void RecordingJob::storeSummary(Engine engine, const QString &templateName, const QString &answer,
                                std::shared_ptr<QElapsedTimer> timer)
{
    const QString path = summaryFilePath(m_recording, templateName);
    if (path.isEmpty()) {
        failSummary(engine, QStringLiteral("まとめ方の名前「%1」はファイル名に使えません").arg(templateName));
        return;
    }
    writeLater(path, answer.toUtf8()).then(this, [this, engine, templateName, answer, timer](Result<void> written) {
        if (!written) {
            failSummary(engine, written.error().message);
            return;
        }
        // The text goes out before the tab request, so a pane has the new summary when it
        // switches.
        emit summaryStored(templateName, answer);
        emit tabRequested(0);
        const QString format = engine == Engine::Claude  ? QStringLiteral("Claudeでまとめました（%1秒）")
                               : engine == Engine::Codex ? QStringLiteral("Codexでまとめました（%1秒）")
                                                         : QStringLiteral("まとめました（%1秒）");
        setStatus(format.arg(seconds(*timer)));
        // Tags and rules get the summary just stored, not whatever a pane shows.
        tagWith(false, answer, [this, answer] {
            // m_summarizing is cleared only after tags and rules, so busy() covers the whole
            // chain. Tags come first because the rules are matched against the library's record,
            // which then includes them.
            runAutomation(answer, [this] { setFlag(m_summarizing, false); });
        });
    });
}

// ---------------------------------------------------------------- tags

bool RecordingJob::autoTag(bool force, const std::optional<QString> &summary)
{
    if (m_tagging)
        return false;
    tagWith(force, summary.value_or(readSummary(m_recording, currentTemplate())), [] {});
    return true;
}

void RecordingJob::tagWith(bool force, const QString &summary, std::function<void()> then)
{
    const QStringList before = storedRecord().tags.value_or(QStringList());
    // Every exit has to call `then`, since the summary chain continues from it. A tagging run
    // already under way is not waited for.
    if ((!force && !before.isEmpty()) || summary.isEmpty() || m_tagging) {
        then();
        return;
    }
    QSet<QString> existing;
    if (m_library) {
        for (const Recording &r : m_library->items())
            for (const QString &tag : r.tags.value_or(QStringList()))
                existing.insert(tag);
    }
    setFlag(m_tagging, true);
    suggestTags(summary, existing.values(), m_model).then(this, [this, force, before, then](const QStringList &suggested) {
        if (suggested.isEmpty()) {
            setFlag(m_tagging, false);
            // An automatic run stays silent, as this text would replace the summary's result in
            // the status line.
            if (force)
                setStatus(QStringLiteral("タグを付けられませんでした（このPCのAIが使えない）"));
            then();
            return;
        }
        // The model took a while: look at the tags again so one typed meanwhile is kept.
        const QStringList now = storedRecord().tags.value_or(QStringList());
        if (!force) {
            if (now.isEmpty())
                writeTags(suggested);
        } else {
            // New tags replace those known at the start but keep the ones added since. With before
            // [a, b], now [a, c] and suggestion [x], a is skipped as old and c is added, giving
            // [x, c].
            QStringList tags = suggested;
            for (const QString &tag : now) {
                if (!before.contains(tag) && !tags.contains(tag))
                    tags << tag;
            }
            writeTags(tags);
        }
        setFlag(m_tagging, false);
        then();
    });
}

void RecordingJob::writeTags(const std::optional<QStringList> &tags)
{
    if (m_library)
        m_library->setTags(m_recording, tags);
}

bool RecordingJob::addTag(const QString &input)
{
    // "＃会議#" becomes "会議", while a lone "#" leaves nothing and is refused.
    const QString tag = tagFromInput(input);
    if (tag.isEmpty())
        return false;
    QStringList tags = storedRecord().tags.value_or(QStringList());
    if (tags.contains(tag))
        return false;
    tags << tag;
    writeTags(tags);
    return true;
}

void RecordingJob::removeTag(const QString &tag)
{
    QStringList tags = storedRecord().tags.value_or(QStringList());
    tags.removeAll(tag);
    // Removing the last tag stores an absent list instead of an empty one; the readers here treat
    // both as no tags.
    writeTags(tags.isEmpty() ? std::nullopt : std::optional<QStringList>(tags));
}

void RecordingJob::commitTitle(const QString &title)
{
    if (m_library)
        m_library->setTitle(m_recording, title);
}

void RecordingJob::setGroup(const QString &name)
{
    if (m_library)
        m_library->setGroup(m_recording, name);
}

// ---------------------------------------------------------------- automation

void RecordingJob::runAutomation(const QString &summary, std::function<void()> done)
{
    if (trimBlanksAndNewlines(summary).isEmpty()) {
        done();
        return;
    }
    Recording current = m_recording;
    if (m_library) {
        for (const Recording &r : m_library->items()) {
            if (r.id == m_recording.id) {
                current = r;
                break;
            }
        }
    }
    const QList<AutomationRule> rules = matchingAutomationRules(current);
    if (rules.isEmpty()) {
        done();
        return;
    }
    QList<AutomationRule> immediate;
    QList<AutomationRule> asking;
    for (const AutomationRule &rule : rules)
        (rule.confirm ? asking : immediate) << rule;
    std::optional<PendingConfirmation> pending;
    if (!asking.isEmpty())
        pending = PendingConfirmation{asking, current, summary};
    // Rules that need no answer run first. The others are published afterwards with the record and
    // summary they were matched on, and before done() ends the busy state.
    runImmediateRules(immediate, current, summary, {}, [this, pending, done](const QStringList &lines) {
        if (!lines.isEmpty())
            setStatus(lines.join(QStringLiteral("／")));
        m_pending = pending;
        if (m_pending)
            emit confirmationPending();
        done();
    });
}

// Runs the rules strictly one after another without blocking: each continuation calls this again
// with one rule fewer and the lines gathered so far. The empty list ends it, so calling it with no
// rules reaches `done` at once.
void RecordingJob::runImmediateRules(QList<AutomationRule> rules, const Recording &current, const QString &summary,
                                     QStringList lines, std::function<void(const QStringList &)> done)
{
    if (rules.isEmpty()) {
        done(lines);
        return;
    }
    const AutomationRule rule = rules.takeFirst();
    runAutomationRule(rule, current, summary)
        .then(this, [this, rules, current, summary, lines, done](const QStringList &more) mutable {
            runImmediateRules(rules, current, summary, lines + more, done);
        });
}

// Copied before the reset, so only the first caller gets the rules and a second one gets nothing.
std::optional<PendingConfirmation> RecordingJob::takePendingConfirmation()
{
    std::optional<PendingConfirmation> taken = m_pending;
    m_pending.reset();
    return taken;
}

// ---------------------------------------------------------------- mail

bool RecordingJob::draftThankYouInGmail(const QString &summary)
{
    // Guarded by its own flag alone, so a draft can be made while a transcription or summary runs;
    // they share the one status line.
    if (m_draftingMail)
        return false;
    setFlag(m_draftingMail, true);
    setStatus(QStringLiteral("Gmailに下書きを作っています（送りません）"));
    createGmailDraft(m_recording, summary, participantEmails(m_recording)).then(this, [this](Result<QString> result) {
        setStatus(result ? QStringLiteral("Gmailの下書きに保存しました：") + result.value() : result.error().message);
        setFlag(m_draftingMail, false);
    });
    return true;
}

// ---------------------------------------------------------------- memo

MemoWriter *RecordingJob::memoWriter()
{
    // Created at the first save. Until then the null pointer counts as idle in memoIdle().
    if (!m_memoWriter) {
        m_memoWriter = new MemoWriter(m_recording, this);
        connect(m_memoWriter, &MemoWriter::idleChanged, this, &RecordingJob::memoIdleChanged);
        connect(m_memoWriter, &MemoWriter::failed, this, [this](const QString &reason) {
            if (m_library)
                m_library->setMessage(QStringLiteral("メモを保存できませんでした：") + reason);
        });
    }
    return m_memoWriter;
}

QString RecordingJob::memoText() const
{
    if (!m_memoLoaded && memoIdle())
        return readMemo(m_recording).text;
    return m_memo.text;
}

void RecordingJob::saveMemo(const QString &text)
{
    // The file must be looked at before the first save. A fresh m_memo is empty and writable, so
    // without this step an unreadable memo.txt would be overwritten.
    if (!m_memoLoaded) {
        m_memo = readMemo(m_recording);
        m_memoLoaded = true;
    }
    if (m_memo.readOnly || text == m_memo.text)
        return;
    // Set before the writer is called, because save() can signal idleChanged at once and a
    // listener asking memoText() should get the new text.
    m_memo.text = text;
    memoWriter()->save(text);
}

} // namespace vintrel
