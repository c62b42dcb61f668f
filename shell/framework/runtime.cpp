#include "runtime.hpp"

#include <thread>

namespace fw {

void ThreadRuntime::spawn(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

}  // namespace fw
