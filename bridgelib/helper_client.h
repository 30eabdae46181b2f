// The bridge layer's route to pontil-bridge-helper, for a process that may not make a change
// request itself. Internal to the bridge layer.
#pragma once

#include <sys/types.h>

#include "changes.h"
#include "protocol.h"

// For a process without CAP_NET_ADMIN in its effective set, with a helper present and
// executable for its user: sends the change request through the helper, which it starts on
// first use, and sets *answer to its reply: 0 or the errno value of the refusal, with the
// words that came with it. Returns false, and sends nothing, where the request must go
// straight to the kernel: the process holds the capability, or no helper answers. A helper
// that dies or breaks the protocol fails the request with the channel's error (EPIPE,
// ETIMEDOUT, EPROTO ...) and no words, and is reaped; the next request starts a new one.
// Inside br_async_run (bridgelib.h) the request goes out without waiting for its reply:
// br_change_pending is thrown instead, also while a new helper's greeting is awaited.
bool br_helper_change(const bridge_helper::request &r, bridge_helper::kernel_answer *answer);

// Inside br_async_run: the answer that r had in an earlier pass of the run, in its place in
// the order of requests, into *answer; false where it must be made.
bool br_async_replayed(const bridge_helper::request &r, bridge_helper::kernel_answer *answer);
// Inside br_async_run: the answer in the place of the next request, where it was to one of
// that kind: for a request that cannot be made again since the first made it (a deletion).
bool br_async_replayed_kind(uint8_t kind, bridge_helper::kernel_answer *answer);
// Inside br_async_run: the answer that r had now, for the later passes.
void br_async_note(const bridge_helper::request &r, const bridge_helper::kernel_answer &answer);

// The helper's path: $PONTIL_HELPER if set (empty: no helper), else the installed one
// beside the running program's directory (<bindir>/../libexec/pontil-bridge-helper).
const char *br_helper_path(void);

// The running helper's pid, or -1.
pid_t br_helper_pid(void);

// Ends the running helper, if any, and reaps it. A helper acts in the network namespace it
// was started in, so a process that moves to another one stops it first.
void br_helper_stop(void);
