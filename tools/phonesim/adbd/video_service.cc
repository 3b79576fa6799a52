/*
 * Adapts the stream server's video feed and packet plan to the interfaces DeviceTransport drives.
 * VideoService decides on names and passwords and builds one PlanFeed per stream; the feed turns
 * each plan step into a piece with its due time and what follows it. The transport calls Next,
 * sends the piece, then calls Delivered before the next Next.
 */
#include "tools/phonesim/adbd/video_service.h"

#include <algorithm>

#include "tools/phonesim/stream/service.h"

namespace adbd {

namespace {

class PlanFeed : public StreamFeed {
 public:
  PlanFeed(const stream::Options& options, std::unique_ptr<stream::VideoFeed> video, FILE* dump)
      : options_(options), video_(std::move(video)), plan_(options, video_.get(), dump) {}

  bool Next(Piece* piece) override {
    // Remembered because Delivered gets no argument and must know what kind of step the piece was.
    last_ = plan_.Next(&piece->bytes, &piece->due_us);
    switch (last_) {
      case stream::PacketPlan::Step::kEnd:
        return false;
      case stream::PacketPlan::Step::kPacket:
        piece->after = After::kMore;
        break;
      case stream::PacketPlan::Step::kMalformedLength:
        piece->after = After::kHoldThenClose;
        piece->hold_ms = options_.hold_ms;
        break;
      case stream::PacketPlan::Step::kCloseMidPacket:
        piece->after = After::kClose;
        break;
    }
    return true;
  }

  void Delivered() override {
    // Only whole packets are reported to the plan as sent; the deliberately broken endings are
    // not.
    if (last_ == stream::PacketPlan::Step::kPacket) plan_.Sent();
  }

  std::string Summary() const override {
    std::string line = "sent " + std::to_string(plan_.sent()) + " frames, " +
                       std::to_string(plan_.bytes()) + " bytes";
    if (!plan_.note().empty()) line += "; " + plan_.note();
    return line;
  }

 private:
  const stream::Options& options_;
  // Must stay declared before plan_, which takes its raw pointer during construction and is
  // destroyed first.
  std::unique_ptr<stream::VideoFeed> video_;
  stream::PacketPlan plan_;
  stream::PacketPlan::Step last_ = stream::PacketPlan::Step::kEnd;
};

}  // namespace

bool VideoService::AcceptsService(std::string_view name) {
  // A configured list replaces the stream server's own rule entirely, and names must match
  // exactly.
  if (!only_.empty()) return std::find(only_.begin(), only_.end(), name) != only_.end();
  return stream::AcceptsClientCommand(name);
}

bool VideoService::AcceptsPassword(std::string_view password) {
  return stream::AcceptsPassword(options_.password, password);
}

std::unique_ptr<StreamFeed> VideoService::OpenFeed(std::string* error) {
  stream::FeedConfig fc = stream::FeedConfigOf(options_);
  std::unique_ptr<stream::VideoFeed> video = stream::VideoFeed::Open(fc, error);
  if (!video) return nullptr;
  // Encodes up front, so a failure here refuses the stream before any packet is sent.
  if (options_.preencode && !video->Preencode(options_.frames, error)) return nullptr;
  return std::make_unique<PlanFeed>(options_, std::move(video), dump_);
}

}  // namespace adbd
