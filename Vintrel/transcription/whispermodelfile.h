#pragma once
// A look at a ggml whisper model file before whisper.cpp loads it. whisper.cpp
// trusts the file: a cut one loads with the missing bytes left as they were
// (a model 1,000 bytes short "works"), a failed load keeps the memory it took,
// and some damaged headers end the program (an unknown weight type, widths
// that do not split into heads). The file is walked as whisper.cpp reads it,
// without reading the weights, and must hold exactly what its header implies.
#include <QString>

#include <cstdint>

namespace vintrel {

enum class WhisperModelCheck {
    Usable,
    NotAModel, // missing, unreadable, not a regular file, or not a ggml model
    Damaged,   // a ggml model whose contents do not match its header
};

WhisperModelCheck checkWhisperModelFile(const QString &path);

} // namespace vintrel
