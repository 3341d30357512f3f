#include "app/app.h"

namespace zern {

App::App(ApiClient client, std::filesystem::path data_dir, Settings settings)
    : api_client(std::move(client)),
      auth_state(std::move(data_dir)),
      current_settings(std::move(settings)) {}

void push_game_output(App& app, std::string line) {
  auto out = app.game_output.lock();
  out->push_back(std::move(line));
  while (out->size() > kGameOutputLines) out->pop_front();
}

}  // namespace zern
