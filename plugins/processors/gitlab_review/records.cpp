/*
 * Ties the members of the settings and GitLab records to their JSON keys, which the decoding and
 * encoding in the processor depend on. Entries stand in the same order as the struct members, and
 * a new member needs an entry here as well as in its struct. Nothing is checked or converted at
 * this level.
 */
#include "plugins/processors/gitlab_review/records.h"

namespace plugins::processors::gitlab_review {

// The config keys are the names used in pipeline settings, as in "max_batch_size: 0". The JSON
// keys serve the debug log in New, which masks the token first.
DESCRIBE_RECORD(Config, NO_BASES,
  (Token,            R"(json:"token" config:"token")"),
  (Endpoint,         R"(json:"endpoint" config:"endpoint")"),
  (SummaryAssistant, R"(json:"summary_assistant" config:"summary_assistant")"),
  (ReportAssistant,  R"(json:"report_assistant" config:"report_assistant")"),
  (PageSize,         R"(json:"page_size" config:"page_size")"),
  (MaxInputLength,   R"(json:"max_input_length" config:"max_input_length")"),
  (MaxBatchSize,     R"(json:"max_batch_size" config:"max_batch_size")"),
  (ViaCurl,          R"(json:"via_curl" config:"via_curl")"),
  (OnEvents,         R"(json:"on_events" config:"on_events")"),
  (HttpClient,       R"(json:"http_client" config:"http_client")"),
  (AllowedProjects,  R"(json:"allowed_projects" config:"allowed_projects")"));

DESCRIBE_RECORD(EventUser, NO_BASES, (Name, R"(json:"name")"));
DESCRIBE_RECORD(EventProject, NO_BASES,
  (ID,                R"(json:"id")"),
  (PathWithNamespace, R"(json:"path_with_namespace")"));
DESCRIBE_RECORD(EventRepository, NO_BASES, (Name, R"(json:"name")"));
// "iid" is the number within the project, which GitLab's merge request URLs expect, not the global
// "id".
DESCRIBE_RECORD(EventAttributes, NO_BASES,
  (IID,          R"(json:"iid")"),
  (Action,       R"(json:"action")"),
  (Title,        R"(json:"title")"),
  (TargetBranch, R"(json:"target_branch")"));
DESCRIBE_RECORD(MergeRequestEvent, NO_BASES,
  (User,             R"(json:"user")"),
  (Project,          R"(json:"project")"),
  (Repository,       R"(json:"repository")"),
  (ObjectAttributes, R"(json:"object_attributes")"));

DESCRIBE_RECORD(GitlabVersion, NO_BASES,
  (Version,  R"(json:"version")"),
  (Revision, R"(json:"revision")"));

// Used in both directions: decoded from /diffs, then encoded again for the summary assistant, so
// renaming a key here changes what the assistant reads too.
DESCRIBE_RECORD(MRDiff, NO_BASES,
  (Diff,          R"(json:"diff")"),
  (Collapsed,     R"(json:"collapsed")"),
  (TooLarge,      R"(json:"too_large")"),
  (NewPath,       R"(json:"new_path")"),
  (OldPath,       R"(json:"old_path")"),
  (AMode,         R"(json:"a_mode")"),
  (BMode,         R"(json:"b_mode")"),
  (NewFile,       R"(json:"new_file")"),
  (RenamedFile,   R"(json:"renamed_file")"),
  (DeletedFile,   R"(json:"deleted_file")"),
  (GeneratedFile, R"(json:"generated_file")"));

// The counterpart of MRDiff for /changes, with "diff" last and without the collapsed, too_large
// and generated_file flags.
DESCRIBE_RECORD(ChangeV12, NO_BASES,
  (OldPath,     R"(json:"old_path")"),
  (NewPath,     R"(json:"new_path")"),
  (AMode,       R"(json:"a_mode")"),
  (BMode,       R"(json:"b_mode")"),
  (NewFile,     R"(json:"new_file")"),
  (RenamedFile, R"(json:"renamed_file")"),
  (DeletedFile, R"(json:"deleted_file")"),
  (Diff,        R"(json:"diff")"));

DESCRIBE_RECORD(MergeRequestV12, NO_BASES, (Changes, R"(json:"changes")"));

// GitLab sends the content base64-encoded and says so in "encoding". Both keys are passed on as
// received, so the assistant sees the encoded text.
DESCRIBE_RECORD(FileContent, NO_BASES,
  (FileName,        R"(json:"file_name")"),
  (FilePath,        R"(json:"file_path")"),
  (Size,            R"(json:"size")"),
  (Encoding,        R"(json:"encoding")"),
  (ContentSha256,   R"(json:"content_sha256")"),
  (Ref,             R"(json:"ref")"),
  (BlobID,          R"(json:"blob_id")"),
  (CommitID,        R"(json:"commit_id")"),
  (LastCommitID,    R"(json:"last_commit_id")"),
  (ExecuteFilemode, R"(json:"execute_filemode")"),
  (Content,         R"(json:"content")"));

// The reply to a posted note; the processor logs the id and doesn't use the body.
DESCRIBE_RECORD(MergeRequestNote, NO_BASES,
  (ID,   R"(json:"id")"),
  (Body, R"(json:"body")"));

}  // namespace plugins::processors::gitlab_review
