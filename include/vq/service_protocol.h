// The vocabulary the service shares with its clients, its tools and its
// tests: the call-center channel, the message types, and the control window's
// names and messages. Portable: no Windows header.
//
// What each command and event of types 1 and 2 carries is described field by
// field in protocol/ (vq_protocol).
#pragma once

#include <cstdint>

// The call-center channel between the service and the main client.
constexpr char kServiceChannel[] = "vqtu";

// Message types, the same in both directions.
enum MessageType : uint32_t {
  MSG_DOWNLOAD = 1,        // download commands to the service, download events to the client
  MSG_PLAYBACK = 2,        // playback commands to the service, playback events to the client
  MSG_QUERY_ALIVE = 3,     // liveness query, both ways; 4-byte reply, first byte 1 for alive
  MSG_SHUTDOWN = 4,        // the service replies 01 00 00 00 and ends
  MSG_CLIENT_EXITING = 8,  // the client is going away; no reply
};

// How often the service's watchdog sends MSG_QUERY_ALIVE to the client; each
// query waits for its reply the call-center library's default time-out.
constexpr uint32_t kWatchdogPeriodMs = 3000;

// The status byte that begins a reply to MSG_QUERY_ALIVE and MSG_SHUTDOWN.
constexpr uint8_t kReplyAlive = 1;
constexpr uint8_t kReplyNotAlive = 0;
// Length of those replies: the status byte and three zero bytes.
constexpr uint32_t kStatusReplyLength = 4;

// The service's hidden control window, found by class and title.
constexpr char kControlWindowClass[] = "vqcoreserviceclass2013";
constexpr char kControlWindowTitle[] = "vqcoreservice2013";

// Window messages of the control window. The first two are the Windows
// messages of those numbers, named here for code that includes no Windows
// header.
constexpr uint32_t VQ_WM_DESTROY = 0x0002;
constexpr uint32_t VQ_WM_CLOSE = 0x0010;
constexpr uint32_t WM_SET_LOG_LEVEL = 1223;   // WM_USER + 199; wParam is the level
constexpr uint32_t WM_CLIENT_EXITING = 1224;  // WM_USER + 200
