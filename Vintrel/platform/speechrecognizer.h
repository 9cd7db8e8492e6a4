#pragma once
// The machine's speech recognizer: recognises a whole audio file in one
// language and hands over its results in time order. The recognizer may need
// language data installed once before its first use.
#include "Vintrel/shared/error.h"

#include <QString>
#include <functional>
#include <optional>

namespace vintrel {

struct RecognizedSpeech {
    bool isFinal = true;
    QString text;  // as recognised, untrimmed
    double start = 0; // seconds from the beginning of the file
    double end = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;

    // The supported locale equivalent to `locale` ("ja-JP"), or none.
    virtual std::optional<QString> supportedLocale(const QString &locale) = 0;
    // Whether the language data of the locale must be installed before use.
    virtual bool needsLanguageData(const QString &locale) = 0;
    // Installs the language data. Called on the main thread; `done` is called
    // there too, once, when the data is in place or the installation failed.
    virtual void installLanguageData(const QString &locale, std::function<void(Result<void>)> done) = 0;
    // Recognises the file. Blocking and long: call it off the main thread.
    // `onResult` gets every result in time order on the calling thread.
    virtual Result<void> recognize(const QString &path, const QString &locale,
                                   const std::function<void(const RecognizedSpeech &)> &onResult) = 0;
};

} // namespace vintrel
