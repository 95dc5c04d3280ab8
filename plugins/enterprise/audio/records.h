// File: records.h
// The audio service's request bodies and the vendor's transcription answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"

namespace plugins::enterprise::audio {

struct SynthesizeRequest {
  // May be empty; synthesize then takes the voice from the settings.
  std::string Voice;
  // Must not be empty, or synthesize answers 400.
  std::string TextContent;
};
DECLARE_RECORD(SynthesizeRequest);

struct TranscriptionRequest {
  std::string AudioType;
  std::string AudioContent;  // the audio file as standard base64
};
DECLARE_RECORD(TranscriptionRequest);

struct TranscriptionOutput {
  // Key under which the submitter and the upload path are stored. If it stays empty, nothing is
  // stored for the task.
  std::string TaskID;
  std::string TaskStatus;
};
DECLARE_RECORD(TranscriptionOutput);

struct TranscriptionResponse {
  std::string RequestID;
  TranscriptionOutput Output;
};
DECLARE_RECORD(TranscriptionResponse);

struct TaskResult {
  std::string Code;
  std::string Message;
  std::string FileURL;
  // Where the transcript can be fetched. When empty, getTask leaves "transcription" out of that
  // entry.
  std::string TranscriptionURL;
  std::string SubtaskStatus;
};
DECLARE_RECORD(TaskResult);

struct TaskMetrics {
  // The counters start at 0, so a record that was never filled holds defined values.
  int64_t Total = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
};
DECLARE_RECORD(TaskMetrics);

struct TaskOutput {
  std::string Code;
  std::string Message;
  std::string TaskID;
  // getTask compares this with "SUCCEEDED" and "FAILED" to decide whether the upload can be
  // deleted.
  std::string TaskStatus;
  std::string SubmitTime;
  std::string ScheduledTime;
  std::string EndTime;
  // One entry per transcribed file; a submission here names a single file URL.
  std::vector<TaskResult> Results;
  TaskMetrics Metrics;
};
DECLARE_RECORD(TaskOutput);

struct TaskUsage {
  int64_t Duration = 0;
};
DECLARE_RECORD(TaskUsage);

struct TranscriptionGetTaskResponse {
  std::string RequestID;
  TaskOutput Output;
  TaskUsage Usage;
};
DECLARE_RECORD(TranscriptionGetTaskResponse);

struct Sentence {
  int64_t BeginTime = 0;
  int64_t EndTime = 0;
  std::string Text;
};
DECLARE_RECORD(Sentence);

struct Transcript {
  int64_t ChannelID = 0;
  int64_t ContentDurationInMilliseconds = 0;
  std::string Text;
  std::vector<Sentence> Sentences;
};
DECLARE_RECORD(Transcript);

struct AudioProperties {
  std::string AudioFormat;
  std::vector<int64_t> Channels;
  int64_t OriginalSamplingRate = 0;
  int64_t OriginalDurationInMilliseconds = 0;
};
DECLARE_RECORD(AudioProperties);

// Decoded by fetchTranscription from the body behind TaskResult::TranscriptionURL; a body that
// does not decode yields an empty value there instead of a partly filled record.
struct TranscriptionResult {
  std::string FileURL;
  AudioProperties Properties;
  std::vector<Transcript> Transcripts;
};
DECLARE_RECORD(TranscriptionResult);

}  // namespace plugins::enterprise::audio
