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

// The OCR module (libvintrel-ocr.so, Tesseract "jpn+eng") and its one entry
// point, a function returning a new recognizer the caller owns; the number
// changes with the interface above.
inline constexpr char kOcrModule[] = "libvintrel-ocr.so";
inline constexpr char kOcrEntry[] = "vintrel_ocr_recognizer_1";

// The recognizer of the calling thread (an engine is not thread-safe and
// takes a moment to load), the module loaded on first use. Without the
// module it recognises nothing and says why once on the log.
TextRecognizer &threadTextRecognizer();

} // namespace vintrel
