#pragma once
// A whisper model file small enough for tests, in the ggml layout whisper.cpp
// reads: magic, hyperparameters, mel filters, vocabulary, then every tensor
// (dimensions, name, type, data) with fixed pseudo-random weights. The
// vocabulary has the multilingual size, so whisper.cpp treats it like a real
// multilingual model (special tokens, languages); the widths are tiny. The
// weights are random except where the decoder is made to say one word per
// window, so a run is short and its result known.
#include <QByteArray>
#include <QList>

class QIODevice;

namespace vintrel::test {

struct TinyWhisperModel {
    int vocabulary = 51865; // multilingual
    int audioContext = 1500;
    int width = 4;          // n_audio_state = n_text_state
    int heads = 1;
    int audioLayers = 1;
    int textContext = 448;
    int textLayers = 1;
    int mels = 80;
    int ftype = 1;          // F16 matrices
    quint32 seed = 1;
    int spokenToken = 100; // "こんにちは": what every 30 s window decodes to
    QList<QByteArray> words; // the text tokens; empty: made-up ones
    float weightScale = 0.5f; // random weights lie in [-scale, scale)
};

// Where the parts of a written file begin, to cut it in the right place.
struct TinyWhisperLayout {
    qint64 melFilters = 0; // right after magic and hyperparameters
    qint64 vocabulary = 0;
    qint64 weights = 0;    // first tensor header
    qint64 lastTensorData = 0;
    int tensors = 0;
};

QByteArray tinyWhisperModel(const TinyWhisperModel &dims = {}, TinyWhisperLayout *layout = nullptr);
// The same written straight to the device, for models of real size.
bool writeTinyWhisperModel(const TinyWhisperModel &dims, QIODevice *device);

} // namespace vintrel::test
