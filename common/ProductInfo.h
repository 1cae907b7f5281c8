#pragma once

// Who this program is: the names and version it shows, stores its settings under and sends.
// Every getter returns static text that lives as long as the process.
namespace ProductInfo {
const char* GetAppId();           // product field of problem reports
const char* GetDisplayName();     // application name, dialog and balloon titles
const char* GetConfigName();      // settings store application name, unless "-configname" says otherwise
const char* GetShortName();       // name part of the single-instance lock file
const char* GetVersion();         // unless "-setVersion" says otherwise
const char* GetUserAgentName();   // product word of the HTTP user agent
const char* GetTrayIconName();    // tray icon resource in its normal state
}  // namespace ProductInfo
