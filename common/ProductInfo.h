#pragma once

// The product identity constants.
namespace ProductInfo {
const char* GetApplicationId();
const char* GetDisplayName();
const char* GetConfigName();
const char* GetShortName();
const char* GetVersion();
const char* GetTrayIconName();
}  // namespace ProductInfo
