/*
 * Each getter returns a string literal, so callers get the same pointer on every call and must
 * neither free nor change it.
 */
#include "common/ProductInfo.h"

namespace ProductInfo {
const char* GetAppId() { return "dudaruvovivo"; }
const char* GetDisplayName() { return "Dudaruvovivo Talvex"; }
const char* GetConfigName() { return "Talvex_Dudaruvovivo"; }
const char* GetShortName() { return "Dudaruvovivo"; }
const char* GetVersion() { return "16.08.0035"; }
const char* GetUserAgentName() { return "Dudaruvovivo"; }
const char* GetTrayIconName() { return "tl_dudaruvovivo_icon_normal"; }
}  // namespace ProductInfo
