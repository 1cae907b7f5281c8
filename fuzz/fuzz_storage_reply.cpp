// Feeds arbitrary bytes to the storage reply decoders: the first byte picks the reply shape, the rest
// is the reply body as the service would send it. Any crash, overread or oversized allocation is a
// defect.

#include "common/StorageProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const uint8_t* body = data + 1;
    const size_t length = size - 1;

    BinaryReader reader(body, length);
    uint8_t status = 0;
    if (reader.ReadByte(&status)) {
        bool broken = false;
        MapCommandStatus(status, shape & 0x80, &broken);
    }
    switch (shape % 8) {
    case 0: {  // total size
        uint64_t used = 0, total = 0;
        DecodeParams(reader, 0, &used, &total);
        break;
    }
    case 1: {  // file information with auto-rename: a revision, then the new name
        Revision r;
        std::string name;
        if (ReadRevision(reader, &r)) ReadShortName(reader, &name);
        break;
    }
    case 2: {  // rename: two revisions
        Revision a, b;
        if (ReadRevision(reader, &a)) ReadRevision(reader, &b);
        break;
    }
    case 3: {  // revision set
        std::vector<Revision> set;
        ReadRevisionSet(reader, &set);
        break;
    }
    case 4: {  // tree info and the longer parameter chains
        uint64_t a = 0, b = 0;
        uint32_t c = 0, d = 0;
        uint8_t e = 0;
        Hash h;
        TreeId t;
        DecodeParams(reader, 0, &a, &b, &c);
        DecodeParams(reader, 0, &a, &c, &e, &a, &b);
        DecodeParams(reader, 0, &a, &c, &t);
        DecodeParams(reader, 0, &a, &b, &c, &d);
        DecodeParams(reader, 0, &a, &b, &a, &h);
        break;
    }
    case 5: {  // names and blobs
        std::string name;
        std::vector<uint8_t> blob;
        ReadName(reader, &name);
        ReadBlob(reader, &blob);
        ReadShortName(reader, &name);
        break;
    }
    case 6: {  // publishing answer
        std::string full, shortId;
        ParsePublishAnswer(std::vector<uint8_t>(body, body + length), &full, &shortId);
        break;
    }
    case 7: {  // upload hash-information answer and its resume offer
        const UploadInfo info = ParseUploadInfo(std::string(reinterpret_cast<const char*>(body), length));
        uint64_t offset = 0;
        AcceptResumeOffer(info, 1 << 20, "https://127.0.0.1:1/upload/", &offset);
        break;
    }
    }
    return 0;
}
