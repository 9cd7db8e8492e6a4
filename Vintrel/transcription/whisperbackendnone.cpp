// Stand-in for builds without whisper.cpp.
#include "whisperbackend.h"

#include "whispertranscription.h"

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

void stopWhisperRuns() {}

} // namespace vintrel
