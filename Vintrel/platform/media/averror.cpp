/*
 * Turns an FFmpeg error code into a Japanese message, trying known FFmpeg codes first, then system
 * errors, then a general text with the number.
 */
#include "averror.h"

#include "Vintrel/shared/files.h"

extern "C" {
#include <libavutil/error.h>
}

namespace vintrel::ffmpeg {

QString avErrorText(int code)
{
    switch (code) {
    case AVERROR_INVALIDDATA:
        return QStringLiteral("音声として読めないデータです");
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_ENCODER_NOT_FOUND:
    case AVERROR_MUXER_NOT_FOUND:
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR_FILTER_NOT_FOUND:
    case AVERROR_OPTION_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
        return QStringLiteral("この形式には対応していません");
    case AVERROR_STREAM_NOT_FOUND:
        return QStringLiteral("音声が入っていません");
    case AVERROR_EOF:
        return QStringLiteral("ファイルが途中で終わっています");
    // An errno value too, but matched here it gets this text and not the one from
    // fileErrorReason().
    case AVERROR(ENOMEM):
        return QStringLiteral("メモリが足りません");
    default:
        break;
    }
    // FFmpeg carries system errors as negative errno values.
    if (code < 0 && code > -4096)
        return fileErrorReason(-code);
    // Reached by zero, positive codes and FFmpeg's own tags without a case above, which lie far
    // below -4096.
    return QStringLiteral("音声を処理できませんでした（FFmpeg のエラー番号 ") + QString::number(code) + u'）';
}

} // namespace vintrel::ffmpeg
