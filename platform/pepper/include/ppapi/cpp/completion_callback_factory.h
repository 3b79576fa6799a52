// Makes completion callbacks bound to one owner object. When the factory goes away (with its
// owner) or is cancelled, callbacks still outstanding in the host are dropped when they arrive:
// the owner's method is not called, only the callback's own state is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <ppapi/cpp/completion_callback.h>

namespace pp {

template <typename T>
class CompletionCallbackFactory {
 public:
  explicit CompletionCallbackFactory(T* object = nullptr) : back_(std::make_shared<T*>(object)) {}
  ~CompletionCallbackFactory() { *back_ = nullptr; }
  CompletionCallbackFactory(const CompletionCallbackFactory&) = delete;
  CompletionCallbackFactory& operator=(const CompletionCallbackFactory&) = delete;

  void Initialize(T* object) {
    *back_ = nullptr;
    back_ = std::make_shared<T*>(object);
  }
  T* GetObject() const { return *back_; }

  // Every callback made so far is dropped when it arrives; new ones work as before.
  void CancelAll() { Initialize(*back_); }

  // Calls (object->*method)(result, args...).
  template <typename... Params, typename... Args>
  CompletionCallback NewCallback(void (T::*method)(int32_t, Params...), Args... args) {
    auto call = [method, args...](T* object, int32_t result) {
      (object->*method)(result, args...);
    };
    auto* state = new State<decltype(call)>{back_, std::move(call)};
    return CompletionCallback(&State<decltype(call)>::Run, state);
  }

  // Calls (object->*method)(result, output) with the value the operation stored.
  template <typename Output>
  CompletionCallbackWithOutput<Output> NewCallbackWithOutput(void (T::*method)(int32_t,
                                                                               const Output&)) {
    auto* state = new OutputState<Output>{back_, method, Output()};
    return CompletionCallbackWithOutput<Output>(&OutputState<Output>::Run, state, &state->output);
  }

 private:
  template <typename Call>
  struct State {
    std::shared_ptr<T*> back;
    Call call;
    static void Run(void* user_data, int32_t result) {
      std::unique_ptr<State> state(static_cast<State*>(user_data));
      if (T* object = *state->back) state->call(object, result);
    }
  };

  template <typename Output>
  struct OutputState {
    std::shared_ptr<T*> back;
    void (T::*method)(int32_t, const Output&);
    Output output;
    static void Run(void* user_data, int32_t result) {
      std::unique_ptr<OutputState> state(static_cast<OutputState*>(user_data));
      if (T* object = *state->back) (object->*(state->method))(result, state->output);
    }
  };

  std::shared_ptr<T*> back_;
};

}  // namespace pp
