#pragma once

// The libcurl-based HTTP transfer object. Process-wide set-up of libcurl and OpenSSL happens once,
// on the main thread, before any other thread exists.
class URLProcessorImpl {
public:
    static bool GlobalInit();
    static void GlobalCleanup();
    static bool IsGlobalInitialized();
};
