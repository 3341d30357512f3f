/*
 * Sends a player's report for one server's instance and answers the path of the archive it leaves
 * on disk. The server id is checked against the server directory first. The instance folder is
 * resolved under the effective data directory while the settings lock is held. The captured game
 * lines are joined with '\n', with no final line end.
 */
#include "app/send_report.h"

#include <fmt/format.h>

#include "app/app.h"
#include "auth/session.h"
#include "base/data_folders.h"
#include "base/paths.h"
#include "feedback/feedback_report.h"

namespace zern {

namespace fs = std::filesystem;

Result<std::string> send_report(App& app, const std::optional<std::string>& server,
                                const std::string& message) {
  const std::string id = server.value_or("tfg");
  TRY(app.server_directory().validate_server(id));
  FeedbackReport report;
  {
    auto settings = app.current_settings.lock();
    report.data_directory = effective_data_dir(*settings);
    report.instance_folder =
        TRY(ensure_inside_data_root(report.data_directory, instance_dir(*settings, id)));
  }
  {
    auto lines = app.game_output.lock();
    for (auto line = lines->begin(); line != lines->end(); ++line) {
      if (line != lines->begin()) report.game_text += '\n';
      report.game_text += *line;
    }
  }
  report.message = message;
  report.api = app.api_client.copy();
  if (auto user = current_user(app.auth_state))
    report.contact = fmt::format("{} ({})", user->nickname, user->uuid);
  // No token is read here: the lambda holds App by reference and its own copy of the client, and
  // asks for the bearer only when called.
  report.bearer = [&app, api = report.api] { return bearer_token(app.auth_state, api); };
  fs::path archive = TRY(send_feedback_report(report));
  return path_display(archive);
}

}  // namespace zern
