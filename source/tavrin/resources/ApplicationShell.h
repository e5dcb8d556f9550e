#pragma once
// What the resource service needs of the application shell: asking the application to quit.
// The shell installs its handler at start-up; tests install their own.

#include <cstdint>

// Sets the exit code and asks the application to quit; returns at once.
void quitApplication(int32_t iExitCode);

typedef void (*tQuitApplicationHandler)(int32_t iExitCode);
// Null restores the default (the running JUCE application, if any, is asked to quit). Returns the previous handler.
tQuitApplicationHandler setQuitApplicationHandler(tQuitApplicationHandler iHandler);
