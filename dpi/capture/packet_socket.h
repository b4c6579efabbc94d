#pragma once

// The packet socket of ombrel-dpi: every frame of every interface, in either direction, link-layer
// header first, with a kernel filter that lets through only TCP and UDP from source port 53.

// A raw AF_PACKET socket for all protocols, bound to no interface (close-on-exec), with a receive
// buffer of 4 MiB; -1 with errno set when it cannot be made (it needs root).
int openPacketSocket();

// Attaches the DNS filter. On failure prints "Failed to set filter. errcode:<errno>" on standard
// error and returns false; the socket then stays open without a filter.
[[nodiscard]] bool attachDnsFilter(int socketFd);

// attachDnsFilter for a socket of `family` AF_PACKET, whose frames begin with the link-layer header
// the filter's offsets count from; any other family gets no filter. True when the filter was
// attached.
[[nodiscard]] bool attachFilterForFamily(int socketFd, int family);
