#pragma once
// What a pane shows while it has nothing yet: an icon, a title, a message and
// the caller's buttons, on a faint rounded card.
#include <QWidget>

class QLabel;

namespace vintrel {

class EmptyCard : public QWidget {
    Q_OBJECT
public:
    // `actions` (may be null) is taken over by the card.
    EmptyCard(const QString &systemImage, const QString &title, const QString &message,
              QWidget *actions = nullptr, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    QWidget *actions() const { return m_actions; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_message;
    QWidget *m_actions;
};

} // namespace vintrel
