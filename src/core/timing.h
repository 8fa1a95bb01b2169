#pragma once

#include <chrono>

namespace quorax {

// Every wait and time limit of the program (reconnect delays, handshake and request limits, pauses)
// passes through scaled(), so that tests can shrink them all at once.
std::chrono::milliseconds scaled(std::chrono::milliseconds duration);

// Factor applied by scaled(); 1 outside tests.
void setTimeScaleForTesting(double factor);
double timeScale();

} // namespace quorax
