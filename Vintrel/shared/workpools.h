#pragma once

#include <QThreadPool>

// Our long or disk-bound work runs on pools of its own, never on Qt's global
// pool: the raster paint engine waits on that one, so a task stuck on a file
// there would freeze painting. Separate pools also keep a slow task of one kind
// (a stuck search read, a long import) from holding up the others.
namespace vintrel::pools {

// Library search over many recordings' texts.
QThreadPool *search();
// Saving captures into the library and importing files (copy, measure, mix).
QThreadPool *saving();
// Transcriptions: one at a time, each using several threads itself.
QThreadPool *transcription();
// The other tracks of the meeting that a transcription task decodes at the
// same time as its first track (that one runs on the task's own thread).
QThreadPool *transcriptionTracks();
// Small reads and writes for the views: a memo, a summary, a settings value,
// a screen sample's JPEG.
QThreadPool *files();

} // namespace vintrel::pools
