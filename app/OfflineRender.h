#pragma once
// The program's offline render: "renderOffline=<seconds>" renders the app domain's audio graph for
// that long into the WAV file named by "renderFile=<path>" (cut at the marker "_!QVR!_", so the path
// may hold blanks) and ends, without a window. The plug-in filter is made as for the window and
// driven like a host that renders offline; the drum kit is loaded before the first block.

#include <string>

struct tOfflineRenderRequest
{
    double fSeconds = 0.0;
    std::string fFile;
};

// False when the command line asks for no render. A request with a bad value is still a render
// request: oError then says what is wrong.
bool parseOfflineRenderRequest(const std::string& iCommandLine, tOfflineRenderRequest& oRequest, std::string& oError);

// Renders and writes the file (atomically, as 32-bit float); returns the program's exit code, 0
// when the file is written. Runs on the message thread before any message loop.
int renderOffline(const tOfflineRenderRequest& iRequest);
