/*
 * Binds the fields of the audio records to the JSON keys they are exchanged under. The two request
 * records are filled from the client's body by MustDecodeJSON in the handlers, and the task and
 * transcript records are decoded from the vendor's answers. Records nest, for example TaskOutput
 * holds TaskResult and TaskMetrics, and every nested type has its own descriptor here. A field
 * added to a struct in records.h needs its entry in the matching descriptor as well.
 */
#include "plugins/enterprise/audio/records.h"

namespace plugins::enterprise::audio {

DESCRIBE_RECORD(SynthesizeRequest, NO_BASES, (Voice, R"(json:"voice")"), (TextContent, R"(json:"content")"));
DESCRIBE_RECORD(TranscriptionRequest, NO_BASES, (AudioType, R"(json:"type")"), (AudioContent, R"(json:"content")"));
DESCRIBE_RECORD(TranscriptionOutput, NO_BASES, (TaskID, R"(json:"task_id")"), (TaskStatus, R"(json:"task_status")"));
DESCRIBE_RECORD(TranscriptionResponse, NO_BASES, (RequestID, R"(json:"request_id")"), (Output, R"(json:"output")"));
// Used in both directions: getTask decodes it from the vendor's answer and hands it to
// lang::FromRecord for the caller's answer.
DESCRIBE_RECORD(TaskResult, NO_BASES,
  (Code,             R"(json:"code")"),
  (Message,          R"(json:"message")"),
  (FileURL,          R"(json:"file_url")"),
  (TranscriptionURL, R"(json:"transcription_url")"),
  (SubtaskStatus,    R"(json:"subtask_status")"));
// These keys are upper case, unlike those of the other records.
DESCRIBE_RECORD(TaskMetrics, NO_BASES,
  (Total, R"(json:"TOTAL")"), (Succeeded, R"(json:"SUCCEEDED")"), (Failed, R"(json:"FAILED")"));
// Metrics is bound to "task_metrics", so the key does not follow from the field name.
DESCRIBE_RECORD(TaskOutput, NO_BASES,
  (Code,          R"(json:"code")"),
  (Message,       R"(json:"message")"),
  (TaskID,        R"(json:"task_id")"),
  (TaskStatus,    R"(json:"task_status")"),
  (SubmitTime,    R"(json:"submit_time")"),
  (ScheduledTime, R"(json:"scheduled_time")"),
  (EndTime,       R"(json:"end_time")"),
  (Results,       R"(json:"results")"),
  (Metrics,       R"(json:"task_metrics")"));
DESCRIBE_RECORD(TaskUsage, NO_BASES, (Duration, R"(json:"duration")"));
DESCRIBE_RECORD(TranscriptionGetTaskResponse, NO_BASES,
  (RequestID, R"(json:"request_id")"), (Output, R"(json:"output")"), (Usage, R"(json:"usage")"));
DESCRIBE_RECORD(Sentence, NO_BASES,
  (BeginTime, R"(json:"begin_time")"), (EndTime, R"(json:"end_time")"), (Text, R"(json:"text")"));
DESCRIBE_RECORD(Transcript, NO_BASES,
  (ChannelID,                     R"(json:"channel_id")"),
  (ContentDurationInMilliseconds, R"(json:"content_duration_in_milliseconds")"),
  (Text,                          R"(json:"text")"),
  (Sentences,                     R"(json:"sentences")"));
DESCRIBE_RECORD(AudioProperties, NO_BASES,
  (AudioFormat,                    R"(json:"audio_format")"),
  (Channels,                       R"(json:"channels")"),
  (OriginalSamplingRate,           R"(json:"original_sampling_rate")"),
  (OriginalDurationInMilliseconds, R"(json:"original_duration_in_milliseconds")"));
// Describes the document behind a TranscriptionURL, not the answer of the task endpoint.
DESCRIBE_RECORD(TranscriptionResult, NO_BASES,
  (FileURL, R"(json:"file_url")"), (Properties, R"(json:"properties")"), (Transcripts, R"(json:"transcripts")"));

}  // namespace plugins::enterprise::audio
