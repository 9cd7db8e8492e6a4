/* A stand-in for whisper.cpp's public header, for tests: it declares only
 * what Vintrel calls, with the signatures of whisper.cpp's C API (1.5-1.9),
 * so the backend compiles unchanged against this and against the real one. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_context;
struct whisper_state;

enum ggml_log_level {
    GGML_LOG_LEVEL_ERROR = 2,
    GGML_LOG_LEVEL_WARN = 3,
    GGML_LOG_LEVEL_INFO = 4,
    GGML_LOG_LEVEL_DEBUG = 5,
};
typedef void (*ggml_log_callback)(enum ggml_log_level level, const char *text, void *user_data);

struct whisper_context_params {
    bool use_gpu;
    bool flash_attn;
    int gpu_device;
};

enum whisper_sampling_strategy {
    WHISPER_SAMPLING_GREEDY,
    WHISPER_SAMPLING_BEAM_SEARCH,
};

typedef void (*whisper_new_segment_callback)(struct whisper_context *ctx, struct whisper_state *state, int n_new,
                                             void *user_data);
typedef bool (*whisper_encoder_begin_callback)(struct whisper_context *ctx, struct whisper_state *state,
                                               void *user_data);
typedef bool (*ggml_abort_callback)(void *data);

struct whisper_full_params {
    enum whisper_sampling_strategy strategy;
    int n_threads;
    int n_max_text_ctx;
    int offset_ms;
    int duration_ms;
    bool translate;
    bool no_context;
    bool single_segment;
    bool print_special;
    bool print_progress;
    bool print_realtime;
    bool print_timestamps;
    const char *language;
    bool detect_language;
    float temperature;
    struct {
        int best_of;
    } greedy;
    struct {
        int beam_size;
        float patience;
    } beam_search;
    whisper_new_segment_callback new_segment_callback;
    void *new_segment_callback_user_data;
    whisper_encoder_begin_callback encoder_begin_callback;
    void *encoder_begin_callback_user_data;
    ggml_abort_callback abort_callback;
    void *abort_callback_user_data;
};

void whisper_log_set(ggml_log_callback log_callback, void *user_data);

struct whisper_context_params whisper_context_default_params(void);
struct whisper_context *whisper_init_from_file_with_params(const char *path_model,
                                                           struct whisper_context_params params);
void whisper_free(struct whisper_context *ctx);

struct whisper_context *whisper_init_from_file_with_params_no_state(const char *path_model,
                                                                    struct whisper_context_params params);
struct whisper_state *whisper_init_state(struct whisper_context *ctx);
void whisper_free_state(struct whisper_state *state);

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy);
int whisper_full(struct whisper_context *ctx, struct whisper_full_params params, const float *samples,
                 int n_samples);
int whisper_full_n_segments(struct whisper_context *ctx);
const char *whisper_full_get_segment_text(struct whisper_context *ctx, int i_segment);
int64_t whisper_full_get_segment_t0(struct whisper_context *ctx, int i_segment);
int64_t whisper_full_get_segment_t1(struct whisper_context *ctx, int i_segment);

int whisper_full_with_state(struct whisper_context *ctx, struct whisper_state *state,
                            struct whisper_full_params params, const float *samples, int n_samples);
int whisper_full_n_segments_from_state(struct whisper_state *state);
const char *whisper_full_get_segment_text_from_state(struct whisper_state *state, int i_segment);
int64_t whisper_full_get_segment_t0_from_state(struct whisper_state *state, int i_segment);
int64_t whisper_full_get_segment_t1_from_state(struct whisper_state *state, int i_segment);

#ifdef __cplusplus
}
#endif
