/*
 * Builds a recordings folder full of links, FIFOs and oversized files, next to an outside folder
 * that nothing should reach. makeHostileLibrary fills both and returns their paths; outsideState
 * taken before and after the code under test shows whether the outside changed, and peakMemoryKb
 * shows what reading cost.
 */
#include "hostilelibrary.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel::test {

namespace {
void write(const QString &path, const QByteArray &data)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

// The id is passed in so that it can match the folder name, which makes the entry look genuine.
QByteArray info(const QString &id, const QString &title, double date)
{
    return QJsonDocument(QJsonObject{{"id", id},
                                     {"title", title},
                                     {"date", date},
                                     {"duration", 60.0},
                                     {"audioName", "audio.m4a"}})
        .toJson(QJsonDocument::Compact);
}

void link(const QString &target, const QString &path)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile::link(target, path);
}

void fifo(const QString &path)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    ::mkfifo(QFile::encodeName(path).constData(), 0644);
}
} // namespace

QStringList HostileLibrary::outsideState() const
{
    QStringList out;
    QDirIterator it(outside, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        QByteArray hash;
        if (f.open(QIODevice::ReadOnly))
            hash = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex();
        // Path and content hash in one string, so added, removed and altered files all change the
        // list. Folders can't be opened and get an empty hash.
        out << path + u' ' + QString::fromLatin1(hash);
    }
    // The iterator promises no order, and two states are compared as lists.
    out.sort();
    return out;
}

HostileLibrary makeHostileLibrary(const QString &root, const QString &outside)
{
    HostileLibrary lib{root, outside};
    const QString secret = outside + QStringLiteral("/secret.txt");
    write(secret, kSecret);
    write(outside + QStringLiteral("/rec/info.json"), info(kLinkedId, QStringLiteral("外の録音"), 770000000));
    write(outside + QStringLiteral("/rec/transcript.txt"), kSecret);
    write(outside + QStringLiteral("/rec/memo.txt"), kSecret);

    const QString plain = root + u'/' + kPlainId;
    write(plain + QStringLiteral("/info.json"), info(kPlainId, QStringLiteral("リンクだらけの録音"), 770000001));
    link(secret, plain + QStringLiteral("/transcript.txt"));
    link(secret, plain + QStringLiteral("/memo.txt"));
    link(secret, plain + QStringLiteral("/summary_録音メモ.md"));

    // The target's info.json carries the same id as the link, so following it would yield a
    // believable recording.
    link(outside + QStringLiteral("/rec"), root + u'/' + kLinkedId);

    // Opening a FIFO for reading normally waits for a writer, and none ever comes.
    fifo(root + u'/' + kFifoInfoId + QStringLiteral("/info.json"));
    link(QStringLiteral("/dev/zero"), root + u'/' + kZeroInfoId + QStringLiteral("/info.json"));
    {
        const QString huge = root + u'/' + kHugeInfoId + QStringLiteral("/info.json");
        // Valid JSON comes first, then the file is stretched to 1.5 GiB. The added part is a hole
        // that reads as zeros and takes hardly any disk space.
        write(huge, info(kHugeInfoId, QStringLiteral("巨大"), 770000004));
        ::truncate(QFile::encodeName(huge).constData(), qint64(1536) << 20);
    }
    // JSON allows trailing spaces, so these 1.5 MiB would still parse; size is the one thing wrong
    // with them.
    write(root + u'/' + kPaddedInfoId + QStringLiteral("/info.json"),
          info(kPaddedInfoId, QStringLiteral("大きすぎる情報"), 770000005) + QByteArray(1536 * 1024, ' '));

    const QString fifoRec = root + u'/' + kFifoId;
    write(fifoRec + QStringLiteral("/info.json"), info(kFifoId, QStringLiteral("FIFOの録音"), 770000006));
    fifo(fifoRec + QStringLiteral("/transcript.txt"));
    fifo(fifoRec + QStringLiteral("/memo.txt"));

    const QString longRec = root + u'/' + kLongId;
    write(longRec + QStringLiteral("/info.json"), info(kLongId, QStringLiteral("長い録音"), 770000007));
    QByteArray text = kLongFirstLine.toUtf8() + '\n';
    const QByteArray line = QStringLiteral("[00:01] 自分：長い会議の一行です。同じことを何度も話しています\n").toUtf8();
    text.reserve(6 << 20);
    // About 6 MiB of lines between a known first and last line, so a test can tell which end was
    // read.
    while (text.size() < (6 << 20))
        text += line;
    text += QByteArray("[99:59] 自分：最後の行 tail-marker\n");
    write(longRec + QStringLiteral("/transcript.txt"), text);
    return lib;
}

// The highest resident size so far, in kB. It doesn't fall when memory is freed, so compare it
// before and after a step. Gives 0 when it can't be read.
qint64 peakMemoryKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

} // namespace vintrel::test
