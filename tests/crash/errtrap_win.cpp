// A module named ERRTRAP: a process that has loaded it writes its crash
// dumps into this module's folder.
extern "C" __declspec(dllexport) int ErrtrapPresent() { return 1; }
