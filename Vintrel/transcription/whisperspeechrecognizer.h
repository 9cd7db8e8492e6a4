#pragma once
// The machine's speech recognizer on Linux: whisper.cpp with a small
// multilingual model, which is the recognizer's language data: the user's own
// ~/whisper-models/ggml-small.bin when there is one, else downloaded into the
// models folder on first use.
#include "Vintrel/platform/speechrecognizer.h"

#include <QList>
#include <QPointer>

namespace vintrel {

class ModelFileDownload;

class WhisperSpeechRecognizer : public SpeechRecognizer {
public:
    ~WhisperSpeechRecognizer() override;

    // The language data: ggml-small.bin in the models folder, else the one in
    // ~/whisper-models; the download target when neither exists.
    static QString languageDataPath();
    // Where the language data is downloaded to.
    static QString languageDataDownloadPath();
    static constexpr qint64 languageDataMinimumBytes = 400'000'000;
    // Tests serve a tiny model, which a real download would refuse as too small.
    static void setLanguageDataMinimumBytesForTesting(qint64 bytes);

    std::optional<QString> supportedLocale(const QString &locale) override;
    bool needsLanguageData(const QString &locale) override;
    void installLanguageData(const QString &locale, std::function<void(Result<void>)> done) override;
    Result<void> recognize(const QString &path, const QString &locale,
                           const std::function<void(const RecognizedSpeech &)> &onResult) override;
    // The tracks at once over the model loaded once.
    Result<void> recognizeFiles(const QStringList &paths, const QString &locale,
                                const std::function<void(int, const RecognizedSpeech &)> &onResult,
                                const std::function<void(int)> &onFileDone) override;

private:
    // One download at a time; callers that ask meanwhile wait for the same one.
    QPointer<ModelFileDownload> m_install;
    QList<std::function<void(Result<void>)>> m_waiting;
};

} // namespace vintrel
