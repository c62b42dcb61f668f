// Application-managed state, one value per type, reachable from every command and handler.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace fw {

class StateRegistry {
 public:
  // Registers `value` unless a value of this type is managed already; then the existing one
  // stays, `value` is dropped and the answer is false.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The managed value of type T, or null when none is managed.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(m_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace fw
