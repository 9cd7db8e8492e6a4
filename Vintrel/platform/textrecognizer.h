#pragma once
// Reads the text lines of one picture (Japanese and English).
#include <QImage>
#include <QString>

namespace vintrel {

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The recognised lines in reading order joined by "\n"; empty when nothing
    // was recognised or the recognizer cannot run.
    virtual QString recognize(const QImage &image) = 0;
};

} // namespace vintrel
