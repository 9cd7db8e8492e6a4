#include "airunners.h"

#include "mcpserverpath.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/paths.h"
#include "Vintrel/shared/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vintrel {

namespace {

const QString kDisallowed = QStringLiteral("Bash,Edit,Write,Read,WebFetch,WebSearch,NotebookEdit");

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

std::optional<QString> firstExecutable(const QStringList &candidates)
{
    for (const QString &path : candidates) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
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

// Removes the run's files on every way out.
struct RunFiles {
    QStringList paths;
    ~RunFiles()
    {
        for (const QString &path : paths)
            QFile::remove(path);
    }
};

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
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

QProcessEnvironment toolEnvironment(const QString &path)
{
    QProcessEnvironment env; // nothing of our own environment unless named here
    env.insert(QStringLiteral("HOME"), QDir::homePath());
    env.insert(QStringLiteral("LANG"), QStringLiteral("ja_JP.UTF-8"));
    env.insert(QStringLiteral("PATH"), path);
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    for (const QString &key : {QStringLiteral("USER"), QStringLiteral("LOGNAME"), QStringLiteral("TMPDIR")}) {
        if (own.contains(key))
            env.insert(key, own.value(key));
    }
    return env;
}

Error launchError(const QProcess &process)
{
    return Error{QStringLiteral("Process"), 1,
                 QStringLiteral("コマンドを起動できませんでした：") + process.errorString()};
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

    const QString folder = privateRunFolder();
    if (folder.isEmpty())
        return Error{QStringLiteral("File"), 1, QStringLiteral("作業用のフォルダを作れませんでした")};
    const QString base = folder + QStringLiteral("/claude-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString inPath = base + QStringLiteral(".in");
    const QString errPath = base + QStringLiteral(".err");

    RunFiles files;
    if (auto written = createPrivateFile(inPath, prompt.toUtf8()); !written)
        return written.error();
    files.paths << inPath;
    if (auto made = createPrivateFile(errPath, {}); !made)
        return made.error();
    files.paths << errPath;

    QProcess process;
    process.setProgram(path);
    process.setArguments(args);
    process.setProcessEnvironment(toolEnvironment(
        QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:") + QDir::homePath() + QStringLiteral("/.local/bin")));
    process.setWorkingDirectory(folder);
    process.setStandardInputFile(inPath);
    process.setStandardErrorFile(errPath);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return launchError(process);
    // Waiting keeps draining the pipe, so a long answer never stalls the child.
    process.waitForFinished(-1);
    const QByteArray out = process.readAllStandardOutput();
    const bool exitedZero = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;

    QByteArray errBytes;
    if (QFile err(errPath); err.open(QIODevice::ReadOnly))
        errBytes = err.readAll();
    const QString answer = trimBlanksAndNewlines(strictUtf8(out).value_or(QString()));
    if (exitedZero && !answer.isEmpty())
        return answer;
    const QString message = strictUtf8(errBytes).value_or(answer);
    return outboundError(QStringLiteral("Claudeでまとめられませんでした：") + graphemePrefix(message, 200));
}

Result<QString> runCodexProcess(const QString &path, const QString &prompt, bool withRecorder)
{
    const QString folder = privateRunFolder();
    if (folder.isEmpty())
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
    }
    args << QStringLiteral("-");

    RunFiles files;
    files.paths << outPath; // the tool's own file; removed whatever happens
    if (auto written = createPrivateFile(inPath, prompt.toUtf8()); !written)
        return written.error();
    files.paths << inPath;
    if (auto made = createPrivateFile(logPath, {}); !made)
        return made.error();
    files.paths << logPath;

    QProcess process;
    process.setProgram(path);
    process.setArguments(args);
    const QString home = QDir::homePath();
    process.setProcessEnvironment(toolEnvironment(QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:") + home
                                                  + QStringLiteral("/.npm-global/bin:") + home + QStringLiteral("/.local/bin")));
    process.setWorkingDirectory(folder);
    process.setStandardInputFile(inPath);
    // Error stream onto the same handle as the output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(logPath);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return launchError(process);
    process.waitForFinished(-1);
    const bool exitedZero = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;

    const QString answer = trimBlanksAndNewlines(readUtf8File(outPath).value_or(QString()));
    if (exitedZero && !answer.isEmpty())
        return answer;
    const QString log = readUtf8File(logPath).value_or(QString());
    return outboundError(QStringLiteral("Codexでできませんでした：") + graphemeSuffix(log, 200));
}

} // namespace

Error outboundError(const QString &message)
{
    return Error{QStringLiteral("Outbound"), 1, message};
}

std::optional<QString> findClaude()
{
    return firstExecutable({QDir::homePath() + QStringLiteral("/.local/bin/claude"),
                            QStringLiteral("/opt/homebrew/bin/claude"), QStringLiteral("/usr/local/bin/claude")});
}

std::optional<QString> findCodex()
{
    const QString home = QDir::homePath();
    return firstExecutable({home + QStringLiteral("/.npm-global/bin/codex"), QStringLiteral("/opt/homebrew/bin/codex"),
                            QStringLiteral("/usr/local/bin/codex"), home + QStringLiteral("/.local/bin/codex")});
}

QFuture<Result<QString>> runClaude(const QString &prompt, const QStringList &allowedTools, const QString &model,
                                   const std::optional<QString> &mcpConfig)
{
    const std::optional<QString> path = findClaude();
    if (!path) {
        return QtFuture::makeReadyFuture(
            Result<QString>(outboundError(QStringLiteral("このPCに Claude Code（claude コマンド）が見つかりません"))));
    }
    return QtConcurrent::run(toolPool(), [path = *path, model, allowedTools, mcpConfig, prompt] {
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
    return QtConcurrent::run(toolPool(),
                             [path = *path, prompt, withRecorder] { return runCodexProcess(path, prompt, withRecorder); });
}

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
