// The service's own log lines: module and tag "CoreService", through the
// logging library's YL_Log. A process logs at level 2 and above by default.
#pragma once

// "CoreService", as module and as tag.
constexpr char kLogModule[] = "CoreService";
// The trail of a normal run (start, link, shutdown, exit code): written at
// the default level, quiet once the level is raised past it.
constexpr int kLogInfo = 2;
// Failures.
constexpr int kLogError = 4;
