// relayhub.dll: the call-center library that links the service and the main
// client over a named pipe on the same machine.
//
// Roles and endpoints
//   OpenChannel(4097, ...)  the service side. Creates the pipe, accepts up to
//                           kMaxConnections clients of the same session at
//                           once, and sends with Send(4098, ...) as "Which
//                           client" below says. While all of them are taken
//                           no instance of the pipe listens: a further
//                           client is not taken, its open waits (the pipe
//                           is busy) and it links as soon as a connection
//                           comes free. The journal says once that the
//                           connections are all taken.
//   OpenChannel(4098, ...)  the client side. Connects to the pipe, retrying in
//                           the background while the service is absent or
//                           has no free connection, and reconnecting when
//                           it goes away and comes back; sends with
//                           Send(4097, ...), which gives 0x800700E9 until
//                           it is linked (never 0x8007006D for a connection
//                           that was not made). The journal says once that
//                           it waits for a free connection. A waiting
//                           client links as soon as the service's pipe
//                           exists: the service end sets the event
//                           Local\<pipe name>-up then, and the client
//                           retries from every 1 ms up to every 100 ms
//                           besides.
//   RS_InitializeCallCenter(channel, directory, 3): 3 is the only interface
//   version; another version, or a null channel, gives null. The pipe is
//   \\.\pipe\vq-callcenter-<channel>-<hash of channel and lower-cased directory>,
//   so callers with different directories never meet.
//
// Who may connect
//   The pipe rejects remote clients, is created as the first instance (no
//   other process may squat the name), and its access list grants only the
//   current user and SYSTEM. The client opens it with identification-level
//   impersonation only. The client accepts a server only when the server's
//   process image is named VqCoreService.exe (or the base name in the
//   environment setting VQ_RELAY_SERVER_IMAGE, for tests); the service accepts
//   a client only from its own session. A peer that fails is disconnected;
//   after refusing a server the client waits a second before its next
//   attempt. A client is linked to the service end once its hello (see
//   "Frames") has come; a connection without it within kHelloMs is dropped
//   (journaled once), and until then it gets no request and no one-way
//   message of the service, so a program that opens the pipe and sends
//   nothing holds no connection for long and takes nothing from a client.
//
// What the library cannot keep out
//   Any program of the same user and session can open the pipe and speak
//   its frames. Such a program that holds every connection (each sending the
//   hello) keeps the main client out for as long as it holds them; one that
//   sends the hello and answers the service's requests with a wrong reply
//   looks to the library like the main client, and "Which client" below can
//   only route around clients that stall or do not answer. A program of the
//   same user can as well end the service itself: the library does not
//   defend against it.
//
// Which client (service end, several clients linked)
//   The library cannot tell the main client from another program of the same
//   session, so it routes around clients that do not behave. Only linked
//   clients (their hello came) count:
//   - One-way messages (the service's events) go to every linked client. A
//     client whose outgoing queue is full misses them; Send gives 0 when at
//     least one client took the message.
//   - Requests (the watchdog's queries) go to the client linked last among
//     those that are settled (linked for kSettledMs), not stalled, and did
//     not let their last request run into its time-out (a late reply
//     clears that); failing a settled one, to the last linked that is not
//     stalled and answers; then to the last linked that is not stalled; then
//     to the last linked. A client is stalled while a frame it began
//     writing, or a write to it, has stayed unfinished for more than
//     kStalledMs. So clients linked before the real one take none of its
//     requests, whatever they do; one linked after it that stalls or does
//     not read loses the requests within kStalledMs, and one that takes
//     requests and does not answer loses them after its first time-out. A
//     short-lived client (a command-line tool that sends one message) does
//     not take requests from a client that stays, unless it stays linked
//     for kSettledMs. (The rule is ChooseRequestTarget in relay_rules.h,
//     asked afresh for every request.)
//
// Stalled and hostile clients
//   Memory follows the bytes that arrived: a header that announces a long
//   payload takes nothing until the payload comes (the read buffer grows by
//   what it holds; a large frame's buffer, see "Frames", is address space
//   that takes memory as its bytes come, at most twice what came). A frame
//   that is not complete kPartialFrameMs after its first bytes came drops
//   its connection, and so does a write that the
//   peer has not taken within kDrainMs. What waits to be written to one peer
//   takes at most kMaxQueuedBytes of memory, counted as the buffers take it;
//   beyond that Send gives 0x8007000E for that peer. What a peer sends
//   faster than OnMessage takes it waits in memory up to kMaxIncomingBytes
//   (and the frame that crossed it); then the connection stops reading until
//   the deliveries have caught up, and the peer's writes wait (the journal
//   says so the first time for each connection). While it waits so, no
//   frame of it counts as unfinished.
//   What all connections of a channel hold between them (their read
//   buffers, what waits for OnMessage, what waits to be written) stays
//   within kChannelMemoryBudget, give or take a read buffer's first 64 KiB,
//   which is always granted; a handler's large reply counts once it waits
//   to be written. A read buffer that would have to grow past it
//   for a large frame waits until there is room (its frame's bound keeps
//   running), and a frame to send that would take it past gives 0x8007000E;
//   either way the connection that holds the most of the channel's memory
//   is dropped, and the journal says which, with what it held. When a
//   channel closes, the journal gives the most its connections held at
//   once. The environment
//   settings VQ_RELAY_PARTIAL_FRAME_MS and VQ_RELAY_DRAIN_MS, read when a
//   channel opens, lower the two bounds (for tests).
//
// Send and replies
//   Without reply pointers Send returns at once: the calling thread writes
//   the frame when no write is under way on that connection, else a copy
//   waits and goes out with the next write, together with the others that
//   waited; it never waits for the peer. A write the pipe could not take at
//   once belongs to the thread that issued it, and the system would cancel
//   it with that thread: a thread that ends while its write waits for the
//   peer stays, as it ends, until the peer took it (at most kDrainMs and a
//   second; not as the process ends). Where the system holds its lock on
//   fiber-local data over that wait, as Wine does, threads of the process
//   that start meanwhile wait with it. A one-way Send that begins within
//   kHandOffUs after the channel's previous one returned (messages sent in
//   a row, faster than writes complete; for previous ones that all queued
//   behind writes under way, after the write of the first connection it
//   finds with none under way ended) is not written by its caller, on any
//   connection: one pool thread writes it for every connection, with
//   everything that queued meanwhile, so that a burst goes out in a few
//   large writes. That thread writes for the connections in turns, a batch
//   each, and waits for whichever write under way completes first, so a
//   burst to several clients takes one thread, and a client that does not
//   read holds up no other. Nothing is held back for it: the writes start
//   as soon as the pool thread takes them. The caller starts no thread for
//   it when one is idle.
//   The service end keeps one-way messages sent while no client is linked,
//   and those sent in the first second after its channel opened (up to 256
//   of them and 1 MiB, each for 3 s). It gives them, in order and before any
//   later one, to the next client that links (those no client took), and to
//   every client that links while they are kept having waited for the
//   service (its hello says so): every client that waits for the service
//   sees what it says right after start-up, although they link one after
//   another, and a client that comes later does not see it again. Beyond
//   those limits a message is not kept: with no client linked, 0x800700E9.
//   With both reply pointers it waits up to the time-out (0xFFFFFFFF: 1500 ms)
//   for the peer's reply. A handler that stores a reply of n > 0 bytes gives
//   the sender status 0 and a buffer of n bytes (to give back with
//   FreeBuffer); a handler that stores nothing, or length 0, gives status 0,
//   a null reply and length 0, at once.
//   Copies: a payload of at most 64 KiB (kInPlacePayload in
//   relay_writer_win.h) is copied into the sender's queue, so that frames
//   sent meanwhile go out in one write, and so is every one-way payload
//   (Send returns at once, before the peer has taken it). A request's larger
//   payload is written from the caller's buffer, and a handler's larger
//   reply from its AllocBuffer buffer, which the library owns once the
//   handler returned and frees once written; each goes out in a write of its
//   own behind its header. When a request returns (its reply, its
//   time-out, the peer gone) before its payload went out, a frame that has
//   not begun to go out is taken off the queue and never reaches the peer;
//   one that is being written is waited for, so Send returns once the pipe
//   no longer reads the caller's buffer: when the write finished, or when
//   the peer did not take it within kDrainMs and its connection was dropped
//   (so a time-out may return up to kDrainMs late, with a peer that stopped
//   reading in the middle of a large request). At the receiving end a small
//   payload is copied once out of the read buffer; a large one is read in
//   place (see "Frames"); the reply buffer Send gives its caller is the one
//   the reply was read into. The environment setting VQ_RELAY_COUNT_COPIES,
//   read when a channel opens, makes its close journal the payload bytes
//   its connections copied.
//
// Statuses of Send
//   0                success
//   0x80070057       bad arguments: only one reply pointer, a null payload
//                    with a length, a payload over the frame limit, or a
//                    destination other than the peer's endpoint
//   0x800700E9       no peer connected
//   0x8007006D       the peer went away before it replied
//   0x80070079       no reply within the time-out
//   0x8007000E       the outgoing queue of that peer is full (a peer that
//                    does not read; for a one-way message of the service
//                    end: of every linked client), or no buffer for the
//                    reply
//   0x80004005       the channel is closed
//
// Frames
//   A 20-byte header (magic "VQRH", kind 1 request / 2 reply / 3 one-way,
//   request id, message type, payload length, each a little-endian u32)
//   followed by the payload, at most 16 MiB. A frame with a bad magic, kind or
//   id, or a longer payload, drops that connection; so does a payload the
//   system has no memory for. Frames that fit in 64 KiB with their header
//   are read many at a time into the connection's read buffer; their
//   payloads are copied out of it into blocks of up to 4 KiB of payloads
//   (kGroupBytes in relay_frame.h; a longer payload has one of its own), one
//   allocation for the whole frames a block takes, each payload a part of it
//   that keeps the block alive. A payload held (a message waiting for
//   OnMessage, a reply the caller of Send has not freed) thus keeps at most
//   4 KiB of others' memory beside its own. A longer one
//   (a payload over 65516 bytes, kDirectPayloadDefault in relay_frame.h) is
//   read in place: once its header has come, its payload gets address space
//   of its own for its length, the bytes of it that came in the same read as
//   the header (at most 65516) move there, and the rest is read straight into
//   it, in reads that grow with what came and never pass the frame's end.
//   That buffer is the payload OnMessage sees, and the reply Send gives.
//   Once freed, the last such buffer is kept by the process with its pages
//   (one at a time, at most one frame of the largest size) for the next
//   large frame that fits in it, as fresh pages cost a fault each; it counts
//   against no channel's budget while kept, and a frame it serves is counted
//   as its bytes come, as any other.
//   The first frame a client
//   end sends is the hello: a one-way frame of type 0x4F4C4548 ("HELO" on
//   the wire, kHelloFrameType in relay_frame.h) whose payload is a u32 of
//   flags: 1, the client waited for the service (its first attempt to link
//   failed, or it lost an earlier link). A shorter payload means no flags.
//   The service end takes it itself (OnMessage never sees it) and links the
//   connection; the client end sends its own messages only after it.
//
// Deliveries
//   Incoming messages go to OnMessage on library threads of the channel: up
//   to kMaxDeliveryThreads OnMessage calls run at once (more wait their
//   turn), on a pool that also reads the connections. The thread that read
//   a message delivers it and writes its reply itself while another stands
//   by on the pipe (called from the pool as it goes to deliver, when none
//   does). While messages follow each other within 250 ms two threads stand
//   by on a connection: the one that started the read under way waits for
//   it (the system has the thread that started a read finish it, under Wine
//   with a wake of its own, so a read taken by another thread costs a
//   second thread's wake before its message is delivered), and the other
//   for the next read to start. After one-way messages the first hands that
//   read to the other as it goes to deliver. After requests it starts the
//   read itself once it has delivered them, so that no call to the system
//   comes before their replies; the other starts it if that takes more than
//   10 ms, and a handler that sends a request starts it at once. When
//   one-way messages come alone (the last one read came by itself, after a
//   wait), both wake for the next: one delivers it at once and the other
//   starts the next read, so a lone event reaches OnMessage with no call to
//   the system in between. A thread beside another that has read nothing
//   for 250 ms ends, and other pool threads with no work for 2 s end. So at
//   rest a connection keeps one thread, standing by on its pipe, which
//   waits with no time-out and wakes only for what it reads (or when a
//   frame left unfinished runs out of time, or to look for the budget's
//   room again). The service end keeps one more thread that accepts
//   clients, which waits on events only (a client, a connection that drops,
//   one whose hello is due, the close), and, from the first link on, two
//   idle pool threads that wait with no time-out: one for the next sends in
//   a row to write (see "Send and replies": a thread started then would
//   begin a millisecond or more late), and one to stand by on a connection
//   while the request that starts those sends is delivered. The client end
//   keeps no thread to connect once it is linked: the connecting runs on a
//   pool thread that ends once linked, and the drop of the link starts it
//   again. So a linked idle client's process keeps one thread for its link,
//   and a service end with n idle clients n + 3; never more than
//   kMaxDeliveryThreads + 2 x kMaxConnections + 2 in all. Requests run side
//   by side, so a slow handler holds up no other request (the next is read
//   within 10 ms); the one-way messages of a connection are delivered one
//   at a time, in the order they were sent. CloseChannel first lets the
//   frames already sent go out: it waits until each connection has written
//   what was queued on it, for kDrainMs (or VQ_RELAY_DRAIN_MS) at most, so
//   a one-way message sent just before the close reaches a peer that reads.
//   Then it stops deliveries and returns when no OnMessage of that channel
//   runs any more (a handler that closes its own channel is not waited
//   for); nothing is delivered after it. In the descriptor, the payload
//   (field 11) is null when its length is 0; fields 0 to 4 hold "VQMD", the
//   frame kind, the request id, the peer's process id and the connection's
//   serial number. A reply buffer that did not come from AllocBuffer is not
//   sent (the requester gets an empty reply) and is not freed.
//
// Journal
//   %VQ_STANDIN_DIR%\relayhub.journal records, per side and process, the
//   channel opened and closed, each connection made (at the service end:
//   once its hello came) and dropped (with the reason: peer gone, malformed
//   frame, no hello, ...), each peer refused, and the waits for a free
//   connection. A failed system call of a pipe is journaled once, on the
//   line of its connection's drop (or of the open or the link attempt it
//   ended), with the call, the error code and the system's text for it:
//   "dropped connection 3 to pid 12: peer closed the pipe: ReadFile failed:
//   error 109: The pipe has been ended." The service end retries a failed
//   wait for a client and goes on after a failed pause while every
//   connection is taken; the client end retries a failed open or wait for
//   a free connection.
#pragma once

#include <cstdint>

#include "vq/basic_types.h"
#include "vq/callcenter.h"

namespace relayhub {

// The statuses of Send above, declared with the interfaces.
using ::kStatusClosed;
using ::kStatusInvalidArgument;
using ::kStatusNotConnected;
using ::kStatusPeerGone;
using ::kStatusQueueFull;
using ::kStatusTimeout;

// libraryFields[0] of every descriptor this library hands to OnMessage;
// fields 3 and 4 are then the peer's process id and the connection's serial.
constexpr uint32_t kDescriptorMagic = 0x444D5156u;  // "VQMD"

constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;
// Memory that frames waiting to be written to one peer may take: two frames
// of the largest size.
constexpr uint64_t kMaxQueuedBytes = 2ull * (kMaxPayload + 20u);
// Memory that frames read from one peer may take while they wait for
// OnMessage (the one-way messages behind a running one, the requests behind
// the delivery limit): beyond it the connection reads no more until
// deliveries have caught up, so the peer's writes wait in the pipe.
constexpr uint64_t kMaxIncomingBytes = 4ull * 1024u * 1024u;
// Memory that all connections of one channel may take between them (see
// "Stalled and hostile clients"): 64 MiB and one frame of the largest size.
constexpr uint64_t kChannelMemoryBudget = 64ull * 1024u * 1024u + kMaxPayload + 20u;
constexpr uint32_t kMaxDeliveryThreads = 32;
// Clients one service end serves at once, counting connections whose hello
// has not come yet.
constexpr uint32_t kMaxConnections = 16;
// An incoming frame unfinished this long after its first bytes drops the
// connection; so does a write the peer has not taken within kDrainMs.
constexpr uint32_t kPartialFrameMs = 5000;
constexpr uint32_t kDrainMs = 5000;
// A frame or write unfinished this long stalls its connection: it gets no
// requests while another client is there.
constexpr uint32_t kStalledMs = 250;
// A client linked this long is preferred for requests over one linked since.
constexpr uint32_t kSettledMs = 1000;
// One-way messages the service end sends while no client is linked wait for
// the clients that link next (see "Send and replies"): at most this many,
// taking at most this many bytes, each for this long.
constexpr uint32_t kBacklogFrames = 256;
constexpr uint32_t kBacklogBytes = 1024u * 1024u;
constexpr uint32_t kBacklogMs = 3000;
// So long after the service end opens, its one-way messages are also held
// for the clients that link later: those that waited for it link one after
// another, and each hears what it said at start-up.
constexpr uint32_t kStartHoldMs = 1000;
// A connection to the service end that has not sent the hello within this
// is dropped.
constexpr uint32_t kHelloMs = 1000;
constexpr const char* kPartialFrameVariable = "VQ_RELAY_PARTIAL_FRAME_MS";
constexpr const char* kDrainVariable = "VQ_RELAY_DRAIN_MS";
// For tests: when set as a channel opens, its close journals the payload
// bytes its connections copied (see "Send and replies").
constexpr const char* kCountCopiesVariable = "VQ_RELAY_COUNT_COPIES";
// A one-way Send this soon after the previous one returned leaves its
// writes to pool threads (see "Send and replies").
constexpr uint32_t kHandOffUs = 20;
// For tests: set (to anything) when a channel opens, each connection's drop
// line in the journal ends with "(F frames sent in W writes)": the frames
// posted on it and the writes that sent them.
constexpr const char* kCountWritesVariable = "VQ_RELAY_COUNT_WRITES";
// For tests: "NAME:N:ERROR" makes the Nth call (from 1) of one of the
// pipe's system calls fail with that error, in the process whose channel
// opens with it set (an open without it ends it). NAME is CreateNamedPipe,
// ConnectNamedPipe, CreateFile, WaitNamedPipe, ReadFile, WriteFile,
// GetOverlappedResult, WaitForMultipleObjects or WaitForSingleObject (the
// service end's pause while every connection is taken); see "Journal" for
// what follows.
constexpr const char* kFailCallVariable = "VQ_RELAY_FAIL_CALL";
// For tests: set (not empty) when a channel opens, the journal says at its
// close how often a thread standing by alone on a connection woke without
// a read since that connection's last read, the most of any connection:
// "quiet wakes since the last read: at most N"; and how many one-way
// messages that came alone, each after another that did, were read with no
// other thread standing by (the most of any connection): "lone messages
// read with no other thread standing by: at most N"; and how many reads were
// taken by a thread other than the one that started them (the most of any
// connection): "reads taken by another thread than the one that started
// them: at most N".
constexpr const char* kQuietWakesVariable = "VQ_RELAY_QUIET_WAKES";

constexpr const char* kDefaultServerImage = "VqCoreService.exe";
constexpr const char* kServerImageVariable = "VQ_RELAY_SERVER_IMAGE";

}  // namespace relayhub
