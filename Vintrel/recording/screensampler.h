#pragma once
// Samples the screen while a meeting is recorded and keeps the pictures that changed.
#include <QObject>
#include <QString>

namespace vintrel {

class ScreenSampler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether this session lets us grab the screen (false on Wayland).
    static bool screenCaptureAllowed();

    // Starts sampling into dir/slides.
    void start(const QString &dir);
    // Stops sampling; when it returns no further picture is written.
    void stop();
    int count() const { return m_count; }

signals:
    void countChanged();

private:
    int m_count = 0;
};

} // namespace vintrel
