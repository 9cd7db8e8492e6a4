#pragma once
// Selectable monospaced text on the text background, wrapping anywhere (a
// long path has no spaces) and always as tall as its text.
#include <QTextEdit>

namespace vintrel {

class CodeBlock : public QTextEdit {
    Q_OBJECT
public:
    explicit CodeBlock(const QString &text, QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeight();
};

} // namespace vintrel
