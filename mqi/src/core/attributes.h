// attributes.h -- checks on queue and process attributes, shared by every
// store so that they all accept exactly the same objects.
#ifndef MQI_SRC_ATTRIBUTES_H
#define MQI_SRC_ATTRIBUTES_H

#include "core/status.h"
#include "mqi_admin.h"

namespace mqi {

// Success when every attribute is within its range and every object name
// given is valid.
Status CheckQueueAttributes(const mqadmin::QueueAttributes& attributes);
Status CheckProcess(const mqadmin::ProcessDefinition& process);

// Applies the set fields of `changes` to `attributes` / `process`.
void ApplyQueueChanges(const mqadmin::QueueChanges& changes, mqadmin::QueueAttributes* attributes);
void ApplyProcessChanges(const mqadmin::ProcessChanges& changes,
                         mqadmin::ProcessDefinition* process);

}  // namespace mqi

#endif  // MQI_SRC_ATTRIBUTES_H
