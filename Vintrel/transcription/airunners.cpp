#include "airunners.h"

#include "airunners_testing.h"
#include "mcpserverpath.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/folderclaim.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace vintrel {

namespace {

const QString kDisallowed = QStringLiteral("Bash,Edit,Write,Read,WebFetch,WebSearch,NotebookEdit");
const QString kClaudeFailed = QStringLiteral("Claudeでまとめられませんでした：");
const QString kCodexFailed = QStringLiteral("Codexでできませんでした：");

// A tool that hangs (a login prompt, a stuck connector) must not keep its run
// waiting for ever; a real summary of a long meeting stays well inside this.
std::atomic<qint64> g_timeLimitMs{30 * 60 * 1000};
// Answers are summaries and short lists; anything near this is a runaway tool.
std::atomic<qint64> g_answerLimit{16 * 1024 * 1024};
// Only the head or the tail of an error stream is ever shown.
constexpr qint64 kErrorReadLimit = 64 * 1024;

// Each run holds a thread for the whole life of its child; a pool of its own
// keeps slow tools from starving transcription and the rest of the program.
QThreadPool *toolPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    return pool;
}

QMutex g_startMutex;

// Runs never queue behind each other: hung tools must not hold up later ones.
template <class F>
QFuture<Result<QString>> startOnToolPool(F &&body)
{
    QMutexLocker lock(&g_startMutex);
    QThreadPool *pool = toolPool();
    pool->setMaxThreadCount(std::max(16, pool->activeThreadCount() + 1));
    return QtConcurrent::run(pool, std::forward<F>(body));
}

// The runs now going on: their children and files, so that quitting can end
// the children and leave nothing behind.
struct ActiveRun {
    qint64 pid = 0;
    QStringList files;
    bool stopped = false;
};

class RunRegistry {
public:
    quint64 add(const QStringList &files)
    {
        QMutexLocker lock(&m_mutex);
        const quint64 id = ++m_next;
        m_runs.insert(id, ActiveRun{0, files, false});
        return id;
    }
    // Records the child; false when the run was stopped before it started.
    bool started(quint64 id, qint64 pid)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_runs.find(id);
        if (it == m_runs.end())
            return false;
        it->pid = pid;
        return !it->stopped;
    }
    bool stopped(quint64 id)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_runs.constFind(id);
        return it == m_runs.cend() || it->stopped;
    }
    void remove(quint64 id)
    {
        QMutexLocker lock(&m_mutex);
        m_runs.remove(id);
    }
    void stopAll()
    {
        QList<quint64> ids;
        {
            QMutexLocker lock(&m_mutex);
            for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
                it->stopped = true;
                if (it->pid > 0)
                    ::kill(pid_t(-it->pid), SIGKILL);
                ids << it.key();
            }
        }
        // The runs clean up after themselves once their child is gone.
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            {
                QMutexLocker lock(&m_mutex);
                if (std::none_of(ids.cbegin(), ids.cend(), [this](quint64 id) { return m_runs.contains(id); }))
                    return;
            }
            QThread::msleep(10);
        }
        QMutexLocker lock(&m_mutex);
        for (quint64 id : ids) {
            for (const QString &path : m_runs.value(id).files)
                QFile::remove(path);
        }
    }

private:
    QMutex m_mutex;
    QHash<quint64, ActiveRun> m_runs;
    quint64 m_next = 0;
};

RunRegistry &registry()
{
    static RunRegistry *r = new RunRegistry; // still there for runs ending during exit
    return *r;
}

void hookQuit()
{
    static std::once_flag once;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    std::call_once(once, [app] { QObject::connect(app, &QCoreApplication::aboutToQuit, app, &stopAiToolRuns); });
}

std::optional<QString> firstExecutable(const QStringList &folders, const QString &name)
{
    for (const QString &folder : folders) {
        const QString path = folder + u'/' + name;
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

// The usual install places first, then the user's own PATH (relative entries
// would depend on the working folder and are passed over).
QStringList searchFolders(QStringList fixed)
{
    const QStringList path = qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts);
    for (const QString &entry : path) {
        if (QDir::isAbsolutePath(entry) && !fixed.contains(entry))
            fixed << entry;
    }
    return fixed;
}

Error fileError(const QString &what, int err)
{
    return Error{QStringLiteral("File"), 1, what + QString::fromLocal8Bit(std::strerror(err))};
}

// The run's files live in the user's private folder and are made fresh, so
// nobody else can plant or read them.
Result<void> createPrivateFile(const QString &path, const QByteArray &data)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fileError(QStringLiteral("一時ファイルを作れませんでした："), errno);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(name.constData());
            return fileError(QStringLiteral("一時ファイルに書けませんでした："), err);
        }
        done += n;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.constData());
        return fileError(QStringLiteral("一時ファイルに書けませんでした："), err);
    }
    return {};
}

// Registers the run and removes its files and its working folder on every
// way out.
struct RunFiles {
    quint64 id = 0;
    QStringList paths;
    QString workFolder;
    RunFiles(const QStringList &all, const QString &work) : id(registry().add(all)), paths(all), workFolder(work) {}
    ~RunFiles()
    {
        for (const QString &path : paths)
            QFile::remove(path);
        if (!workFolder.isEmpty())
            QDir(workFolder).removeRecursively();
        registry().remove(id);
    }
    RunFiles(const RunFiles &) = delete;
    RunFiles &operator=(const RunFiles &) = delete;
};

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isContinuation(char c)
{
    return (uchar(c) & 0xC0) == 0x80;
}

// The first `max` bytes of a file, without a character cut in two at the end.
QByteArray readHead(const QString &path, qint64 max)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.read(max);
    if (file.size() > bytes.size()) {
        // Back to the lead byte of the last character; drop it when incomplete.
        qsizetype lead = bytes.size() - 1;
        while (lead > 0 && bytes.size() - lead < 4 && isContinuation(bytes.at(lead)))
            --lead;
        if (lead >= 0 && !isContinuation(bytes.at(lead))) {
            const uchar c = uchar(bytes.at(lead));
            const qsizetype length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (bytes.size() - lead < length)
                bytes.truncate(lead);
        }
    }
    return bytes;
}

// The last `max` bytes of a file, starting at a character's first byte.
QByteArray readTail(const QString &path, qint64 max)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    if (size <= max)
        return file.readAll();
    if (!file.seek(size - max))
        return {};
    QByteArray bytes = file.read(max);
    qsizetype skip = 0;
    while (skip < bytes.size() && skip < 3 && isContinuation(bytes.at(skip)))
        ++skip;
    return bytes.mid(skip);
}

QString graphemeSuffix(const QString &text, qsizetype n)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype count = 0;
    qsizetype at = text.size();
    while (count < n) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            break;
        at = previous;
        ++count;
    }
    return text.mid(at);
}

QString megabytes(qint64 bytes)
{
    return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MB");
}

QString minutes(qint64 ms)
{
    if (ms < 60 * 1000)
        return QString::number(std::max<qint64>(1, ms / 1000)) + QStringLiteral("秒");
    return QString::number(ms / (60 * 1000)) + QStringLiteral("分");
}

QString timedOutText(qint64 limitMs)
{
    return minutes(limitMs) + QStringLiteral("たっても終わらないため止めました");
}

QString tooLargeText(qint64 limit)
{
    return QStringLiteral("答えが大きすぎます（") + megabytes(limit) + QStringLiteral(" を超えました）");
}

const QString kStoppedText = QStringLiteral("アプリを終了するため止めました");

// The tools say in English that they are not logged in; the user is told how
// to log in, which only a terminal can do.
bool saysNotLoggedIn(const QString &text, const QString &loginCommand)
{
    return text.contains(QLatin1String("not logged in"), Qt::CaseInsensitive)
        || text.contains(loginCommand, Qt::CaseInsensitive);
}

QString withLoginHint(const QString &message, const QString &hint)
{
    QString out = message;
    while (!out.isEmpty() && out.back().isSpace())
        out.chop(1);
    return out + hint;
}

const QString kClaudeLoginHint = QStringLiteral("（ログインが必要です。ターミナルで claude を実行してログインしてください）");
const QString kCodexLoginHint = QStringLiteral("（ログインが必要です。ターミナルで codex login を実行してください）");

// Where this program keeps its library (it follows XDG_DATA_HOME).
QString dataHome()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QProcessEnvironment toolEnvironment(const QString &path)
{
    QProcessEnvironment env; // nothing of our own environment unless named here
    env.insert(QStringLiteral("HOME"), QDir::homePath());
    env.insert(QStringLiteral("LANG"), QStringLiteral("ja_JP.UTF-8"));
    env.insert(QStringLiteral("PATH"), path);
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    // TZ: the recordings server dates what it lists as the window does.
    for (const QString &key : {QStringLiteral("USER"), QStringLiteral("LOGNAME"), QStringLiteral("TMPDIR"), QStringLiteral("TZ")}) {
        if (own.contains(key))
            env.insert(key, own.value(key));
    }
    // The recordings server the tools start must read the library this program
    // writes, which follows XDG_DATA_HOME (sandboxed packages always set it).
    if (own.contains(QStringLiteral("XDG_DATA_HOME")))
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    return env;
}

// The tool's own folder first: an npm-installed tool runs `node` from beside it.
QString toolPath(const QString &tool, const QStringList &base)
{
    const QString folder = QFileInfo(tool).absolutePath();
    QStringList parts = base;
    if (!parts.contains(folder))
        parts.prepend(folder);
    return parts.join(u':');
}

Error launchError(const QProcess &process)
{
    return Error{QStringLiteral("Process"), 1,
                 QStringLiteral("コマンドを起動できませんでした：") + process.errorString()};
}

// Where this process keeps its runs' files: a folder of its own inside the
// private folder, claimed for the life of the process, so that the next start
// can tell the files of runs whose program died from those of a running one.
QString toolRunsFolder()
{
    static std::mutex mutex;
    static std::unique_ptr<FolderClaim> claim;
    std::lock_guard lock(mutex);
    if (claim && QFileInfo(claim->folder()).isDir())
        return claim->folder();
    claim.reset();
    const QString base = privateRunFolder();
    if (base.isEmpty())
        return QString();
    // Claimed under a name the clean-up of left runs passes over, then
    // given its name: no other start can take it for left behind meanwhile.
    const QString name = QStringLiteral("tools-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString making = base + QStringLiteral("/.") + name;
    const QString folder = base + u'/' + name;
    if (::mkdir(QFile::encodeName(making).constData(), 0700) != 0)
        return QString();
    claim = FolderClaim::take(making);
    if (!claim || !claim->renameTo(folder)) {
        claim.reset();
        QDir(making).removeRecursively();
        return QString();
    }
    return folder;
}

// An empty folder of the run's own to work in: a tool that looks around its
// working folder finds nothing of other runs there.
QString makeWorkFolder(const QString &runs)
{
    const QString folder = runs + QStringLiteral("/work-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return QString();
    return folder;
}

// The helper every tool runs under (see toolreaper.cpp), beside the app.
QString reaperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/vintrel-toolreaper");
}

// Where the helper tells that the tool itself could not be started: a pipe
// whose writing end only the helper keeps.
class LaunchStatus {
public:
    LaunchStatus()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_read = fds[0];
            m_write = fds[1];
        }
    }
    ~LaunchStatus()
    {
        closeWriteEnd();
        if (m_read >= 0)
            ::close(m_read);
    }
    LaunchStatus(const LaunchStatus &) = delete;
    LaunchStatus &operator=(const LaunchStatus &) = delete;

    bool isValid() const { return m_read >= 0; }
    int writeEnd() const { return m_write; }
    // Once the helper has its own copy.
    void closeWriteEnd()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }
    // After the helper ended: the tool's errno when it could not be started.
    std::optional<int> launchErrno() const
    {
        int err = 0;
        ssize_t got;
        do
            got = ::read(m_read, &err, sizeof err);
        while (got < 0 && errno == EINTR);
        if (got != ssize_t(sizeof err))
            return std::nullopt;
        return err;
    }

private:
    int m_read = -1;
    int m_write = -1;
};

Error toolLaunchError(int err)
{
    return Error{QStringLiteral("Process"), 1,
                 QStringLiteral("コマンドを起動できませんでした：") + QString::fromLocal8Bit(std::strerror(err))};
}

// The helper cannot be found or the status pipe cannot be made: the run
// cannot be started safely.
std::optional<Error> reaperMissing(const LaunchStatus &status)
{
    const QFileInfo reaper(reaperPath());
    if (!reaper.isFile() || !reaper.isExecutable()) {
        return Error{QStringLiteral("Process"), 1,
                     QStringLiteral("AIツールを動かす補助プログラム（vintrel-toolreaper）が見つかりません：")
                         + reaper.filePath()};
    }
    if (!status.isValid())
        return fileError(QStringLiteral("コマンドを起動できませんでした："), errno);
    return std::nullopt;
}

// The child is the helper, which runs the tool at `tool` with `args`.
// In the child, between fork and exec: only async-signal-safe calls.
// - It leads a process group of its own, which the tool and whatever the
//   tool starts (MCP servers, shells) stay in, so that ending the group ends
//   them all.
// - When we die, however we end (SIGKILL and crashes included), it gets
//   SIGHUP and ends the group; if we already died before it asked for that,
//   it does not start at all.
// - It takes nothing of ours along but its three streams and the status pipe.
void prepareChild(QProcess &process, const QString &tool, const QStringList &args, const LaunchStatus &status)
{
    process.setProgram(reaperPath());
    process.setArguments(QStringList{QString::number(status.writeEnd()), tool} + args);
    const pid_t parent = ::getpid();
    const int statusFd = status.writeEnd();
    process.setChildProcessModifier([parent, statusFd] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGHUP);
        if (::getppid() != parent)
            ::_exit(127);
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) {
            ::fcntl(statusFd, F_SETFD, 0);
            return;
        }
#endif
        // Older kernels: mark each one close-on-exec (Qt's own start pipe
        // must stay open until the exec).
        rlimit limit{};
        int last = 4096;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            last = int(std::min<rlim_t>(limit.rlim_cur, 65536));
        for (int fd = 3; fd < last; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (fd != statusFd && flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        ::fcntl(statusFd, F_SETFD, 0);
    });
}

void endChild(QProcess &process)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(pid_t(-pid), SIGTERM);
    if (!process.waitForFinished(3000) && pid > 0) {
        ::kill(pid_t(-pid), SIGKILL);
        process.waitForFinished(-1);
    }
}

enum class Ending { Finished, TimedOut, TooLarge, Stopped };

// Waits for the child, reading its standard output when `out` is given, and
// ends it when it runs too long, says too much or the program quits.
Ending superviseChild(QProcess &process, quint64 run, QByteArray *out, const QString &growingFile)
{
    const qint64 answerLimit = g_answerLimit.load();
    QElapsedTimer running;
    running.start();
    Ending ending = Ending::Finished;
    while (process.state() != QProcess::NotRunning) {
        if (out) {
            QElapsedTimer waited;
            waited.start();
            // Returns at once when the tool has closed its output but runs on.
            if (!process.waitForReadyRead(200) && waited.elapsed() < 50)
                process.waitForFinished(200);
            out->append(process.readAllStandardOutput());
            if (out->size() > answerLimit)
                ending = Ending::TooLarge;
        } else {
            process.waitForFinished(200);
            if (!growingFile.isEmpty() && QFileInfo(growingFile).size() > answerLimit)
                ending = Ending::TooLarge;
        }
        if (ending == Ending::Finished && registry().stopped(run))
            ending = Ending::Stopped;
        if (ending == Ending::Finished && running.elapsed() > g_timeLimitMs.load())
            ending = Ending::TimedOut;
        if (ending != Ending::Finished) {
            endChild(process);
            return ending;
        }
    }
    if (registry().stopped(run))
        return Ending::Stopped; // ended from outside while we waited
    if (out)
        out->append(process.readAllStandardOutput());
    if (out && out->size() > answerLimit)
        return Ending::TooLarge;
    return Ending::Finished;
}

std::optional<Error> endingError(Ending ending, const QString &prefix)
{
    switch (ending) {
    case Ending::Finished:
        return std::nullopt;
    case Ending::TimedOut:
        return outboundError(prefix + timedOutText(g_timeLimitMs.load()));
    case Ending::TooLarge:
        return outboundError(prefix + tooLargeText(g_answerLimit.load()));
    case Ending::Stopped:
        return outboundError(prefix + kStoppedText);
    }
    return std::nullopt;
}

Result<QString> runClaudeProcess(const QString &path, const QString &model, const QStringList &allowedTools,
                                 const std::optional<QString> &mcpConfig, const QString &prompt)
{
    QStringList args{QStringLiteral("-p"), QStringLiteral("--model"), model, QStringLiteral("--output-format"),
                     QStringLiteral("text"), QStringLiteral("--no-session-persistence"),
                     QStringLiteral("--setting-sources"), QStringLiteral("project"),
                     QStringLiteral("--disable-slash-commands")};
    if (!allowedTools.isEmpty()) {
        if (mcpConfig)
            args << QStringLiteral("--strict-mcp-config") << QStringLiteral("--mcp-config") << *mcpConfig;
        args << QStringLiteral("--permission-mode") << QStringLiteral("dontAsk") << QStringLiteral("--allowedTools")
             << allowedTools.join(u',') << QStringLiteral("--disallowedTools") << kDisallowed;
    } else {
        args << QStringLiteral("--strict-mcp-config") << QStringLiteral("--mcp-config")
             << QStringLiteral("{\"mcpServers\":{}}") << QStringLiteral("--disallowedTools") << kDisallowed;
    }

    const QString folder = toolRunsFolder();
    const QString work = folder.isEmpty() ? QString() : makeWorkFolder(folder);
    if (work.isEmpty())
        return Error{QStringLiteral("File"), 1, QStringLiteral("作業用のフォルダを作れませんでした")};
    const QString base = folder + QStringLiteral("/claude-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString inPath = base + QStringLiteral(".in");
    const QString errPath = base + QStringLiteral(".err");

    RunFiles files({inPath, errPath}, work);
    if (auto written = createPrivateFile(inPath, prompt.toUtf8()); !written)
        return written.error();
    if (auto made = createPrivateFile(errPath, {}); !made)
        return made.error();

    LaunchStatus status;
    if (const auto missing = reaperMissing(status))
        return *missing;
    const QString home = QDir::homePath();
    QProcess process;
    prepareChild(process, path, args, status);
    process.setProcessEnvironment(toolEnvironment(toolPath(
        path, {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin"),
               home + QStringLiteral("/.local/bin")})));
    process.setWorkingDirectory(work);
    process.setStandardInputFile(inPath);
    process.setStandardErrorFile(errPath);
    if (registry().stopped(files.id))
        return outboundError(kClaudeFailed + kStoppedText);
    process.start(QIODevice::ReadOnly);
    // The child holds the prompt open: off the disk before any other run
    // can come across it.
    QFile::remove(inPath);
    if (!process.waitForStarted(-1))
        return launchError(process);
    status.closeWriteEnd();
    if (!registry().started(files.id, process.processId())) {
        endChild(process);
        return outboundError(kClaudeFailed + kStoppedText);
    }
    QByteArray out;
    if (const auto failed = endingError(superviseChild(process, files.id, &out, QString()), kClaudeFailed))
        return *failed;
    if (const auto err = status.launchErrno())
        return toolLaunchError(*err);
    const bool exitedZero = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;

    const QString answer = trimBlanksAndNewlines(strictUtf8(out).value_or(QString()));
    if (exitedZero && !answer.isEmpty())
        return answer;
    const QString message = strictUtf8(readHead(errPath, kErrorReadLimit)).value_or(answer);
    const QString failed = kClaudeFailed + graphemePrefix(message, 200);
    // The tool tells some failures (not logged in) only on its standard output.
    if (saysNotLoggedIn(message + u'\n' + answer, QStringLiteral("/login")))
        return outboundError(withLoginHint(failed, kClaudeLoginHint));
    return outboundError(failed);
}

Result<QString> runCodexProcess(const QString &path, const QString &prompt, bool withRecorder)
{
    const QString folder = toolRunsFolder();
    const QString work = folder.isEmpty() ? QString() : makeWorkFolder(folder);
    if (work.isEmpty())
        return Error{QStringLiteral("File"), 1, QStringLiteral("作業用のフォルダを作れませんでした")};
    const QString base = folder + QStringLiteral("/codex-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString inPath = base + QStringLiteral(".in");
    const QString outPath = base + QStringLiteral(".out");
    const QString logPath = base + QStringLiteral(".log");

    QStringList args{QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"), QStringLiteral("--ephemeral"),
                     QStringLiteral("--ignore-user-config"), QStringLiteral("--ignore-rules"), QStringLiteral("-s"),
                     QStringLiteral("read-only"), QStringLiteral("--color"), QStringLiteral("never"),
                     QStringLiteral("-o"), outPath};
    if (withRecorder) {
        args << QStringLiteral("-c") << QStringLiteral("mcp_servers.tamsel-ward.command=") + tomlBasicString(mcpServerPath())
             << QStringLiteral("-c") << QStringLiteral("mcp_servers.tamsel-ward.default_tools_approval_mode=\"approve\"");
        // Codex hands its MCP servers only a few variables of its own
        // environment: name the library's data folder to the server itself.
        if (qEnvironmentVariableIsSet("XDG_DATA_HOME")) {
            args << QStringLiteral("-c")
                 << QStringLiteral("mcp_servers.tamsel-ward.env={XDG_DATA_HOME=") + tomlBasicString(dataHome())
                    + QStringLiteral("}");
        }
    }
    args << QStringLiteral("-");

    RunFiles files({outPath, inPath, logPath}, work); // the .out file is the tool's own; removed whatever happens
    if (auto written = createPrivateFile(inPath, prompt.toUtf8()); !written)
        return written.error();
    if (auto made = createPrivateFile(logPath, {}); !made)
        return made.error();

    LaunchStatus status;
    if (const auto missing = reaperMissing(status))
        return *missing;
    QProcess process;
    prepareChild(process, path, args, status);
    const QString home = QDir::homePath();
    process.setProcessEnvironment(toolEnvironment(toolPath(
        path, {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin"),
               home + QStringLiteral("/.npm-global/bin"), home + QStringLiteral("/.local/bin")})));
    process.setWorkingDirectory(work);
    process.setStandardInputFile(inPath);
    // Error stream onto the same handle as the output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(logPath);
    if (registry().stopped(files.id))
        return outboundError(kCodexFailed + kStoppedText);
    process.start(QIODevice::ReadOnly);
    QFile::remove(inPath); // as for Claude Code
    if (!process.waitForStarted(-1))
        return launchError(process);
    status.closeWriteEnd();
    if (!registry().started(files.id, process.processId())) {
        endChild(process);
        return outboundError(kCodexFailed + kStoppedText);
    }
    if (const auto failed = endingError(superviseChild(process, files.id, nullptr, outPath), kCodexFailed))
        return *failed;
    if (const auto err = status.launchErrno())
        return toolLaunchError(*err);
    const bool exitedZero = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;

    if (QFileInfo(outPath).size() > g_answerLimit.load())
        return outboundError(kCodexFailed + tooLargeText(g_answerLimit.load()));
    const QString answer = trimBlanksAndNewlines(readUtf8File(outPath).value_or(QString()));
    if (exitedZero && !answer.isEmpty())
        return answer;
    const QString log = strictUtf8(readTail(logPath, kErrorReadLimit)).value_or(QString());
    const QString failed = kCodexFailed + graphemeSuffix(log, 200);
    if (saysNotLoggedIn(log, QStringLiteral("codex login")))
        return outboundError(withLoginHint(failed, kCodexLoginHint));
    return outboundError(failed);
}

} // namespace

Error outboundError(const QString &message)
{
    return Error{QStringLiteral("Outbound"), 1, message};
}

std::optional<QString> findClaude()
{
    return firstExecutable(searchFolders(testing::installPlaces(QStringLiteral("claude"))), QStringLiteral("claude"));
}

std::optional<QString> findCodex()
{
    return firstExecutable(searchFolders(testing::installPlaces(QStringLiteral("codex"))), QStringLiteral("codex"));
}

QFuture<Result<QString>> runClaude(const QString &prompt, const QStringList &allowedTools, const QString &model,
                                   const std::optional<QString> &mcpConfig)
{
    const std::optional<QString> path = findClaude();
    if (!path) {
        return QtFuture::makeReadyFuture(
            Result<QString>(outboundError(QStringLiteral("このPCに Claude Code（claude コマンド）が見つかりません"))));
    }
    hookQuit();
    return startOnToolPool([path = *path, model, allowedTools, mcpConfig, prompt] {
        return runClaudeProcess(path, model, allowedTools, mcpConfig, prompt);
    });
}

QFuture<Result<QString>> runCodex(const QString &prompt, bool withRecorder)
{
    const std::optional<QString> path = findCodex();
    if (!path) {
        return QtFuture::makeReadyFuture(
            Result<QString>(outboundError(QStringLiteral("このPCに Codex（codex コマンド）が見つかりません"))));
    }
    hookQuit();
    return startOnToolPool([path = *path, prompt, withRecorder] { return runCodexProcess(path, prompt, withRecorder); });
}

void stopAiToolRuns()
{
    registry().stopAll();
}

namespace {
bool isLooseRunFile(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(claude-[0-9A-F-]{36}\\.(in|err)|codex-[0-9A-F-]{36}\\.(in|out|log))$"));
    return pattern.match(name).hasMatch();
}

// The runs' folders of processes that no longer run, in one private folder.
void removeLeftRunsIn(const QString &base)
{
    const QDir dir(base);
    for (const QString &name : dir.entryList({QStringLiteral("tools-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString folder = dir.filePath(name);
        if (QFileInfo(folder).isSymLink() || FolderClaim::isHeld(folder))
            continue;
        QDir(folder).removeRecursively();
    }
    // Files of runs made before the runs had folders of their own: no run
    // lasts longer than the time limit, so older ones are of dead runs.
    const QDateTime oldest = QDateTime::currentDateTime().addMSecs(-g_timeLimitMs.load());
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        if (isLooseRunFile(file.fileName()) && file.lastModified() < oldest)
            QFile::remove(file.filePath());
    }
}
} // namespace

void removeLeftAiToolFiles()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/vintrel")).isDir())
        removeLeftRunsIn(runtime + QStringLiteral("/vintrel"));
    // Without a runtime folder each process had a private folder of its own
    // in the temporary folder, removed at its end unless it died.
    const QDir temp(QDir::tempPath());
    for (const QFileInfo &entry : temp.entryInfoList({QStringLiteral("vintrel-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry.isSymLink() || entry.ownerId() != ::getuid())
            continue;
        removeLeftRunsIn(entry.filePath());
        QDir(entry.filePath()).rmdir(entry.filePath()); // only when nothing else is left
    }
}

namespace testing {
// The tools' documented install places in their order, then where Linux
// installs put them (the native installer, npm, the distribution).
QStringList installPlaces(const QString &tool)
{
    const QString home = QDir::homePath();
    if (tool == u"codex") {
        return {home + QStringLiteral("/.npm-global/bin"), QStringLiteral("/usr/local/bin"),
                home + QStringLiteral("/.local/bin"), QStringLiteral("/usr/bin")};
    }
    return {home + QStringLiteral("/.local/bin"), QStringLiteral("/usr/local/bin"), home + QStringLiteral("/.claude/local"),
            home + QStringLiteral("/.npm-global/bin"), QStringLiteral("/usr/bin")};
}

void setAiToolLimits(std::chrono::milliseconds time, qint64 answerBytes)
{
    g_timeLimitMs = time.count();
    g_answerLimit = answerBytes;
}
} // namespace testing

QString tomlBasicString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\b': out += QStringLiteral("\\b"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\f': out += QStringLiteral("\\f"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

} // namespace vintrel
