/*
 * Creates the audio permission keys and binds the four HTTP routes to their handlers, each behind
 * a permission check.
 */
#include "framework/core/api/registration.h"
#include "framework/core/security/permission.h"
#include "plugins/enterprise/audio/audio.h"

namespace plugins::enterprise::audio {

namespace api = ::framework::core::api;
namespace security = ::framework::core::security;

void Register() {
  // The keys exist before any role is read; the admin role holds every key.
  security::GetOrInitPermissionKey(kSynthesizePermission);
  security::GetOrInitPermissionKey(kTranscribePermission);
  api::HandleUIMethod(api::POST, "/services/audio/synthesize", synthesize, api::RequirePermission(kSynthesizePermission));
  api::HandleUIMethod(api::POST, "/services/audio/transcription", transcription,
                      api::RequirePermission(kTranscribePermission));
  // getTasks answers 200 with no body; reading a single task goes through the route below.
  api::HandleUIMethod(api::GET, "/services/audio/tasks/", getTasks, api::RequirePermission(kTranscribePermission));
  // The permission opens the route, and getTask then also compares the caller with the user stored
  // at submission.
  api::HandleUIMethod(api::GET, "/services/audio/task/:task_id", getTask, api::RequirePermission(kTranscribePermission));
}

}  // namespace plugins::enterprise::audio
