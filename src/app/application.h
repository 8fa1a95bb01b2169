#pragma once

namespace quorax {

// The whole program: sets up the toolkit, the configuration and the services, runs the event loop
// and ends in order. Returns the process's exit code.
int runApplication(int argc, char** argv);

} // namespace quorax
