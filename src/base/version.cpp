// Alone in its file: an executable that compiles this file with another ZERN_LAUNCHER_VERSION
// links its own definition, and this one is never taken from the core library.
#include "build_config.h"

#ifndef ZERN_LAUNCHER_VERSION
#define ZERN_LAUNCHER_VERSION ZERN_BUILD_VERSION
#endif

const char* zern::launcher_version() {
  return ZERN_LAUNCHER_VERSION;
}
