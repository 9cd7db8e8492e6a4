#include "whispermodelfile.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vintrel {

namespace {

constexpr uint32_t ggmlMagic = 0x67676d6c; // "ggml"
constexpr int32_t fftBins = 201;           // whisper's 400-point FFT
constexpr int tensorHeaderBytes = 12;      // n_dims, name length, type

// ggml types a whisper model is written with: elements per block, bytes per block.
struct TypeSize {
    int64_t block = 0;
    int64_t bytes = 0;
};

TypeSize typeSize(int32_t type)
{
    switch (type) {
    case 0: return {1, 4};      // F32
    case 1: return {1, 2};      // F16
    case 2: return {32, 18};    // Q4_0
    case 3: return {32, 20};    // Q4_1
    case 6: return {32, 22};    // Q5_0
    case 7: return {32, 24};    // Q5_1
    case 8: return {32, 34};    // Q8_0
    case 10: return {256, 84};  // Q2_K
    case 11: return {256, 110}; // Q3_K
    case 12: return {256, 144}; // Q4_K
    case 13: return {256, 176}; // Q5_K
    case 14: return {256, 210}; // Q6_K
    case 30: return {1, 2};     // BF16
    default: return {};
    }
}

// The file's ftype names the type of the large matrices.
int32_t weightTypeOf(int32_t ftype)
{
    switch (ftype) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 7: return 8;
    case 8: return 6;
    case 9: return 7;
    case 10: return 10;
    case 11: return 11;
    case 12: return 12;
    case 13: return 13;
    case 14: return 14;
    case 24: return 30;
    default: return -1; // whisper.cpp aborts the program on these
    }
}

struct Tensor {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    int32_t type = 0;
    bool seen = false;
};

// Bytes whisper.cpp reads for the tensor; -1 when its width does not split
// into whole blocks (ggml aborts on that).
int64_t tensorBytes(const Tensor &t)
{
    const TypeSize size = typeSize(t.type);
    if (size.block <= 0 || t.ne[0] % size.block != 0)
        return -1;
    return t.ne[0] / size.block * size.bytes * t.ne[1] * t.ne[2] * t.ne[3];
}

struct Hparams {
    int32_t nVocab, nAudioCtx, nAudioState, nAudioHead, nAudioLayer;
    int32_t nTextCtx, nTextState, nTextHead, nTextLayer, nMels, ftype;
};

// Sizes any released whisper model has, with room to spare; beyond them a
// header is damaged (and whisper.cpp would index past its own tables).
bool plausible(const Hparams &h)
{
    auto within = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // English-only, multilingual, and large-v3 with one more language.
    return within(h.nVocab, 51864, 51866) && within(h.nAudioCtx, 1, 1500) && within(h.nAudioState, 1, 8192)
           && within(h.nAudioHead, 1, 128) && within(h.nAudioLayer, 1, 128) && within(h.nTextCtx, 1, 448)
           && within(h.nTextState, 1, 8192) && within(h.nTextHead, 1, 128) && within(h.nTextLayer, 1, 128)
           && within(h.nMels, 1, 512) && h.nAudioState == h.nTextState && h.nAudioState % h.nAudioHead == 0
           && h.nTextState % h.nTextHead == 0;
}

// Every tensor whisper.cpp makes for these hyperparameters, by name.
std::map<std::string, Tensor> expectedTensors(const Hparams &h, int32_t wtype)
{
    const int32_t f32 = 0;
    const int32_t vtype = wtype == f32 ? f32 : 1; // the convolutions
    std::map<std::string, Tensor> out;
    auto add = [&out](const std::string &name, int32_t type, std::initializer_list<int64_t> dims) {
        Tensor t;
        t.type = type;
        int i = 0;
        for (int64_t d : dims)
            t.ne[size_t(i++)] = d;
        out[name] = t;
    };
    const int64_t s = h.nAudioState;
    add("encoder.positional_embedding", f32, {s, h.nAudioCtx});
    add("encoder.conv1.weight", vtype, {3, h.nMels, s});
    add("encoder.conv1.bias", f32, {1, s});
    add("encoder.conv2.weight", vtype, {3, s, s});
    add("encoder.conv2.bias", f32, {1, s});
    add("encoder.ln_post.weight", f32, {s});
    add("encoder.ln_post.bias", f32, {s});
    auto block = [&](const std::string &p, int64_t w) {
        add(p + "mlp_ln.weight", f32, {w});
        add(p + "mlp_ln.bias", f32, {w});
        add(p + "mlp.0.weight", wtype, {w, 4 * w});
        add(p + "mlp.0.bias", f32, {4 * w});
        add(p + "mlp.2.weight", wtype, {4 * w, w});
        add(p + "mlp.2.bias", f32, {w});
        add(p + "attn_ln.weight", f32, {w});
        add(p + "attn_ln.bias", f32, {w});
        add(p + "attn.query.weight", wtype, {w, w});
        add(p + "attn.query.bias", f32, {w});
        add(p + "attn.key.weight", wtype, {w, w});
        add(p + "attn.value.weight", wtype, {w, w});
        add(p + "attn.value.bias", f32, {w});
        add(p + "attn.out.weight", wtype, {w, w});
        add(p + "attn.out.bias", f32, {w});
    };
    for (int i = 0; i < h.nAudioLayer; ++i)
        block("encoder.blocks." + std::to_string(i) + ".", s);
    const int64_t t = h.nTextState;
    add("decoder.positional_embedding", f32, {t, h.nTextCtx});
    add("decoder.token_embedding.weight", wtype, {t, h.nVocab});
    add("decoder.ln.weight", f32, {t});
    add("decoder.ln.bias", f32, {t});
    for (int i = 0; i < h.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        block(p, t);
        add(p + "cross_attn_ln.weight", f32, {t});
        add(p + "cross_attn_ln.bias", f32, {t});
        add(p + "cross_attn.query.weight", wtype, {t, t});
        add(p + "cross_attn.query.bias", f32, {t});
        add(p + "cross_attn.key.weight", wtype, {t, t});
        add(p + "cross_attn.value.weight", wtype, {t, t});
        add(p + "cross_attn.value.bias", f32, {t});
        add(p + "cross_attn.out.weight", wtype, {t, t});
        add(p + "cross_attn.out.bias", f32, {t});
    }
    return out;
}

// Buffered reads from an open file, never past its size.
class Reader {
public:
    Reader(int fd, int64_t size) : m_fd(fd), m_size(size) {}

    int64_t left() const { return m_size - m_pos; }

    bool read(void *out, int64_t n)
    {
        if (n < 0 || n > left())
            return false;
        auto *dst = static_cast<char *>(out);
        while (n > 0) {
            if (m_bufPos == int64_t(m_buf.size()) && !fill())
                return false;
            const int64_t take = std::min(n, int64_t(m_buf.size()) - m_bufPos);
            std::memcpy(dst, m_buf.data() + m_bufPos, size_t(take));
            dst += take;
            n -= take;
            m_bufPos += take;
            m_pos += take;
        }
        return true;
    }
    template <class T>
    bool read(T &value)
    {
        return read(&value, sizeof value);
    }
    bool skip(int64_t n)
    {
        if (n < 0 || n > left())
            return false;
        const int64_t buffered = int64_t(m_buf.size()) - m_bufPos;
        if (n <= buffered) {
            m_bufPos += n;
        } else {
            m_buf.clear();
            m_bufPos = 0;
            m_filePos = m_pos + n;
        }
        m_pos += n;
        return true;
    }

private:
    bool fill()
    {
        m_buf.resize(size_t(std::min<int64_t>(64 * 1024, m_size - m_filePos)));
        m_bufPos = 0;
        size_t got = 0;
        while (got < m_buf.size()) {
            const ssize_t r = ::pread(m_fd, m_buf.data() + got, m_buf.size() - got, off_t(m_filePos + int64_t(got)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        m_filePos += int64_t(got);
        return !m_buf.empty();
    }

    int m_fd;
    int64_t m_size;
    int64_t m_pos = 0;     // logical position
    int64_t m_filePos = 0; // where the buffer's next fill starts
    std::vector<char> m_buf;
    int64_t m_bufPos = 0;
};

WhisperModelCheck walk(Reader &r)
{
    uint32_t magic = 0;
    if (!r.read(magic) || magic != ggmlMagic)
        return r.left() == 0 && magic == 0 ? WhisperModelCheck::Damaged : WhisperModelCheck::NotAModel;

    Hparams h{};
    if (!r.read(h))
        return WhisperModelCheck::Damaged;
    const int32_t wtype = weightTypeOf(h.ftype % 1000); // the rest is a quantisation version
    if (h.ftype < 0 || wtype < 0 || !plausible(h))
        return WhisperModelCheck::Damaged;

    int32_t melCount = 0;
    int32_t fftCount = 0;
    if (!r.read(melCount) || !r.read(fftCount) || melCount != h.nMels || fftCount != fftBins
        || !r.skip(int64_t(melCount) * fftCount * 4))
        return WhisperModelCheck::Damaged;

    int32_t words = 0;
    if (!r.read(words) || words < 0 || words > h.nVocab)
        return WhisperModelCheck::Damaged;
    for (int32_t i = 0; i < words; ++i) {
        uint32_t length = 0;
        if (!r.read(length) || length > 1024 || !r.skip(length))
            return WhisperModelCheck::Damaged;
    }

    std::map<std::string, Tensor> expected = expectedTensors(h, wtype);
    size_t loaded = 0;
    while (r.left() > 0) {
        int32_t dims = 0;
        int32_t nameLength = 0;
        int32_t type = 0;
        if (!r.read(dims) || !r.read(nameLength) || !r.read(type))
            return WhisperModelCheck::Damaged;
        if (dims < 1 || dims > 4 || nameLength < 1 || nameLength > 256 || typeSize(type).block == 0)
            return WhisperModelCheck::Damaged;
        std::array<int64_t, 4> ne{1, 1, 1, 1};
        for (int i = 0; i < dims; ++i) {
            int32_t d = 0;
            if (!r.read(d) || d < 1)
                return WhisperModelCheck::Damaged;
            ne[size_t(i)] = d;
        }
        std::string name(size_t(nameLength), '\0');
        if (!r.read(name.data(), nameLength))
            return WhisperModelCheck::Damaged;
        const auto it = expected.find(name);
        if (it == expected.end() || it->second.seen)
            return WhisperModelCheck::Damaged;
        Tensor &t = it->second;
        if (ne != t.ne)
            return WhisperModelCheck::Damaged;
        const int64_t bytes = tensorBytes(t);
        // whisper.cpp accepts the file's type when it gives the same byte count.
        const TypeSize fileType = typeSize(type);
        const int64_t elements = ne[0] * ne[1] * ne[2] * ne[3];
        if (bytes < 0 || elements * fileType.bytes / typeSize(t.type).block != bytes || !r.skip(bytes))
            return WhisperModelCheck::Damaged;
        t.seen = true;
        ++loaded;
    }
    return loaded == expected.size() ? WhisperModelCheck::Usable : WhisperModelCheck::Damaged;
}

} // namespace

WhisperModelCheck checkWhisperModelFile(const QString &path)
{
    // Non-blocking, so a FIFO in the model's place cannot hang the check.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return WhisperModelCheck::NotAModel;
    struct stat st {};
    WhisperModelCheck result = WhisperModelCheck::NotAModel;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        Reader reader(fd, int64_t(st.st_size));
        result = walk(reader);
    }
    ::close(fd);
    return result;
}

} // namespace vintrel
