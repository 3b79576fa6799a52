// The completion-callback factory: completions reach their owner while it lives and are dropped,
// with their state freed, once it is gone or the factory was cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ppapi/c/ppb_video_decoder.h>
#include <ppapi/cpp/completion_callback_factory.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Owner {
  explicit Owner(std::vector<std::string>* log) : log(log), factory(this) {}
  void Done(int32_t result) { log->push_back("Done " + std::to_string(result)); }
  void DoneWith(int32_t result, int tag, std::string name) {
    log->push_back("DoneWith " + std::to_string(result) + " " + std::to_string(tag) + " " + name);
  }
  void Picture(int32_t result, const PP_VideoPicture& picture) {
    log->push_back("Picture " + std::to_string(result) + " " + std::to_string(picture.texture_id));
  }
  std::vector<std::string>* log;
  pp::CompletionCallbackFactory<Owner> factory;
};

void RunCallback(const pp::CompletionCallback& callback, int32_t result) {
  const PP_CompletionCallback& cc = callback.pp_completion_callback();
  cc.func(cc.user_data, result);
}

TEST(CompletionCallbackFactory, DeliversToALiveOwnerWithItsArguments) {
  std::vector<std::string> log;
  Owner owner(&log);
  RunCallback(owner.factory.NewCallback(&Owner::Done), 7);
  RunCallback(owner.factory.NewCallback(&Owner::DoneWith, 3, std::string("three")), -2);
  auto with_output = owner.factory.NewCallbackWithOutput(&Owner::Picture);
  with_output.output()->texture_id = 42;
  RunCallback(with_output, 0);
  EXPECT_THAT(log, ElementsAre("Done 7", "DoneWith -2 3 three", "Picture 0 42"));
}

TEST(CompletionCallbackFactory, DropsCompletionsOfAGoneOwner) {
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>(&log);
  const pp::CompletionCallback plain = owner->factory.NewCallback(&Owner::Done);
  const pp::CompletionCallback bound =
      owner->factory.NewCallback(&Owner::DoneWith, 1, std::string("x"));
  auto with_output = owner->factory.NewCallbackWithOutput(&Owner::Picture);
  owner.reset();
  // The host still writes the output and runs each callback once; nothing reaches the owner,
  // and the leak checker sees every callback's state freed.
  with_output.output()->texture_id = 9;
  RunCallback(plain, 0);
  RunCallback(bound, 0);
  RunCallback(with_output, 0);
  EXPECT_THAT(log, IsEmpty());
}

TEST(CompletionCallbackFactory, CancelAllDropsOnlyEarlierCallbacks) {
  std::vector<std::string> log;
  Owner owner(&log);
  const pp::CompletionCallback before = owner.factory.NewCallback(&Owner::Done);
  owner.factory.CancelAll();
  const pp::CompletionCallback after = owner.factory.NewCallback(&Owner::Done);
  RunCallback(before, 1);
  RunCallback(after, 2);
  EXPECT_THAT(log, ElementsAre("Done 2"));
}

}  // namespace
