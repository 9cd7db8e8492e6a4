#pragma once
// The on-device language model: whether it can be used, and one stateless
// prompt-and-answer call with fixed instructions. Nothing survives a call.
#include "Vintrel/shared/error.h"

#include <QString>

namespace vintrel {

class LocalModel {
public:
    enum class Availability {
        Available,
        NotEligible, // no model server answers on this machine's endpoint
        NotEnabled,  // the user switched it off
        NotReady,    // the server is still loading the model, or not checked yet
        Unavailable, // any other reason (an endpoint off this machine, a model never pulled, bad answers)
    };

    virtual ~LocalModel() = default;

    // The last known state; never blocks, so views may ask at every redraw.
    virtual Availability availability() = 0;
    // False until a check for the current settings has answered: until then
    // availability() still tells the state before (NotReady at start-up).
    virtual bool availabilityKnown() { return true; }
    // Asks the model anew. Blocks: worker threads only.
    virtual Availability checkAvailability() = 0;
    // One request on a fresh conversation with the given instructions and no
    // tools; the reply text. Blocks: worker threads only.
    virtual Result<QString> respond(const QString &instructions, const QString &prompt) = 0;
};

// The model the program uses (the local model server of the settings);
// lives as long as the process.
LocalModel &defaultLocalModel();

} // namespace vintrel
