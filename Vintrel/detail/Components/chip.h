#pragma once
// A small capsule with a text (a tag, a folder name), an optional icon before
// it and an optional remove button after it.
#include <QWidget>
#include <functional>

class QLabel;
class QToolButton;

namespace vintrel {

class Chip : public QWidget {
    Q_OBJECT
public:
    // The text is shown as given (never read as markup).
    explicit Chip(const QString &text, const QString &systemImage = QString(),
                  std::function<void()> onRemove = {}, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    // Absent without onRemove.
    QToolButton *removeButton() const { return m_remove; }
    // Absent without systemImage.
    QLabel *iconLabel() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QLabel *m_icon = nullptr;
    QToolButton *m_remove = nullptr;
};

} // namespace vintrel
