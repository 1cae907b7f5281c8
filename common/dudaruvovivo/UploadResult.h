#pragma once

// The outcome of one screenshot upload, relayed from the upload worker to the application.

#include "common/dudaruvovivo/DudaruvovivoTypes.h"

#include <QMetaType>

#include <string>

struct UploadResult {
    enum Error {
        kNone = 0,
        kNoSpace = 1,          // the image could not be written to the local disk
        kPublicLinkLimit = 2,  // the account may have no further public links
    };

    // Where the image was kept on the local disk because it could not be uploaded; empty otherwise.
    std::string local_path;
    // No folder for kept screenshots took the image: local_path is its temporary file, in a folder
    // that may be emptied at the next start of the computer.
    bool in_temporary_folder = false;
    // The short public link of the uploaded image; empty when it was not uploaded or not published.
    std::string public_link;
    // What the application does with the link; passed through unchanged.
    utils::DudaruvovivoTask task = utils::CopyLink;
    int error = kNone;
};

Q_DECLARE_METATYPE(UploadResult)
