#include "whisperdouble.h"

#include <algorithm>
#include <mutex>
#include <set>

struct whisper_context {
    int id;
};

namespace whisperdouble {
namespace {
std::mutex mutex;
Script script;
Record rec;
std::set<whisper_context *> live;
std::set<whisper_context *> freed;
int visible = -1; // segments seen so far by a running whisper_full; -1: all
} // namespace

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
    if (script.failInit)
        return nullptr;
    auto *ctx = new whisper_context{++rec.contextsMade};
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
        current = script;
    }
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
int whisper_full_n_segments(whisper_context *)
{
    std::lock_guard lock(mutex);
    rec.calls.push_back("whisper_full_n_segments");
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
