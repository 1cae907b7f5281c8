#pragma once

// The six places a public link can be shared to (tasks 1 to 6 of utils::DudaruvovivoTask): what
// the editor's share menu shows and what the application opens with the link.

#include "common/dudaruvovivo/DudaruvovivoTypes.h"

#include <string>

struct SharingTarget {
    utils::DudaruvovivoTask task;
    const char* label;        // English; shown through the translator
    const char* icon_key;     // the share menu's icon
    const char* shortcut;     // in the share menu
    const char* url_template; // "%1" is where the percent-encoded link goes
    const char* suffix;       // appended to the link before it is encoded
    const char* counter_word; // additional text of the usage counter "dudaruvovivo_public"
};

// The target of a task from 1 to 6; null for any other value.
const SharingTarget* FindSharingTarget(int task);

// The address that shares `link` to `target`: the link with the target's suffix, percent-encoded,
// put into the template. Its scheme is always the template's own (mailto or https), whatever the
// link holds.
std::string MakeSharingUrl(const SharingTarget& target, const std::string& link);
