// Record descriptions of schedule_task.h.
#include "framework/core/task/schedule_task.h"

namespace framework::core::task {

// Describes only the plain data fields. Task, taskHandle, Ctx, Cancel and running are left out
// because they are callables or live handles of this process, so a new field of that kind stays
// off this list too.
DESCRIBE_RECORD(ScheduleTask, NO_BASES,
                (ID, R"(json:"id,omitempty")"),
                (Group, R"(json:"group,omitempty")"),
                (Description, R"(json:"description,omitempty")"),
                (Type, R"(json:"type,omitempty")"),
                (Interval, R"(json:"interval,omitempty")"),
                (Crontab, R"(json:"crontab,omitempty")"),
                (CreateTime, R"(json:"create_time,omitempty")"),
                (StartTime, R"(json:"start_time,omitempty")"),
                (EndTime, R"(json:"end_time,omitempty")"),
                (Singleton, R"(json:"singleton,omitempty")"),
                (State, R"(json:"state,omitempty")"));

}  // namespace framework::core::task
