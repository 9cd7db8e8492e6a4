#include "whisperdouble.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

// What whisper.cpp made of the model file.
enum class Loaded { Whole, Empty, Broken };

struct whisper_context {
    int id;
    Loaded loaded;
    int32_t nVocab;
    int32_t nTextState;
};

namespace whisperdouble {
namespace {
std::mutex mutex;
Script script;
Record rec;
std::set<whisper_context *> live;
std::set<whisper_context *> freed;
int visible = -1; // segments seen so far by a running whisper_full; -1: all
constexpr uint32_t modelMagic = 0x67676d6c; // "ggml"
constexpr int32_t melCount = 80;
constexpr int32_t fftCount = 201;

int64_t weightBytes(int32_t nVocab, int32_t nTextState)
{
    return int64_t(nVocab) * nTextState / 2;
}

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

// Reads the file the way whisper.cpp's loader does. Its reads past the end
// yield zeros, so a cut file is not noticed until its weights are counted.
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
    const size_t rest = r.bytes.size() - r.at;
    if (rest < 12) { // not even one tensor header: whisper.cpp's "empty model for testing"
        ctx.loaded = Loaded::Empty;
        return ctx;
    }
    if (int64_t(rest) < weightBytes(ctx.nVocab, ctx.nTextState))
        return std::nullopt; // not all tensors loaded
    return ctx;
}

} // namespace

std::string modelFileBytes(ModelFile kind)
{
    std::string out;
    auto put = [&out](auto value) { out.append(reinterpret_cast<const char *>(&value), sizeof value); };
    put(modelMagic);
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
    for (int32_t h : {int32_t(modelVocabulary), 1500, 384, 6, 4, 448, int32_t(modelTextState), 6, 4, melCount, 1})
        put(h);
    put(melCount);
    put(fftCount);
    out.append(size_t(melCount) * fftCount * 4, '\0');
    put(int32_t(modelVocabulary));
    for (int i = 0; i < modelVocabulary; ++i) {
        const std::string word = "w" + std::to_string(i);
        put(uint32_t(word.size()));
        out += word;
    }
    if (kind == ModelFile::Whole)
        out.append(size_t(weightBytes(modelVocabulary, modelTextState)), '\x11');
    return out;
}

void reset(const Script &next)
{
    std::lock_guard lock(mutex);
    script = next;
    rec = Record{};
    live.clear();
    visible = -1;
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

whisper_context *whisper_init_from_file_with_params(const char *path_model, whisper_context_params params)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_init_from_file_with_params");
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
    live.insert(ctx);
    return ctx;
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

int whisper_model_n_vocab(whisper_context *ctx)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_model_n_vocab");
    return ctx->nVocab;
}

int whisper_model_n_text_state(whisper_context *ctx)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_model_n_text_state");
    return ctx->nTextState;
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

} // extern "C"
