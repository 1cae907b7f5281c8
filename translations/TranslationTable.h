#pragma once

#include <map>
#include <string>

// The built-in English-to-Russian table of user-interface texts, keyed by the
// whole English text exactly as the code passes it to the translator. Built on
// the first call and never changed afterwards; safe to read from any thread.
const std::map<std::wstring, std::wstring>& GetTranslationTable();
