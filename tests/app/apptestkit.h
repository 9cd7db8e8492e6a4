/*
 * Puts recordings on disk without going through the library's own saving. A test empties the
 * library root, builds a record in memory and stores it, and the record itself says which folder
 * its files go to. The helpers share no state but that root, so it must belong to the test before
 * the clearing starts.
 */
#pragma once
// Small helpers of the app tests: recordings written straight into the
// library's folder, files made with sox/ffmpeg, screenshots.
#include "Vintrel/recording/library.h"
#include "support/viewshots.h"
#include "Vintrel/shared/dates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QWidget>

namespace vintrel::apptest {

inline bool writeText(const QString &path, const QByteArray &bytes)
{
    // Opening a file creates no folders, so a new recording's folder comes into being here.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

inline Recording makeRecording(const QString &id, const QDateTime &date, const QString &title,
                               std::optional<QString> group = std::nullopt)
{
    Recording r;
    r.id = id;
    r.title = title;
    r.setDateTime(date);
    // Fixed values, not read from a file: no audio is written here, so a test that needs sound has
    // to add it.
    r.duration = 720;
    r.audioName = QStringLiteral("audio.m4a");
    r.group = group;
    return r;
}

// Stores the record (and optional memo / transcript) as the library would.
inline void store(const Recording &r, const QString &memo = QString(), const QString &transcript = QString())
{
    writeText(r.filePath(QStringLiteral("info.json")), r.encode());
    // An empty text leaves no file, but one from an earlier store stays.
    if (!memo.isEmpty())
        writeText(r.filePath(QStringLiteral("memo.txt")), memo.toUtf8());
    if (!transcript.isEmpty())
        writeText(r.filePath(QStringLiteral("transcript.txt")), transcript.toUtf8());
}

inline void clearRoot()
{
    QDir root(Library::root());
    // Hidden and System also bring in dot files, dangling links and sockets, which would otherwise
    // survive.
    for (const QString &name : root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = root.filePath(name);
        // isDir() follows links, so without the second check the contents of a linked folder would
        // be deleted.
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

inline QStringList rootEntries()
{
    return QDir(Library::root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                           QDir::Name);
}

inline bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // After two minutes this gives false, and the QProcess destructor kills the program.
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// Saves a picture of the widget into $VINTREL_SCREENSHOTS when that is set.
inline void screenshot(QWidget *widget, const QString &name)
{
    vintrel::test::saveScreenshot(widget, name);
}

} // namespace vintrel::apptest
