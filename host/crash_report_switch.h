#pragma once

struct IConfigManager;

// Reads "ErrorReportNew"/"enabled": true (reports disabled) exactly when the
// setting is present and false. An absent or unreadable setting leaves
// crash reports on.
bool IsCrashReportDisabled(IConfigManager& config);

// Reads "HangDump"/"enabled": false exactly when the setting is present and
// false. An absent or unreadable setting leaves hang dumps on.
bool IsHangDumpEnabled(IConfigManager& config);
