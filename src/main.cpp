#include "app/run.h"

int main() {
  return zern::run();
}
