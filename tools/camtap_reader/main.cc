// camtap-reader: checks a file written by camtap's "h264" or "pcm" capture, says what it holds
// (one JSON object on standard output) and can write the video as an H.264 elementary stream or
// the audio as a WAV file. With --salvage it keeps what lies before the first bad record (a file
// cut short by a kill or a full disk) instead of refusing the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/camtap_reader/sample_file.h"

namespace {

// Returns the exit status for a bad command line, 2, so a caller can tell it from the 1 given when
// reading or writing fails.
int usage() {
  std::fprintf(stderr,
               "usage: camtap-reader h264 <capture file> [--out <file.h264>] [--salvage]\n"
               "       camtap-reader pcm <capture file> [--out <file.wav>] [--salvage]\n");
  return 2;
}

// The capture file, mapped read-only for as long as the reader runs.
class MappedFile {
 public:
  // data_ is null before mmap and MAP_FAILED after a failed one, and neither may be unmapped. One
  // object owns both the mapping and the descriptor, which is why it is passed by reference.
  ~MappedFile() {
    if (data_ && data_ != MAP_FAILED) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  // Meant to be called once per object. data() may be used only after this returned true.
  bool open(const std::string& path, std::string* error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // fstat runs only when the open succeeded, so errno belongs to whichever call failed.
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is accepted without a mapping; the readers then
    // see no records at all.
    if (size_ == 0) return true;
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (data_ == MAP_FAILED) {
      *error = std::strerror(errno);
      return false;
    }
    return true;
  }
  const uint8_t* data() const { return size_ ? static_cast<const uint8_t*>(data_) : nullptr; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Writes head and then body, replacing a file already at that path. An empty head is fine: fwrite
// returns 0, which equals its size.
bool writeFile(const std::string& path, const std::vector<uint8_t>& head,
               const std::vector<uint8_t>& body, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
            std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // fclose stands first so that it runs even after a failed write. It also flushes the buffer, so
  // a full disk may show up only here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) *error = "write failed";
  return ok;
}

// Adds where a salvaging read stopped to the report, and says it on standard error.
void reportSalvage(const camtap_reader::Salvage& salvage, uint64_t records,
                   nlohmann::json* report) {
  (*report)["keptBytes"] = salvage.keptBytes;
  // keptBytes is reported for every salvaging read; stoppedAt and stopReason appear only if a bad
  // record was met.
  if (!salvage.stopped) return;
  (*report)["stoppedAt"] = salvage.offset;
  (*report)["stopReason"] = salvage.reason;
  // Goes to standard error so that standard output holds nothing but the JSON object.
  std::fprintf(stderr, "camtap-reader: stopped at offset %zu: %s; kept %llu records (%zu bytes)\n",
               salvage.offset, salvage.reason.c_str(), static_cast<unsigned long long>(records),
               salvage.keptBytes);
}

// Gathers the whole stream in memory during the read and writes it afterwards, so a refused
// capture never creates or replaces the output file. The report is printed last, after a
// successful write.
int readVideo(const MappedFile& file, const std::string& out, bool salvaging) {
  std::vector<uint8_t> stream;
  uint64_t unconvertible = 0;
  camtap_reader::VideoSummary summary;
  std::string error;
  auto visit = [&](const camtap_reader::VideoRecord& r) {
    // Without --out nothing is converted, so unconvertible stays 0 and cannot affect the exit
    // status.
    if (out.empty()) return;
    // Parameter sets are stored with a start code already and are copied as they are; samples may
    // be length-prefixed and go through the conversion.
    if (r.kind == camtap_reader::VideoRecord::Kind::ParameterSet) {
      stream.insert(stream.end(), r.payload, r.payload + r.payloadSize);
    } else if (!camtap_reader::appendAnnexB(r.payload, r.payloadSize, &stream)) {
      ++unconvertible;
    }
  };
  camtap_reader::Salvage salvage;
  // A null salvage pointer makes the first bad record an error; otherwise the read succeeds and
  // tells where it stopped.
  if (!camtap_reader::readVideoStream(file.data(), file.size(), visit, &summary, &error,
                                      salvaging ? &salvage : nullptr)) {
    std::fprintf(stderr, "camtap-reader: %s\n", error.c_str());
    return 1;
  }
  nlohmann::json sizes = nlohmann::json::array();
  for (const auto& s : summary.sizes) {
    sizes.push_back({{"width", s.width}, {"height", s.height}, {"firstSample", s.firstSample}});
  }
  nlohmann::json report = {
      {"kind", "h264"},
      {"records", summary.records},
      {"parameterSets", summary.parameterSets},
      {"samples", summary.samples},
      {"syncSamples", summary.syncSamples},
      {"payloadBytes", summary.payloadBytes},
      {"firstTimeMs", summary.firstTimeMs},
      {"lastTimeMs", summary.lastTimeMs},
      {"timesGoingBack", summary.timesGoingBack},
      {"timeWraps", summary.timeWraps},
      {"dropped", summary.dropped},
      {"sizeChangesWithoutParameterSets", summary.sizeChangesWithoutParameterSets},
      {"sizes", sizes}};
  if (salvaging) reportSalvage(salvage, summary.records, &report);
  if (!out.empty()) {
    report["unconvertibleSamples"] = unconvertible;
    // Samples that could not be converted are left out, but the rest is still written and the
    // report printed; only the exit status turns to 1.
    if (unconvertible != 0) {
      std::fprintf(stderr, "camtap-reader: %llu samples are in no H.264 form\n",
                   static_cast<unsigned long long>(unconvertible));
    }
    if (!writeFile(out, {}, stream, &error)) {
      std::fprintf(stderr, "camtap-reader: %s: %s\n", out.c_str(), error.c_str());
      return 1;
    }
  }
  std::printf("%s\n", report.dump().c_str());
  return unconvertible == 0 ? 0 : 1;
}

// Works like readVideo, except that a WAV header has to be built once the total size of the audio
// is known.
int readAudio(const MappedFile& file, const std::string& out, bool salvaging) {
  std::vector<uint8_t> pcm;
  camtap_reader::AudioSummary summary;
  std::string error;
  auto visit = [&](const camtap_reader::AudioRecord& r) {
    // Brings planar records into interleaved order, the only layout a WAV data chunk has.
    if (!out.empty()) camtap_reader::appendInterleaved(r, &pcm);
  };
  camtap_reader::Salvage salvage;
  if (!camtap_reader::readAudioStream(file.data(), file.size(), visit, &summary, &error,
                                      salvaging ? &salvage : nullptr)) {
    std::fprintf(stderr, "camtap-reader: %s\n", error.c_str());
    return 1;
  }
  // With no records the rate may be 0, so seconds falls back to 0.0 instead of dividing. For
  // example, 96000 frames at 48000 Hz give 2.0.
  nlohmann::json report = {
      {"kind", "pcm"},
      {"records", summary.records},
      {"channels", summary.channels},
      {"sampleRate", summary.sampleRate},
      {"bitsPerChannel", summary.bitsPerChannel},
      {"nonInterleaved", summary.nonInterleaved},
      {"frames", summary.frames},
      {"seconds",
       summary.sampleRate ? static_cast<double>(summary.frames) / summary.sampleRate : 0.0}};
  if (salvaging) reportSalvage(salvage, summary.records, &report);
  if (!out.empty()) {
    std::vector<uint8_t> header;
    // Without a record there is no format to describe in a header. Returning here also means that
    // no report is printed.
    if (summary.records == 0) {
      std::fprintf(stderr, "camtap-reader: no audio records, no WAV written\n");
      return 1;
    }
    // Runs before writeFile, so audio that does not fit the header fields leaves an existing
    // output file alone.
    if (!camtap_reader::wavHeader(summary, pcm.size(), &header)) {
      std::fprintf(stderr, "camtap-reader: audio too long or too wide for WAV\n");
      return 1;
    }
    if (!writeFile(out, header, pcm, &error)) {
      std::fprintf(stderr, "camtap-reader: %s: %s\n", out.c_str(), error.c_str());
      return 1;
    }
  }
  std::printf("%s\n", report.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The kind and the capture file are required and come first; options start at argv[3].
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  if (kind != "h264" && kind != "pcm") return usage();
  std::string out;
  bool salvaging = false;
  for (int i = 3; i < argc; ++i) {
    // A second --salvage fails this test and ends in the usage message, as does a second --out.
    if (std::strcmp(argv[i], "--salvage") == 0 && !salvaging) {
      salvaging = true;
    } else if (std::strcmp(argv[i], "--out") == 0 && out.empty() && i + 1 < argc &&
               argv[i + 1][0]) {
      // Steps over the value so the loop does not take it for an option. An empty path is refused
      // above because an empty `out` stands for no output file.
      out = argv[++i];
    } else {
      return usage();
    }
  }
  MappedFile file;
  std::string error;
  if (!file.open(argv[2], &error)) {
    std::fprintf(stderr, "camtap-reader: %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  // The records passed around during the read point into the mapping, so `file` has to live until
  // these calls return.
  return kind == "h264" ? readVideo(file, out, salvaging) : readAudio(file, out, salvaging);
}
