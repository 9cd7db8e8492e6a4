#pragma once
// Small helpers the benchmarks share.
#include <QByteArray>
#include <QFile>

namespace vintrel::bench {

// The process's peak resident memory in KiB (VmHWM), or -1 when unknown.
inline long peakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace vintrel::bench
