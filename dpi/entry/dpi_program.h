#pragma once

// The whole run of ombrel-dpi: start-up checks, options, the filtered packet socket, the drop of
// root rights, the tie to the agent's life, the worker, and the capture loop until a signal stops
// it (or the agent's end kills it). Returns the exit status: 3 not root, 0 not started by the
// agent or stopped in order, 255 a bad option, 1 no socket, a failed drop of root rights, an
// agent that ended during the start, or a failed receive.
int runDpiProgram(int argc, char** argv);

// Whether the parent's command line (inside one argument) or its executable's path holds
// "ombrel-agent/bin/ombrel".
[[nodiscard]] bool isStartedByAgent();
