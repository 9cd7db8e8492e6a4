#pragma once
// A recordings folder as a sync tool, a damaged disk or an attacker may leave
// it, made under the library root of a test's fresh home:
//   kPlainId   a good recording whose transcript, memo and summary are links
//              to a file outside the root
//   kLinkedId  a link to a recording folder outside the root
//   kFifoInfoId, kZeroInfoId, kHugeInfoId, kPaddedInfoId
//              info.json as a FIFO, a link to /dev/zero, a 1.5 GB sparse file,
//              and a valid record padded past 1 MB
//   kFifoId    a good recording whose transcript and memo are FIFOs
//   kLongId    a good recording whose transcript is larger than the read cap
// Nothing in it may reach the outside file or folder: both hold kSecret.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vintrel::test {

inline const QString kPlainId = QStringLiteral("2025-06-01_100000");
inline const QString kLinkedId = QStringLiteral("2025-06-02_100000");
inline const QString kFifoInfoId = QStringLiteral("2025-06-03_100000");
inline const QString kZeroInfoId = QStringLiteral("2025-06-04_100000");
inline const QString kHugeInfoId = QStringLiteral("2025-06-05_100000");
inline const QString kPaddedInfoId = QStringLiteral("2025-06-06_100000");
inline const QString kFifoId = QStringLiteral("2025-06-07_100000");
inline const QString kLongId = QStringLiteral("2025-06-08_100000");
inline const QByteArray kSecret = "OUTSIDE-SECRET 外の秘密";
// The first line of kLongId's transcript.
inline const QString kLongFirstLine = QStringLiteral("[00:00] 自分：長い会議のはじまり");

struct HostileLibrary {
    QString root;
    QString outside; // the folder outside the root that the links point at
    // The ids that are real recordings, newest first.
    QStringList goodIds() const { return {kLongId, kFifoId, kPlainId}; }
    // Every file outside the root as it is now: compare before and after.
    QStringList outsideState() const;
};

// Makes the fixture in `root` (the library root) and `outside`.
HostileLibrary makeHostileLibrary(const QString &root, const QString &outside);

// This process's peak resident memory so far, in kB.
qint64 peakMemoryKb();

} // namespace vintrel::test
