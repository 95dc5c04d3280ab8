/*
 * Ties each record to its JSON field names and builds the three text commands that drive a task.
 * Every command is a whole Event: Command fills the header, the generator adds its own part of the
 * payload, and the JSON encoder writes the rest with its defaults. The same Event record is used
 * to decode what the service sends back, so a renamed tag changes both directions. Nothing is kept
 * between calls; the caller supplies the task ID that links the three commands.
 */
#include "plugins/enterprise/lib/cosyvoice/protocol.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace plugins::enterprise::lib::cosyvoice {

DESCRIBE_RECORD(ClientConfig, NO_BASES, (ApiKey, R"(json:"api_key")"), (WsUrl, R"(json:"ws_url")"));
// The omitempty tags drop a zero volume, rate or pitch from the JSON, so zero means "not given"
// here. SampleRate has no such tag and is written even when it is 0.
DESCRIBE_RECORD(SynthesizerConfig, NO_BASES,
  (Model,      R"(json:"model")"),
  (Voice,      R"(json:"voice")"),
  (Format,     R"(json:"format")"),
  (SampleRate, R"(json:"sample_rate")"),
  (Volume,     R"(json:"volume,omitempty")"),
  (Rate,       R"(json:"rate,omitempty")"),
  (Pitch,      R"(json:"pitch,omitempty")"));
// With both fields empty the record encodes as {}, which is what outgoing commands carry under
// "error".
DESCRIBE_RECORD(Error, NO_BASES, (Code, R"(json:"error_code,omitempty")"), (Message, R"(json:"error_message,omitempty")"));
// Action and Streaming are filled for commands, while Event and Error are read from replies. A
// command still writes the unused ones, as "event":"" and "attributes":null.
DESCRIBE_RECORD(Header, NO_BASES,
  (Action,     R"(json:"action")"),
  (TaskID,     R"(json:"task_id")"),
  (Streaming,  R"(json:"streaming")"),
  (Event,      R"(json:"event")"),
  (Attributes, R"(json:"attributes")"),
  (Error,      R"(json:"error")"));
DESCRIBE_RECORD(Params, NO_BASES,
  (TextType,   R"(json:"text_type")"),
  (Voice,      R"(json:"voice")"),
  (Format,     R"(json:"format")"),
  (SampleRate, R"(json:"sample_rate")"),
  (Volume,     R"(json:"volume,omitempty")"),
  (Rate,       R"(json:"rate,omitempty")"),
  (Pitch,      R"(json:"pitch,omitempty")"));
DESCRIBE_RECORD(Resource, NO_BASES, (ResourceID, R"(json:"resource_id")"), (ResourceType, R"(json:"resource_type")"));
DESCRIBE_RECORD(Input, NO_BASES, (Text, R"(json:"text")"));
DESCRIBE_RECORD(Payload, NO_BASES,
  (TaskGroup,  R"(json:"task_group")"),
  (Task,       R"(json:"task")"),
  (Function,   R"(json:"function")"),
  (Model,      R"(json:"model")"),
  (Parameters, R"(json:"parameters")"),
  (Resources,  R"(json:"resources")"),
  (Input,      R"(json:"input")"));
DESCRIBE_RECORD(Event, NO_BASES, (Header, R"(json:"header")"), (Payload, R"(json:"payload")"));

ClientConfig DefaultConfig(std::string apiKey) { return ClientConfig{std::move(apiKey), kDefaultWsURL}; }

// Volume, Rate and Pitch keep their 0 defaults and so stay out of the run command.
SynthesizerConfig DefaultSynthesizerConfig() { return SynthesizerConfig{"cosyvoice-v1", "longxiaochun", "mp3", 16000}; }

std::string Error::Text() const { return lang::Sprintf("code: %s, message: %s", Code, Message); }

namespace {

Event Command(const char* action, const std::string& taskID) {
  Event e;
  e.Header.Action = action;
  e.Header.TaskID = taskID;
  e.Header.Streaming = "duplex";
  return e;
}

}  // namespace

lang::Result<std::string> generateRunTaskCmd(const std::string& taskID, const std::string& model,
                                             const std::string& voice, const std::string& format, int64_t sampleRate,
                                             int64_t volume, int64_t rate, int64_t pitch) {
  Event e = Command("run-task", taskID);
  e.Payload.TaskGroup = "audio";
  e.Payload.Task = "tts";
  e.Payload.Function = "SpeechSynthesizer";
  e.Payload.Model = model;
  // Filled by position, so the order must follow the fields of Params. The last four are all
  // int64_t, and a swap would compile without complaint.
  e.Payload.Parameters = Params{"PlainText", voice, format, sampleRate, volume, rate, pitch};
  return lang::json::Encode(e);
}

lang::Result<std::string> generateContinueTaskCmd(const std::string& taskID, const std::string& text) {
  Event e = Command("continue-task", taskID);
  // Model and voice are not repeated: the parameters go out with empty strings and a sample_rate
  // of 0, and the task ID alone ties the text to its task.
  e.Payload.Input.Text = text;
  return lang::json::Encode(e);
}

lang::Result<std::string> generateFinishTaskCmd(const std::string& taskID) {
  return lang::json::Encode(Command("finish-task", taskID));
}

}  // namespace plugins::enterprise::lib::cosyvoice
