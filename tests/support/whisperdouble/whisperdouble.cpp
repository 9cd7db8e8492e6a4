#include "whisperdouble.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <condition_variable>
#include <set>
#include <stdexcept>

// What whisper.cpp made of the model file.
enum class Loaded { Whole, Empty, Broken };

struct whisper_context {
    int id;
    Loaded loaded;
    int32_t nVocab;
    int32_t nTextState;
    bool withState = true; // false: loaded by the _no_state call
};

// The results of the last run over it, as whisper.cpp keeps them per state.
struct whisper_state {
    whisper_context *ctx;
    std::vector<whisperdouble::Segment> segments;
    int visible = -1; // segments seen so far by a running whisper_full_with_state; -1: all
};

namespace whisperdouble {
namespace {
std::mutex mutex;
Script script;
Record rec;
std::set<whisper_context *> live;
std::set<whisper_context *> freed;
std::set<whisper_state *> liveStateSet;
std::set<whisper_state *> freedStates;
int runsInside = 0; // runs over a state computing now
std::condition_variable runsChanged;
int visible = -1; // segments seen so far by a running whisper_full; -1: all
constexpr uint32_t modelMagic = 0x67676d6c; // "ggml"

void throwAs(Throw how)
{
    switch (how) {
    case Throw::Nothing:
        return;
    case Throw::OutOfRange:
        throw std::out_of_range("vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
    case Throw::NotAnException:
        throw 42;
    }
}

// Reads the file the way whisper.cpp's loader does: reads past the end
// leave what was there, and only the count of tensor headers decides. A
// file cut inside its last tensor's data therefore loads whole.
struct ModelReader {
    std::string bytes;
    size_t at = 0;
    bool pastEnd = false;

    template <class T>
    T read()
    {
        T value{};
        if (at + sizeof value > bytes.size()) {
            pastEnd = true;
            at = bytes.size();
            return value;
        }
        std::memcpy(&value, bytes.data() + at, sizeof value);
        at += sizeof value;
        return value;
    }
    void skip(int64_t n)
    {
        if (n < 0 || at + uint64_t(n) > bytes.size()) {
            pastEnd = true;
            at = bytes.size();
            return;
        }
        at += size_t(n);
    }
};

// Absent: whisper.cpp refuses the file (init returns null).
std::optional<whisper_context> loadModel(const char *path)
{
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in)
        return std::nullopt;
    ModelReader r{std::string(std::istreambuf_iterator<char>(in), {})};
    if (r.bytes.size() < sizeof modelMagic || r.read<uint32_t>() != modelMagic)
        return std::nullopt;
    int32_t hparams[11];
    for (int32_t &h : hparams)
        h = r.read<int32_t>();
    whisper_context ctx{0, Loaded::Whole, hparams[0], hparams[6]};
    const int32_t mels = r.read<int32_t>();
    const int32_t ffts = r.read<int32_t>();
    r.skip(int64_t(mels) * ffts * 4);
    const int32_t words = r.read<int32_t>();
    for (int32_t i = 0; i < words && !r.pastEnd; ++i)
        r.skip(r.read<uint32_t>());
    if (r.pastEnd) {
        ctx.loaded = Loaded::Broken;
        return ctx;
    }
    const int expected = 7 + 15 * hparams[4] + 4 + 24 * hparams[8];
    int loaded = 0;
    while (r.bytes.size() - r.at >= 12) {
        const int32_t dims = r.read<int32_t>();
        const int32_t nameLength = r.read<int32_t>();
        const int32_t type = r.read<int32_t>();
        if (dims < 0 || dims > 4)
            return std::nullopt;
        int64_t elements = 1;
        for (int i = 0; i < dims; ++i)
            elements *= r.read<int32_t>();
        r.skip(nameLength);
        if (r.pastEnd)
            return std::nullopt; // the name is cut: an unknown tensor
        r.skip(elements * (type == 0 ? 4 : 2));
        ++loaded;
    }
    if (loaded == 0) { // whisper.cpp's "empty model for testing"
        ctx.loaded = Loaded::Empty;
        return ctx;
    }
    if (loaded != expected)
        return std::nullopt; // not all tensors loaded
    return ctx;
}

} // namespace

void reset(const Script &next)
{
    std::lock_guard lock(mutex);
    script = next;
    rec = Record{};
    live.clear();
    liveStateSet.clear();
    visible = -1;
    runsInside = 0;
}

const Record &record()
{
    return rec;
}

int liveContexts()
{
    std::lock_guard lock(mutex);
    return int(live.size());
}

int liveStates()
{
    std::lock_guard lock(mutex);
    return int(liveStateSet.size());
}

whisper_full_params defaultFullParams(whisper_sampling_strategy strategy)
{
    whisper_full_params p{};
    p.strategy = strategy;
    p.n_threads = 4;
    p.n_max_text_ctx = 16384;
    p.offset_ms = 0;
    p.duration_ms = 0;
    p.translate = false;
    p.no_context = false;
    p.single_segment = false;
    p.print_special = true;
    p.print_progress = true;
    p.print_realtime = true;
    p.print_timestamps = true;
    p.language = "en";
    p.detect_language = false;
    p.temperature = 0.0f;
    p.greedy.best_of = strategy == WHISPER_SAMPLING_GREEDY ? 5 : 2;
    p.beam_search.beam_size = strategy == WHISPER_SAMPLING_BEAM_SEARCH ? 5 : -1;
    p.beam_search.patience = -1.0f;
    p.new_segment_callback = nullptr;
    p.new_segment_callback_user_data = nullptr;
    p.encoder_begin_callback = nullptr;
    p.encoder_begin_callback_user_data = nullptr;
    p.abort_callback = nullptr;
    p.abort_callback_user_data = nullptr;
    return p;
}

} // namespace whisperdouble

using namespace whisperdouble;

extern "C" {

void whisper_log_set(ggml_log_callback log_callback, void *user_data)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_log_set");
    rec.logCallbackSet = log_callback != nullptr;
    if (log_callback)
        log_callback(GGML_LOG_LEVEL_INFO, "whisper double: log check\n", user_data);
}

whisper_context_params whisper_context_default_params(void)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_context_default_params");
    return whisper_context_params{false, false, 0};
}

namespace {
whisper_context *initFromFile(const char *name, const char *path_model, whisper_context_params params, bool withState)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back(name);
    rec.modelPath = path_model ? path_model : "";
    rec.contextParams = params;
    throwAs(script.initThrows);
    if (script.failInit)
        return nullptr;
    const std::optional<whisper_context> model = loadModel(path_model);
    if (!model)
        return nullptr;
    auto *ctx = new whisper_context(*model);
    ctx->id = ++rec.contextsMade;
    ctx->withState = withState;
    live.insert(ctx);
    return ctx;
}
} // namespace

whisper_context *whisper_init_from_file_with_params(const char *path_model, whisper_context_params params)
{
    return initFromFile("whisper_init_from_file_with_params", path_model, params, true);
}

whisper_context *whisper_init_from_file_with_params_no_state(const char *path_model, whisper_context_params params)
{
    return initFromFile("whisper_init_from_file_with_params_no_state", path_model, params, false);
}

whisper_state *whisper_init_state(whisper_context *ctx)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_init_state");
    if (!ctx || !live.count(ctx)) {
        ++rec.badStates;
        return nullptr;
    }
    auto *state = new whisper_state{ctx, {}, -1};
    liveStateSet.insert(state);
    ++rec.statesMade;
    return state;
}

void whisper_free_state(whisper_state *state)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_free_state");
    if (!state)
        return; // whisper.cpp ignores a null state
    if (!liveStateSet.count(state)) {
        ++rec.badStates;
        return;
    }
    liveStateSet.erase(state);
    freedStates.insert(state); // kept allocated so a second free is seen, not a crash
    ++rec.statesFreed;
}

void whisper_free(whisper_context *ctx)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_free");
    if (!ctx || !live.count(ctx)) {
        ++rec.badFrees;
        return;
    }
    live.erase(ctx);
    freed.insert(ctx); // kept allocated so a second free is seen, not a crash
    ++rec.contextsFreed;
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_default_params");
    rec.strategyAsked = int(strategy);
    return defaultFullParams(strategy);
}

int whisper_full(whisper_context *ctx, whisper_full_params params, const float *samples, int n_samples)
{
    Script current;
    {
        std::lock_guard lock(mutex);
        rec.calls.push_back("whisper_full");
        if (!ctx->withState) { // whisper.cpp would use its missing state
            ++rec.fullWithoutState;
            return -1;
        }
        rec.fullParams = params;
        rec.language = params.language ? params.language : "";
        rec.fullParams.language = nullptr; // the caller's copy is gone after the run
        rec.samples = n_samples;
        rec.firstSample = n_samples > 0 && samples ? samples[0] : 0;
        ++rec.fullRuns;
        current = script;
        if (ctx->loaded == Loaded::Empty)
            current.segments.clear(); // nothing to recognise with
    }
    if (ctx->loaded == Loaded::Broken)
        throwAs(Throw::OutOfRange); // its vocabulary is missing
    // As whisper.cpp: a refused encoder start ends the run "successfully"
    // with what it has (nothing yet); an abort during the computation fails.
    if (params.encoder_begin_callback
        && !params.encoder_begin_callback(ctx, nullptr, params.encoder_begin_callback_user_data)) {
        std::lock_guard lock(mutex);
        visible = 0;
        return 0;
    }
    for (int waited = 0; current.runsUntilAborted && waited < 30000; ++waited) {
        if (params.abort_callback && params.abort_callback(params.abort_callback_user_data))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (params.abort_callback && params.abort_callback(params.abort_callback_user_data)) {
        std::lock_guard lock(mutex);
        visible = 0;
        return -6; // whisper.cpp's "failed to encode"
    }
    throwAs(current.fullThrows);
    if (current.fullResult != 0) {
        std::lock_guard lock(mutex);
        visible = 0;
        return current.fullResult;
    }
    if (params.new_segment_callback) {
        for (size_t i = 0; i < current.segments.size(); ++i) {
            {
                std::lock_guard lock(mutex);
                visible = int(i + 1);
            }
            params.new_segment_callback(ctx, nullptr, 1, params.new_segment_callback_user_data);
        }
    }
    std::lock_guard lock(mutex);
    visible = -1;
    return 0;
}

// While whisper_full runs, segments appear one at a time to the callback.
int whisper_full_n_segments(whisper_context *ctx)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_n_segments");
    if (ctx->loaded != Loaded::Whole)
        return 0;
    return visible < 0 ? int(script.segments.size()) : visible;
}

const char *whisper_full_get_segment_text(whisper_context *, int i_segment)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_get_segment_text");
    if (i_segment < 0 || size_t(i_segment) >= script.segments.size() || !script.segments[i_segment].text)
        return nullptr;
    return script.segments[i_segment].text->c_str();
}

int64_t whisper_full_get_segment_t0(whisper_context *, int i_segment)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_get_segment_t0");
    return i_segment >= 0 && size_t(i_segment) < script.segments.size() ? script.segments[i_segment].t0 : 0;
}

int64_t whisper_full_get_segment_t1(whisper_context *, int i_segment)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_get_segment_t1");
    return i_segment >= 0 && size_t(i_segment) < script.segments.size() ? script.segments[i_segment].t1 : 0;
}

int whisper_full_with_state(whisper_context *ctx, whisper_state *state, whisper_full_params params,
                            const float *samples, int n_samples)
{
    std::vector<Segment> answer;
    int result = 0;
    Throw throws = Throw::Nothing;
    bool untilAborted = false;
    int together = 0;
    {
        std::unique_lock lock(mutex);
        rec.calls.push_back("whisper_full_with_state");
        if (!ctx || !live.count(ctx) || !state || !liveStateSet.count(state) || state->ctx != ctx) {
            ++rec.badStates;
            return -1;
        }
        whisper_full_params kept = params;
        rec.language = params.language ? params.language : "";
        kept.language = nullptr; // the caller's copy is gone after the run
        rec.stateRuns.push_back(kept);
        rec.samples = n_samples;
        rec.firstSample = n_samples > 0 && samples ? samples[0] : 0;
        ++rec.fullRuns;
        const auto scripted = script.segmentsBySamples.find(n_samples);
        answer = scripted != script.segmentsBySamples.end() ? scripted->second : script.segments;
        const auto failing = script.fullResultBySamples.find(n_samples);
        result = failing != script.fullResultBySamples.end() ? failing->second : script.fullResult;
        throws = script.fullThrows;
        untilAborted = script.runsUntilAborted;
        together = script.runsTogether;
        if (ctx->loaded == Loaded::Empty)
            answer.clear();
        state->segments.clear();
        state->visible = 0;
        ++runsInside;
        rec.mostRunsAtOnce = std::max(rec.mostRunsAtOnce, runsInside);
        runsChanged.notify_all();
        runsChanged.wait_for(lock, std::chrono::seconds(30), [&] { return runsInside >= together; });
    }
    struct Leave {
        ~Leave()
        {
            std::lock_guard lock(mutex);
            --runsInside;
            runsChanged.notify_all();
        }
    } leave;
    if (ctx->loaded == Loaded::Broken)
        throwAs(Throw::OutOfRange);
    // A scripted failure comes at once, before the encoder (as a failed mel
    // computation does); the other runs compute on.
    throwAs(throws);
    if (result != 0)
        return result;
    if (params.encoder_begin_callback
        && !params.encoder_begin_callback(ctx, state, params.encoder_begin_callback_user_data))
        return 0;
    for (int waited = 0; untilAborted && waited < 30000; ++waited) {
        if (params.abort_callback && params.abort_callback(params.abort_callback_user_data))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (params.abort_callback && params.abort_callback(params.abort_callback_user_data))
        return -6;
    {
        std::lock_guard lock(mutex);
        state->segments = answer;
    }
    for (size_t i = 0; i < answer.size(); ++i) {
        {
            std::lock_guard lock(mutex);
            state->visible = int(i + 1);
        }
        if (params.new_segment_callback)
            params.new_segment_callback(ctx, state, 1, params.new_segment_callback_user_data);
    }
    std::lock_guard lock(mutex);
    state->visible = -1;
    return 0;
}

int whisper_full_n_segments_from_state(whisper_state *state)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_n_segments_from_state");
    if (!liveStateSet.count(state)) {
        ++rec.badStates;
        return 0;
    }
    return state->visible < 0 ? int(state->segments.size()) : state->visible;
}

const char *whisper_full_get_segment_text_from_state(whisper_state *state, int i_segment)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_get_segment_text_from_state");
    if (!liveStateSet.count(state)) {
        ++rec.badStates;
        return nullptr;
    }
    if (i_segment < 0 || size_t(i_segment) >= state->segments.size() || !state->segments[i_segment].text)
        return nullptr;
    return state->segments[i_segment].text->c_str();
}

int64_t whisper_full_get_segment_t0_from_state(whisper_state *state, int i_segment)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_get_segment_t0_from_state");
    if (!liveStateSet.count(state)) {
        ++rec.badStates;
        return 0;
    }
    return i_segment >= 0 && size_t(i_segment) < state->segments.size() ? state->segments[i_segment].t0 : 0;
}

int64_t whisper_full_get_segment_t1_from_state(whisper_state *state, int i_segment)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_get_segment_t1_from_state");
    if (!liveStateSet.count(state)) {
        ++rec.badStates;
        return 0;
    }
    return i_segment >= 0 && size_t(i_segment) < state->segments.size() ? state->segments[i_segment].t1 : 0;
}

} // extern "C"
