// Engine calls that do not come back: each dispatched command still running
// breadcrumbs::kHungAfterMs after it began is logged once, at the error level,
// and marked hung in the breadcrumbs. The call itself goes on undisturbed.
#pragma once

#include <string>

#include "common/breadcrumbs.h"

// The log line for one hung call.
std::string HungCallText(const breadcrumbs::HungCall& call);

// Logs the calls newly found hung in the service's ring. Main thread (the
// watchdog's tick).
void ReportHungCalls();
