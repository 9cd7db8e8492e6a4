#include "tesseractrecognizer.h"

#include <QStringList>
#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace vintrel {

TesseractRecognizer::TesseractRecognizer() : m_api(std::make_unique<tesseract::TessBaseAPI>())
{
    m_ready = m_api->Init(nullptr, "jpn+eng", tesseract::OEM_LSTM_ONLY) == 0;
    if (m_ready) {
        m_api->SetPageSegMode(tesseract::PSM_AUTO);
        m_api->SetVariable("preserve_interword_spaces", "1");
        m_api->SetVariable("debug_file", "/dev/null");
    }
}

TesseractRecognizer::~TesseractRecognizer()
{
    if (m_api)
        m_api->End();
}

namespace {

// Debian's Tesseract runs OpenMP teams (of 4 to 10 threads, whatever the
// machine) inside each engine, and their threads spin while they wait: on top
// of one engine per worker that multiplies the CPU time many times over on a
// busy machine. OMP_THREAD_LIMIT is read only when the runtime loads, before
// any code of ours runs, so each recognition instead allows no nested team on
// its own thread, and gives the thread back as it found it (a pool thread
// may run other OpenMP work next).
class SingleThreadedOpenMp {
public:
    SingleThreadedOpenMp()
    {
        static const auto get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
        static const auto set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
        if (!get || !set)
            return; // a Tesseract without OpenMP
        m_set = set;
        m_saved = get();
        m_set(0);
    }
    ~SingleThreadedOpenMp()
    {
        if (m_set)
            m_set(m_saved);
    }
    SingleThreadedOpenMp(const SingleThreadedOpenMp &) = delete;
    SingleThreadedOpenMp &operator=(const SingleThreadedOpenMp &) = delete;

private:
    void (*m_set)(int) = nullptr;
    int m_saved = 0;
};

bool isCjk(char32_t c)
{
    return (c >= 0x3000 && c <= 0x303F)     // CJK punctuation
        || (c >= 0x3040 && c <= 0x30FF)     // kana
        || (c >= 0x31F0 && c <= 0x31FF)     // kana extensions
        || (c >= 0x3400 && c <= 0x4DBF)     // ideographs ext. A
        || (c >= 0x4E00 && c <= 0x9FFF)     // ideographs
        || (c >= 0xF900 && c <= 0xFAFF)     // compatibility ideographs
        || (c >= 0xFF00 && c <= 0xFFEF)     // full-width forms
        || (c >= 0x20000 && c <= 0x3134F);  // ideographs ext. B..G
}
} // namespace

QString TesseractRecognizer::joinCjk(const QString &line)
{
    const std::u32string chars = line.toStdU32String();
    std::u32string out;
    out.reserve(chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] == U' ' && !out.empty() && isCjk(out.back())) {
            size_t j = i;
            while (j < chars.size() && chars[j] == U' ')
                ++j;
            if (j < chars.size() && isCjk(chars[j])) {
                i = j - 1;
                continue;
            }
        }
        out.push_back(chars[i]);
    }
    return QString::fromStdU32String(out);
}

QString TesseractRecognizer::recognize(const QImage &image)
{
    if (!m_ready || image.isNull())
        return QString();
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    m_api->SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
    // Screen pictures carry no resolution; without one Tesseract guesses and warns.
    m_api->SetSourceResolution(300);
    QStringList lines;
    const SingleThreadedOpenMp oneThread;
    if (m_api->Recognize(nullptr) == 0) {
        std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
        if (it) {
            do {
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                if (!text)
                    continue;
                const QString line = joinCjk(QString::fromUtf8(text.get()).trimmed());
                if (!line.isEmpty())
                    lines.append(line);
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
    }
    m_api->Clear();
    return lines.join(u'\n');
}

} // namespace vintrel

extern "C" __attribute__((visibility("default"))) vintrel::TextRecognizer *vintrel_ocr_recognizer_1()
{
    return new vintrel::TesseractRecognizer;
}
