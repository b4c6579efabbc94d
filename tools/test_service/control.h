#pragma once

// The test service's control interface: one command per line over a plain TCP connection to
// 127.0.0.1, one answer line each: "ok", "ok <payload>" or "error <reason>".
//
//   ping                           ok
//   http-requests | proxy-requests | channel | uploads
//                                  ok <JSON of what was received>
//   wait-frames <n> <ms>           ok once n bundle frames arrived, else error
//   wait-channel <ms>              ok once a channel connection is open, else error
//   ack on|off                     acknowledge bundle frames (on at start)
//   pongs on|off                   answer pings (on at start)
//   check on|off                   check bundle frames (on at start); off: count them only
//   send <type> <hex>|-            a service frame: prefix for <type>, then the bytes
//   send-raw <hex>                 a binary message exactly as given
//   send-text <text>               a text message
//   send-text-hex <hex>            a text message of any bytes
//   reconnect <reason> <request-id>
//   isolate <reason> <request-id> [<cidr>...]   one exclusion rule per value
//   deisolate <reason> <request-id>
//   fetch <path> <request-id> <reason>
//   close [<code> [<reason>]]      closes the newest channel connection
//   drop                           resets the newest channel connection's TCP connection
//   respond <METHOD> <target> <status> [<base64 body>]   canned HTTPS answer
//   registration-merge <base64 JSON object>   members put into the registration answer
//   registration-fill <member> <n>  in place of the merge: the string member, n bytes of "x"
//   drip <METHOD> <target> <ms> [<bytes>]   answers to METHOD target written <bytes> (1) per
//                                  <ms> (0 ms: off)
//   proxy-status <n>               the proxy answers every CONNECT with n (0: normal)
//   upload-fail request|part|complete <n>   the upload API answers that step with status n
//                                  (every part for "part"); 0 carries the step out again
//   quit                           ends the service
//
// Threads: called on the connection threads of the control listener.

#include <string>

#include "tools/test_service/channel_server.h"
#include "tools/test_service/service_state.h"

namespace TestService {

// The answer line (without line end) to one command line.
std::string runControlCommand(const std::string& line, ServiceState& state, ChannelServer& channel);

// Serves one control connection until the peer closes it.
void serveControlConnection(int fd, ServiceState& state, ChannelServer& channel);

}  // namespace TestService
