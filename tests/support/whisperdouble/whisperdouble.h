#pragma once
// Control of the whisper.cpp stand-in: what the next run answers, and what
// the code under test asked of it.
#include "whisper.h"

#include <cstdint>

#include <map>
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
    // Runs over a state: what a run of this many samples answers (else the
    // above), and how many runs must be computing at once before any goes on
    // (each waits at most 30 s for the others).
    std::map<int, std::vector<Segment>> segmentsBySamples;
    std::map<int, int> fullResultBySamples;
    int runsTogether = 0;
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
    int fullRuns = 0;               // calls of whisper_full and whisper_full_with_state
    int statesMade = 0;
    int statesFreed = 0;
    int badStates = 0;              // a state used after it or its context was freed, or with another context
    int fullWithoutState = 0;       // whisper_full on a context loaded without a state
    int mostRunsAtOnce = 0;
    std::vector<whisper_full_params> stateRuns; // parameters of each run over a state
};

// Forgets the record and sets the next script.
void reset(const Script &script = {});
const Record &record();
// Contexts made and not yet freed.
int liveContexts();
// States made and not yet freed.
int liveStates();
// The default parameters this stand-in hands out (to compare fields against).
whisper_full_params defaultFullParams(whisper_sampling_strategy strategy);

} // namespace whisperdouble
