#pragma once
// The result callback of a sheet. The work a sheet starts outlives the sheet,
// so the callback is tied to the object that opened it instead: it runs at
// most once, on the main thread, and never after that object is gone.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace vintrel {

class DoneCallback {
public:
    using Function = std::function<void(const QString &)>;

    DoneCallback() = default;
    // context: the receiver (usually the pane); without one nothing is called.
    DoneCallback(QObject *context, Function done);

    // Calls the function the first time only, while the context lives.
    // Call on the main thread.
    void operator()(const QString &text) const;
    bool called() const;

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace vintrel
