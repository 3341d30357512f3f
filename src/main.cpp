#include "lib/run.h"

int main() {
  return zern::run();
}
