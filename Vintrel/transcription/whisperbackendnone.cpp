// Stand-in for builds without whisper.cpp.
#include "whisperbackend.h"

#include "whispertranscription.h"

#include <QThread>

namespace vintrel {

bool whisperBuiltIn()
{
    return false;
}

Result<QList<TranscriptSegment>> runWhisper(const QString &, const std::vector<float> &,
                                            const std::function<void(const WhisperSegment &)> &)
{
    return whisperError(QStringLiteral(
        "このビルドには whisper.cpp が入っていないため、文字にできません（whisper.cpp を入れて作り直してください）"));
}

Result<QList<QList<TranscriptSegment>>> runWhisperTracks(const QString &modelPath,
                                                         const QList<const std::vector<float> *> &,
                                                         const std::function<void(int)> &,
                                                         const std::function<void(int, const WhisperSegment &)> &)
{
    const Result<QList<TranscriptSegment>> none = runWhisper(modelPath, {});
    return none.error();
}

void setWhisperThreadsForTesting(int) {}

int whisperThreadBudget()
{
    return whisperThreadCount(QThread::idealThreadCount());
}

void stopWhisperRuns() {}

} // namespace vintrel
