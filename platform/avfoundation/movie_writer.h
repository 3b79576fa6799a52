// Writing length-prefixed H.264 samples into an MP4 file with libavformat, copied as they are.
// Internal to the library.
#pragma once

#include <memory>
#include <string>

#include "platform/avfoundation/AVCaptureSamples.h"

namespace avf {

class MovieWriter {
 public:
  MovieWriter();
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // Why a recording failed; the movie output turns it into an AVError code.
  enum class Failure { None, FileExists, NoData, Storage, Other };

  // Creates the file, which must not exist yet. `fragmentInterval` valid: a fragmented movie.
  // False with `failure` and `error` set on failure.
  bool open(const std::string& path, CMTime fragmentInterval, Failure* failure, std::string* error);
  // Adds one video sample. Samples before the first sync sample are skipped. A sample in a new
  // format (a size change) carries that format's parameter sets in front of its own NAL units.
  // False once writing has failed (the first failure is kept).
  bool write(CMSampleBufferRef sample);
  // Writes the index and closes the file. False with the first failure of the recording; a
  // recording without any written sample fails and its file is removed.
  bool finish(Failure* failure, std::string* error);
  int64_t samplesWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace avf
