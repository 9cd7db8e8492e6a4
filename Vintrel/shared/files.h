#pragma once
// The library's folder is outside input: a sync tool, a damaged disk or another
// program can put anything there. Every read and write of a recording's files
// goes through these helpers, which
// - open only regular files (fstat), non-blocking, so a FIFO or a device never
//   hangs or floods the app;
// - never follow a link: under the recordings root every part of the path
//   below the root is opened without following links, so a linked recording
//   folder or file counts as absent and is never written through; elsewhere
//   the last part of the path is not followed;
// - read at most a given number of bytes.
#include "error.h"
#include "filelimits.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace vintrel {

// Writes the whole file through a temporary file renamed into place, so a
// crash or a full disk never leaves a torn file behind. A link at the path is
// replaced, never followed. The error's message says why, in Japanese.
Result<void> writeFileAtomically(const QString &path, const QByteArray &data);

// Whole file as UTF-8; absent when missing, not a regular file, reached through
// a link, larger than `limit` bytes, unreadable or not valid UTF-8.
std::optional<QString> readUtf8File(const QString &path, qint64 limit = kTextFileLimit);

// Whole file; absent on the same terms as readUtf8File.
std::optional<QByteArray> readFileBytes(const QString &path, qint64 limit);
// The same for a file below the folder open as `folderFd`, named by a
// relative path reached through no link at all (for reading many files of
// one folder: no path is walked again from its root). Any thread.
std::optional<QByteArray> readFileBytesBelow(int folderFd, const QByteArray &relativePath, qint64 limit);

// The start of a text file: at most `limit` bytes, cut after the last whole
// line (or character) when the file is longer.
struct TextHead {
    QString text;
    bool cut = false; // the file holds more than `text`
};
// Absent when missing, not a regular file, reached through a link, unreadable
// or not valid UTF-8.
std::optional<TextHead> readUtf8Head(const QString &path, qint64 limit = kTextFileLimit);

// What the pane says under a text it could show only in part.
QString cutTextNote();

// The path is a regular file reached without links (the rules above); for
// files handed by path to other readers (audio, tracks, slide pictures).
bool isPlainFile(const QString &path);
// The same file opened for reading, for readers that take a descriptor (the
// caller closes it); -1 with errno set when it is not one.
int openPlainFile(const QString &path);
// The same for a folder (a recording's folder, its slides).
bool isPlainFolder(const QString &path);
// Names in a plain folder (hidden ones included); empty when it is not one.
QStringList plainFolderEntries(const QString &path);
// Removes a file of a plain folder (a link is removed itself); true when it is
// gone afterwards.
bool removePlainFile(const QString &path);

// Copies a regular file (the source may be reached through links: the user
// chose it) to a new file at `target`, which must not exist yet and is made
// under the rules above. The error's message says why, in Japanese.
Result<void> copyFileInto(const QString &source, const QString &target);

// Why a file could not be read or written, in Japanese, for an errno value.
QString fileErrorReason(int error);

// A file or folder name that may be joined to a folder: not empty, not "." or
// "..", no "/" and no NUL.
bool isSafeFileName(const QString &name);

} // namespace vintrel
