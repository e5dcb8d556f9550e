#pragma once
// One function per group of procedures: each adds the handlers its group has built so far to the
// set from which the window fills its table. A procedure of the table without a handler answers
// "<name>: not implemented". A new group gets its own file, a line here and a line in
// cLuaGGUIWindow::populateProcMapping (ProcGroups.cpp).

#include "tavrin/gui/window/ProcTable.h"

class cLuaGGUIWindow;

namespace QVR::GUI::ProcGroups
{
    // runProc, runProcHandle.
    void addJobProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // idle, the test procedures and the procedures that accept anything and do nothing.
    void addGeneralProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The audio graph and the engine instance (createBlock, connect, swapAudioRoot, ...).
    void addAudioGraphProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Downloads into files and texts, the download counter and speed.
    void addDownloadProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Installs, copies, digests of resources and the install locks of other processes.
    void addInstallProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Command line, version, clocks, text utilities, quit, error text, tracing, waveform data.
    void addApplicationProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Create, read, write and scale named Model values.
    void addModelValueProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Named mutexes of the process and inter-process resource locks held for the scripts.
    void addLockProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Resource monitors by name, their notifications as Lua source, resource modification times.
    void addMonitorProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Domain and system folders, free space, folder tests, permissions, dialogs, SQLite and buffered domains.
    void addDomainProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Starting programs and documents, subprocesses with their output, thread priority, keeping awake.
    void addProcessProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // HTTP requests with tries, and raw libcurl handles performed once.
    void addHttpProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // MIDI files, sequencer patterns, the pattern transformer, filter maps and key triggers.
    void addMidiFileProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The beat database: catalogues, records, search, variants and lists.
    void addBeatDBProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Fonts, bitmaps and bitmap buffers, text extents, repaint requests, cursor, focus and clipboard.
    void addBitmapFontProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Sample slots handed to the audio engine, wave peaks, the waveform drawers and float arrays.
    void addSampleSlotProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Audio files: information, comparison, trimming, mixing, export, recordings saved as WAV.
    void addAudioFileProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The loop splicer's transient analysis of a resource.
    void addSpliceLoopProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Saved waveform summaries: filled from the Model or a resource, kept in files.
    void addWaveformDataProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The sample database and its map, pack folders, sample management, other applications' folders.
    void addSampleDBProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The beat model's metadata, decoding and variation of drum patterns.
    void addBeatVariationProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Trained models over samples: categories, clusters and denoising.
    void addSmartSampleProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Texts over named pipes between the main and the helper process, and shared-memory text blocks.
    void addIpcProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Websocket connections: open, send, poll for events, close.
    void addWebsocketProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The plug-in state as tables of texts, presets from URLs, the preset upload, the state dump.
    void addStateProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Facts about the machine, file drags out of the window, the locked pointer.
    void addSystemProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Shared text files synchronised with the cloud-text server.
    void addCloudTextProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // The signed-in user's id and token kept in the credential store.
    void addCredentialProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Usage reporting: the window's analytics client, GUI sessions and parameter changes.
    void addAnalyticsProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Colours between sRGB and Okhsl or Okhsv.
    void addColourProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
    // Web browsers over the window and the host's pop-up text editor.
    void addWebBrowserProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers);
}
