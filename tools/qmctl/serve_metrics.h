// serve_metrics.h -- the figures in the Prometheus text exposition format.
#ifndef QMCTL_SERVE_METRICS_H
#define QMCTL_SERVE_METRICS_H

#include <string>
#include <vector>

#include "serve_snapshot.h"

namespace qmctl {

// Every metric, one family after another (# HELP, # TYPE, then a sample
// per queue manager or queue).  A queue manager whose figures could not be
// read shows only krq_qmgr_up 0, so that an alert can say which one.
std::string MetricsText(const std::vector<const QMgrSnapshot*>& snapshots);

}  // namespace qmctl

#endif  // QMCTL_SERVE_METRICS_H
