#include <Foundation/Foundation.h>

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  // Lives until the process ends, like every observer the tools register.
  static NSNotificationCenter* center = new NSNotificationCenter();
  return center;
}

void NSNotificationCenter::add(const void* observer, std::function<void(NSNotification*)> call,
                               const std::string& name, const void* object) {
  std::lock_guard lock(mutex_);
  entries_.push_back({observer, std::move(call), name, object});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [observer](const Entry& e) { return e.observer == observer; });
}

void NSNotificationCenter::postNotificationName(const std::string& name, const void* object) {
  // Called outside the lock, so that an observer may add or remove observers.
  std::vector<std::function<void(NSNotification*)>> calls;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.name == name && (e.object == nullptr || e.object == object)) calls.push_back(e.call);
    }
  }
  NSNotification notification(name, object);
  for (auto& call : calls) call(&notification);
}
