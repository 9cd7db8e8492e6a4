#include "textrecognizer.h"

#include "modules.h"

#include <QDebug>
#include <memory>

namespace vintrel {

namespace {
class NoRecognizer final : public TextRecognizer {
public:
    QString recognize(const QImage &) override { return QString(); }
};
} // namespace

TextRecognizer &threadTextRecognizer()
{
    thread_local std::unique_ptr<TextRecognizer> recognizer = [] {
        using Entry = TextRecognizer *(*)();
        QString why;
        if (const auto entry = reinterpret_cast<Entry>(moduleEntry(QString::fromLatin1(kOcrModule), kOcrEntry, &why)))
            return std::unique_ptr<TextRecognizer>(entry());
        static const bool said = [&why] {
            qWarning().noquote() << QStringLiteral("スライドの文字を読めません：") + why;
            return true;
        }();
        (void)said;
        return std::unique_ptr<TextRecognizer>(std::make_unique<NoRecognizer>());
    }();
    return *recognizer;
}

} // namespace vintrel
