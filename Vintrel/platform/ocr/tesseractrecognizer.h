#pragma once
// Text recognition with Tesseract ("jpn+eng"), the OCR module's one class.
// An engine is not thread-safe: the app keeps one per thread
// (threadTextRecognizer).
#include "Vintrel/platform/textrecognizer.h"

#include <memory>

namespace tesseract {
class TessBaseAPI;
}

namespace vintrel {

class TesseractRecognizer : public TextRecognizer {
public:
    TesseractRecognizer();
    ~TesseractRecognizer() override;

    // Whether the language data could be loaded.
    bool ready() const { return m_ready; }
    QString recognize(const QImage &image) override;

    // Drops the blanks Tesseract puts between two CJK characters.
    static QString joinCjk(const QString &line);

private:
    std::unique_ptr<tesseract::TessBaseAPI> m_api;
    bool m_ready = false;
};

} // namespace vintrel
