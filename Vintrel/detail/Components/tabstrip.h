#pragma once
// A row of tab titles with a bar under the selected one.
#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <utility>

namespace vintrel {

class TabStripButton : public QAbstractButton {
    Q_OBJECT
public:
    TabStripButton(int number, const QString &title, QWidget *parent = nullptr);
    int number() const { return m_number; }
    bool selected() const { return m_selected; }
    void setSelected(bool selected);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont titleFont() const;
    int m_number;
    bool m_selected = false;
};

class TabStrip : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
public:
    using Items = QList<std::pair<int, QString>>;

    explicit TabStrip(const Items &items = {}, QWidget *parent = nullptr);

    int tab() const { return m_tab; }
    // A number that matches no item shows every title unselected.
    void setTab(int tab);
    void setItems(const Items &items);
    QList<TabStripButton *> buttons() const { return m_buttons; }

signals:
    void tabChanged(int tab);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    int m_tab = 0;
    QList<TabStripButton *> m_buttons;
};

} // namespace vintrel
