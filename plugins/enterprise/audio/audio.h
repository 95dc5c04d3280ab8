// File: audio.h
// The speech services of the web server, for logged-in users with the
// audio permissions: text to speech streamed back while the vendor
// synthesises it, and speech to text through the vendor's asynchronous
// transcription tasks.
//
//   POST /services/audio/synthesize     {"content": "...", "voice": "..."}  -> audio, streamed
//   POST /services/audio/transcription  {"type": "wav", "content": "<base64>"} -> {"acknowledged":true,"task_id":...}
//   GET  /services/audio/tasks/         (an empty success)
//   GET  /services/audio/task/:task_id  the task's results, with each transcription fetched
//
// Register() is called once from the module registration of the program.
// Each request runs on its HTTP worker; a synthesis also runs its finish
// step as a one-off task of the group "synthesize".
#pragma once

#include "framework/core/api/router/params.h"

namespace framework::lib::httpserver {
class ResponseWriter;
class Request;
}  // namespace framework::lib::httpserver

namespace plugins::enterprise::audio {

namespace httpserver = ::framework::lib::httpserver;
namespace router = ::framework::core::api::router;

inline constexpr const char* kSynthesizePermission = "ruvo#audio/synthesize";
inline constexpr const char* kTranscribePermission = "ruvo#audio/transcribe";

// Registers the four routes and the two permission keys.
void Register();

void synthesize(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void transcription(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void getTasks(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void getTask(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

}  // namespace plugins::enterprise::audio
