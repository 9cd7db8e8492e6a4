#pragma once
// Control of the whisper.cpp stand-in: what the next run answers, and what
// the code under test asked of it.
#include "whisper.h"

#include <optional>
#include <string>
#include <vector>

namespace whisperdouble {

struct Segment {
    int64_t t0 = 0; // hundredths of a second
    int64_t t1 = 0;
    std::optional<std::string> text; // absent: the API hands back a null text
};

struct Script {
    bool failInit = false;
    int fullResult = 0;
    std::vector<Segment> segments;
};

struct Record {
    std::vector<std::string> calls; // function names in call order
    bool logCallbackSet = false;
    std::string modelPath;
    whisper_context_params contextParams{};
    whisper_full_params fullParams{};
    std::string language;           // copied while whisper_full ran
    int strategyAsked = -1;         // argument of whisper_full_default_params
    int samples = -1;
    float firstSample = 0;
    int contextsMade = 0;
    int contextsFreed = 0;
    int badFrees = 0;               // freeing null, an unknown or an already freed context
};

// Forgets the record and sets the next script.
void reset(const Script &script = {});
const Record &record();
// Contexts made and not yet freed.
int liveContexts();
// The default parameters this stand-in hands out (to compare fields against).
whisper_full_params defaultFullParams(whisper_sampling_strategy strategy);

} // namespace whisperdouble
