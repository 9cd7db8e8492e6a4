#pragma once
// The automation tab of the settings window: the rules on the left with add
// and remove, the form of the selected rule on the right. Every change is
// stored at once; nothing is stored just by opening it.
#include "Vintrel/delivery/automationrule.h"

#include <QUuid>
#include <QWidget>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace vintrel {

class AutomationSettingsView : public QWidget {
    Q_OBJECT
public:
    // Reads the stored rules once. A stored list that cannot be read whole is
    // not overwritten until the user changes something; then its text is kept
    // under "automationRulesBackup" first.
    explicit AutomationSettingsView(QWidget *parent = nullptr);
    // A webhook URL typed just now goes into the secret store even when the
    // view closes before the pause after typing.
    ~AutomationSettingsView() override;

    QList<AutomationRule> rules() const { return m_rules; }
    std::optional<QUuid> selected() const { return m_selected; }
    void select(const std::optional<QUuid> &id);
    // Whether the stored list could not be read whole when the view was built.
    bool loadedDamaged() const { return m_damaged; }

    // The controls, for the settings window's tests.
    QListWidget *list() const { return m_list; }
    QToolButton *addButton() const { return m_add; }
    QToolButton *removeButton() const { return m_remove; }
    QLabel *warningLabel() const { return m_warning; }
    QLabel *placeholder() const { return m_placeholder; }
    QWidget *form() const { return m_form; }
    QLineEdit *nameField() const { return m_name; }
    QCheckBox *enabledToggle() const { return m_enabled; }
    QLineEdit *folderField() const { return m_folder; }
    QLineEdit *tagField() const { return m_tag; }
    QLineEdit *titleField() const { return m_title; }
    QLineEdit *domainField() const { return m_domain; }
    QCheckBox *slackWebhookToggle() const { return m_toSlackWebhook; }
    QLineEdit *slackChannelField() const { return m_slackChannel; }
    QLineEdit *webhookField() const { return m_webhook; }
    QCheckBox *notionToggle() const { return m_toNotion; }
    QCheckBox *confirmToggle() const { return m_confirm; }

signals:
    // After each store of the list.
    void saved();

private:
    void addRule();
    void removeRule();
    void showSelected();
    void fillForm(const AutomationRule &rule);
    void editSelected(const std::function<void(AutomationRule &)> &change);
    void refreshRow(int row);
    void store();
    int indexOf(const QUuid &id) const;

    QList<AutomationRule> m_rules;
    std::optional<QUuid> m_selected;
    bool m_damaged = false;
    QString m_storedText;
    bool m_written = false;
    QTimer *m_moveSecrets = nullptr; // a pause after typing, then a typed webhook URL is moved

    QListWidget *m_list;
    QToolButton *m_add;
    QToolButton *m_remove;
    QLabel *m_warning;
    QStackedWidget *m_right;
    QLabel *m_placeholder;
    QWidget *m_form;
    QLineEdit *m_name;
    QCheckBox *m_enabled;
    QLineEdit *m_folder;
    QLineEdit *m_tag;
    QLineEdit *m_title;
    QLineEdit *m_domain;
    QCheckBox *m_toSlackWebhook;
    QLineEdit *m_slackChannel;
    QLineEdit *m_webhook;
    QCheckBox *m_toNotion;
    QCheckBox *m_confirm;
};

} // namespace vintrel
