#pragma once
// Control of the whisper.cpp stand-in: what the next run answers, and what
// the code under test asked of it.
#include "whisper.h"

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

namespace whisperdouble {

struct Segment {
    int64_t t0 = 0; // hundredths of a second
    int64_t t1 = 0;
    std::optional<std::string> text; // absent: the API hands back a null text
};

// How a scripted call throws: whisper.cpp is C++ inside and lets its
// exceptions (std::out_of_range on a damaged model, std::bad_alloc) through.
enum class Throw { Nothing, OutOfRange, NotAnException };

struct Script {
    bool failInit = false;
    Throw initThrows = Throw::Nothing;
    int fullResult = 0;
    Throw fullThrows = Throw::Nothing;
    std::vector<Segment> segments;
    // whisper_full computes until its abort callback says stop (at most 30 s).
    bool runsUntilAborted = false;
};

// Model files are test::tinyWhisperModel (support/tinywhispermodel.h). The
// stand-in loads them as whisper.cpp does: a missing file or a wrong magic
// does not load; a file that ends before its vocabulary is complete loads and
// then throws in whisper_full; one that ends right after its vocabulary loads
// as an empty model that recognises nothing; one missing whole tensors does
// not load; one cut inside its last tensor's data loads as if whole.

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
    int fullRuns = 0;               // calls of whisper_full
};

// Forgets the record and sets the next script.
void reset(const Script &script = {});
const Record &record();
// Contexts made and not yet freed.
int liveContexts();
// The default parameters this stand-in hands out (to compare fields against).
whisper_full_params defaultFullParams(whisper_sampling_strategy strategy);

} // namespace whisperdouble
