/*
 * Calls prepare_process before run; when run returns, the exit status is 0.
 */
#include "lib/run.hpp"

int main() {
  parlavox::prepare_process();
  parlavox::run();
}
