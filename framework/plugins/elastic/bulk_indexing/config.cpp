/*
 * Fills in the consumer defaults of a new Config and binds its fields to the keys of a pipeline
 * entry; defaults for the plain fields sit in the struct itself, so both places decide what an
 * entry starts from.
 */
#include "framework/plugins/elastic/bulk_indexing/config.h"

namespace framework::plugins::elastic::bulk_indexing {

Config::Config() {
  Consumer.Group = "group-001";
  Consumer.Name = "consumer-001";
  Consumer.FetchMinBytes = 1;
  // 20 MiB, that is 20,971,520 bytes. Units vary below: the wait is 10000 ms, the consume timeout
  // 60 s.
  Consumer.FetchMaxBytes = 20 * 1024 * 1024;
  Consumer.FetchMaxMessages = 500;
  Consumer.FetchMaxWaitMs = 10000;
  Consumer.ConsumeTimeoutInSeconds = 60;
  Consumer.EOFRetryDelayInMs = 500;
}

// Entries are matched by key, and key and field can differ: MaxWorkers is max_worker_size,
// ValidateRequest is valid_request. Changing a key breaks existing entries; renaming a field does
// not.
DESCRIBE_RECORD(Config, NO_BASES,
  (NumOfSlices,                 R"(config:"num_of_slices")"),
  (Slices,                      R"(config:"slices")"),
  (DocumentLevelSlicing,        R"(config:"document_level_slicing")"),
  (IdleTimeoutInSecond,         R"(config:"idle_timeout_in_seconds")"),
  (Queues,                      R"(config:"queues")"),
  (QueueSelector,               R"(config:"queue_selector")"),
  (Consumer,                    R"(config:"consumer")"),
  (MaxWorkers,                  R"(config:"max_worker_size")"),
  (DoubleCheckOffsetBeforeBulk, R"(config:"double_check_offset_before_bulk")"),
  (DetectActiveQueue,           R"(config:"detect_active_queue")"),
  (VerboseBulkResult,           R"(config:"verbose_bulk_result")"),
  (DetectIntervalInMs,          R"(config:"detect_interval")"),
  (ValidateRequest,             R"(config:"valid_request")"),
  (SkipEmptyQueue,              R"(config:"skip_empty_queue")"),
  (SkipOnMissingInfo,           R"(config:"skip_info_missing")"),
  (LogBulkError,                R"(config:"log_bulk_error")"),
  (BulkConfig,                  R"(config:"bulk")"),
  (Elasticsearch,               R"(config:"elasticsearch")"),
  (ElasticsearchConfig,         R"(config:"elasticsearch_config")"),
  (WaitingAfter,                R"(config:"waiting_after")"),
  (RetryDelayIntervalInMs,      R"(config:"retry_delay_interval")"));

}  // namespace framework::plugins::elastic::bulk_indexing
