#pragma once
// Hands the services object the drum sampler's sample manager and stack factory, which its scan of
// sample content needs before it runs.

// Installs them unless factories are installed already (a host or a test may bring its own).
void installDrumSampleEngineFactories();
