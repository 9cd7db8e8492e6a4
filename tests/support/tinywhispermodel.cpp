#include "tinywhispermodel.h"

#include <QIODevice>

#include <cstdint>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace vintrel::test {

namespace {

uint16_t toHalf(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = int32_t((bits >> 23) & 0xff) - 127 + 15;
    const uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0)
        return uint16_t(sign); // tiny values flush to zero
    if (exponent >= 31)
        return uint16_t(sign | 0x7c00u);
    return uint16_t(sign | uint32_t(exponent) << 10 | mantissa >> 13);
}

class Writer {
public:
    Writer(quint32 seed, QIODevice *sink) : m_state(0x9E3779B97F4A7C15ull ^ seed), m_sink(sink) {}

    QByteArray out;

    // Where the next byte goes in the whole file.
    qint64 pos() const { return m_flushed + out.size(); }
    // With a sink, what is written so far leaves memory (models of real size
    // are gigabytes).
    void flush()
    {
        if (!m_sink || out.isEmpty())
            return;
        if (m_sink->write(out) != out.size())
            m_failed = true;
        m_flushed += out.size();
        out.clear();
    }
    bool failed() const { return m_failed; }

    template <class T>
    void put(T value)
    {
        out.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    // Uniform in [-1, 1), the same on every machine.
    float next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return float(double(m_state >> 40) / double(1ull << 24) * 2.0 - 1.0);
    }

    // One tensor: n_dims, name length, type, dims, name, then the values
    // (`fill` < 0: random times -fill; else that constant).
    void tensor(const std::string &name, bool half, std::initializer_list<int> dims, float fill,
                TinyWhisperLayout *layout, const std::function<float(int64_t, float)> &shape = {})
    {
        put(int32_t(dims.size()));
        put(int32_t(name.size()));
        put(int32_t(half ? 1 : 0));
        int64_t count = 1;
        for (int d : dims) {
            put(int32_t(d));
            count *= d;
        }
        out += QByteArray::fromStdString(name);
        if (layout) {
            layout->lastTensorData = pos();
            ++layout->tensors;
        }
        for (int64_t i = 0; i < count; ++i) {
            if ((i & 0xfffff) == 0xfffff)
                flush();
            float v = fill < 0 ? next() * -fill : fill;
            if (shape)
                v = shape(i, v);
            if (half)
                put(toHalf(v));
            else
                put(v);
        }
    }

private:
    uint64_t m_state;
    QIODevice *m_sink;
    qint64 m_flushed = 0;
    bool m_failed = false;
};

} // namespace

namespace {

bool writeModel(const TinyWhisperModel &m, TinyWhisperLayout *layout, Writer &w)
{
    TinyWhisperLayout local;
    TinyWhisperLayout *at = layout ? layout : &local;
    *at = {};
    w.put(uint32_t(0x67676d6c));
    for (int h : {m.vocabulary, m.audioContext, m.width, m.heads, m.audioLayers, m.textContext, m.width, m.heads,
                  m.textLayers, m.mels, m.ftype})
        w.put(int32_t(h));

    // Mel filters: each band a small triangle, as the real ones are.
    at->melFilters = w.pos();
    w.put(int32_t(m.mels));
    w.put(int32_t(201));
    for (int mel = 0; mel < m.mels; ++mel) {
        const int centre = 1 + mel * 199 / std::max(m.mels - 1, 1);
        for (int bin = 0; bin < 201; ++bin)
            w.put(std::max(0.0f, 1.0f - std::abs(float(bin - centre)) / 2.0f) * 0.01f);
    }

    // The text tokens, as in the real multilingual files: whisper.cpp adds
    // the special ones after them. " " must be there (it is suppressed by id).
    at->vocabulary = w.pos();
    const int textTokens = m.words.isEmpty() ? 50257 : int(m.words.size());
    w.put(int32_t(textTokens));
    for (int i = 0; i < textTokens; ++i) {
        std::string word;
        if (!m.words.isEmpty()) {
            word = m.words[i].toStdString();
        } else {
            word = i == 220 ? std::string(" ") : std::string(1, char('a' + i % 26));
            if (i != 220 && i % 3 == 0)
                word.insert(0, 1, ' ');
            if (i == m.spokenToken)
                word = "こんにちは";
        }
        w.put(uint32_t(word.size()));
        w.out += QByteArray::fromStdString(word);
    }

    at->weights = w.pos();
    const bool half = m.ftype == 1;
    const int s = m.width;
    const float weight = -m.weightScale; // random in [-scale, scale)
    auto block = [&](const std::string &p, bool cross) {
        w.tensor(p + "mlp_ln.weight", false, {s}, 1.0f, at);
        w.tensor(p + "mlp_ln.bias", false, {s}, 0.0f, at);
        w.tensor(p + "mlp.0.weight", half, {s, 4 * s}, weight, at);
        w.tensor(p + "mlp.0.bias", false, {4 * s}, weight, at);
        w.tensor(p + "mlp.2.weight", half, {4 * s, s}, weight, at);
        w.tensor(p + "mlp.2.bias", false, {s}, weight, at);
        w.tensor(p + "attn_ln.weight", false, {s}, 1.0f, at);
        w.tensor(p + "attn_ln.bias", false, {s}, 0.0f, at);
        w.tensor(p + "attn.query.weight", half, {s, s}, weight, at);
        w.tensor(p + "attn.query.bias", false, {s}, weight, at);
        w.tensor(p + "attn.key.weight", half, {s, s}, weight, at);
        w.tensor(p + "attn.value.weight", half, {s, s}, weight, at);
        w.tensor(p + "attn.value.bias", false, {s}, weight, at);
        w.tensor(p + "attn.out.weight", half, {s, s}, weight, at);
        w.tensor(p + "attn.out.bias", false, {s}, weight, at);
        if (!cross)
            return;
        w.tensor(p + "cross_attn_ln.weight", false, {s}, 1.0f, at);
        w.tensor(p + "cross_attn_ln.bias", false, {s}, 0.0f, at);
        w.tensor(p + "cross_attn.query.weight", half, {s, s}, weight, at);
        w.tensor(p + "cross_attn.query.bias", false, {s}, weight, at);
        w.tensor(p + "cross_attn.key.weight", half, {s, s}, weight, at);
        w.tensor(p + "cross_attn.value.weight", half, {s, s}, weight, at);
        w.tensor(p + "cross_attn.value.bias", false, {s}, weight, at);
        w.tensor(p + "cross_attn.out.weight", half, {s, s}, weight, at);
        w.tensor(p + "cross_attn.out.bias", false, {s}, weight, at);
    };
    w.tensor("encoder.positional_embedding", false, {s, m.audioContext}, weight, at);
    w.tensor("encoder.conv1.weight", half, {3, m.mels, s}, weight, at);
    w.tensor("encoder.conv1.bias", false, {1, s}, weight, at);
    w.tensor("encoder.conv2.weight", half, {3, s, s}, weight, at);
    w.tensor("encoder.conv2.bias", false, {1, s}, weight, at);
    w.tensor("encoder.ln_post.weight", false, {s}, 1.0f, at);
    w.tensor("encoder.ln_post.bias", false, {s}, 0.0f, at);
    for (int i = 0; i < m.audioLayers; ++i)
        block("encoder.blocks." + std::to_string(i) + ".", false);
    w.tensor("decoder.positional_embedding", false, {s, m.textContext}, weight, at);
    // The decoder's last layer norm scales by 0 and adds 1s: whatever it
    // heard, its output is all ones.
    w.tensor("decoder.ln.weight", false, {s}, 0.0f, at);
    w.tensor("decoder.ln.bias", false, {s}, 1.0f, at);
    for (int i = 0; i < m.textLayers; ++i)
        block("decoder.blocks." + std::to_string(i) + ".", true);
    // The largest tensor last, so a file cut short ends inside it. With the
    // decoder's output all ones (above), a token's logit is the sum of its
    // row: one word, then the end of the text, score far above the rest, so
    // every window decodes to that word at once, with no fallbacks.
    const int endOfText = 50257; // multilingual
    w.tensor("decoder.token_embedding.weight", half, {s, m.vocabulary}, -0.01f, at,
             [&](int64_t i, float v) {
                 const int64_t token = i / s;
                 if (token == m.spokenToken)
                     return 20.0f / float(s);
                 if (token == endOfText)
                     return 25.0f / float(s);
                 return v;
             });
    w.flush();
    return !w.failed();
}

} // namespace

QByteArray tinyWhisperModel(const TinyWhisperModel &m, TinyWhisperLayout *layout)
{
    Writer w(m.seed, nullptr);
    writeModel(m, layout, w);
    return w.out;
}

bool writeTinyWhisperModel(const TinyWhisperModel &m, QIODevice *device)
{
    Writer w(m.seed, device);
    return writeModel(m, nullptr, w);
}

} // namespace vintrel::test
