// The two captures that end the process when their result is complete: one JPEG photo, taken a
// second after the session starts, and one movie, finished by "stop-mp4" (or by "quit" and the end
// of input, which finish it before the process ends).
#pragma once

#include <memory>

#include <AVFoundation/AVFoundation.h>

class Capture;

// How long the photo request waits after the session has started, so that the device has settled.
inline constexpr int64_t kPhotoDelayNanoseconds = NSEC_PER_SEC;

// Asks `output` for one photo, with `capture` as delegate, one second from now on the main queue.
void schedulePhotoRequest(const std::shared_ptr<AVCapturePhotoOutput>& output,
                          const std::shared_ptr<AVCapturePhotoSettings>& settings,
                          Capture* capture);

// "stop-mp4": tells the movie output of the running "mp4" capture to stop recording. False, with
// nothing done, when `output` holds no movie file output.
bool stopMovieRecording(Capture* capture);

// How long "quit" or the end of input waits for a movie being recorded to be finished.
inline constexpr int64_t kMovieFinishWaitNanoseconds = 10 * NSEC_PER_SEC;

// Ends the process on "quit" or at the end of input. A movie still being recorded is finished
// first, so that its file is playable: the recording-finished callback then ends the process.
// Should it not come within kMovieFinishWaitNanoseconds, the process ends all the same, saying so
// on standard error, with status 1.
void terminateAfterMovie(Capture* capture, NSApplication* app);
