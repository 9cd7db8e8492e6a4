#pragma once
// The machine's speech recognizer: recognises a whole audio file in one
// language and hands over its results in time order. The recognizer may need
// language data installed once before its first use.
#include "Vintrel/shared/error.h"

#include <QString>
#include <QStringList>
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
    // Recognises the files of one meeting (its tracks). `onResult` gets each
    // file's results in time order with the file's index, and `onFileDone`
    // the index of each file that ended well, on whichever thread recognises
    // that file. Fails with the failure of the first file, in the given order,
    // that failed; the files after it are not recognised (or are stopped).
    // This one takes them one after the other; a recognizer that can take
    // them at once does.
    virtual Result<void> recognizeFiles(const QStringList &paths, const QString &locale,
                                        const std::function<void(int, const RecognizedSpeech &)> &onResult,
                                        const std::function<void(int)> &onFileDone)
    {
        for (int i = 0; i < paths.size(); ++i) {
            const Result<void> done = recognize(paths[i], locale, [&](const RecognizedSpeech &r) { onResult(i, r); });
            if (!done)
                return done;
            if (onFileDone)
                onFileDone(i);
        }
        return {};
    }
};

} // namespace vintrel
