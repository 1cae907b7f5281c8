#include "common/dudaruvovivo/PngEncoder.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fewer rows than this per stripe cost more in thread start and lost context than they save.
const int kMinRowsPerStripe = 64;
// Stripes per thread when there are several: each thread takes the next stripe not yet taken, so
// that a thread that reaches its core late, or whose rows are busier (a screen's text and icons sit
// in some bands, not in others), holds the others up for a small stripe instead of a quarter of
// the picture. At 1920x1080 on four threads the slowest of four stripes ended 2-3 ms after the
// first (one in four a thread started 3-5 ms late), in an encode of 7.5 ms.
const int kStripesPerThread = 3;
// A thread per core up to this many: at 1920x1080 eight stripes still save a third of four
// stripes' time, beyond that thread start and lost context eat the gain.
const int kMaxThreads = 8;

// The level of the deflate is chosen for this many rows at a time (runs of rows at one level are
// deflated together).
const size_t kSegmentRows = 32;
// Rows are deflated at a level that suits them, told apart by the share of zero bytes after the
// filter (measured at 1920x1080 on two threads against the usual encoder's default file):
// - at least three quarters (text, interfaces, gradients): the level asked for; the deeper search
//   of level 7 is what keeps smooth gradients small, and costs little on the rest;
// - from two fifths (smooth pictures without edges, such as rendered clouds): at most level 4,
//   4 % smaller than the usual encoder's file in 57 ms, where level 6 takes 140 ms and 7 210 ms;
// - fewer (photos, whose fine noise repeats little): at most level 6, whose lazy matching keeps
//   a noisy photo within 0.5 % of the usual encoder's size (4 % larger at level 4), in 80 ms
//   where level 7 takes 130 ms.
const int kSmoothLevel = 4;
const int kPhotoLevel = 6;

enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The per-byte loops below are built twice, for AVX2 and for any x86-64, and the one the processor
// runs is chosen when the program loads. Plain x86-64 (SSE2) has no vector absolute value, of
// which the filter costs are made; with AVX2 the whole encode takes half the time (1920x1080 on
// two threads 28 -> 14 ms, 3840x2160 115 -> 54 ms), and the bytes written are the same.
#if defined(__x86_64__) && defined(__GNUC__)
#define ROW_LOOPS __attribute__((target_clones("avx2", "default")))
#else
#define ROW_LOOPS
#endif

// One row of the image as PNG samples: R, G, B (and A).
ROW_LOOPS void Samples(const QImage& image, int y, int bpp, uint8_t* out) {
    const QRgb* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const int width = image.width();
    if (bpp == 3) {
        for (int x = 0; x < width; ++x, out += 3) {
            const QRgb p = pixels[x];
            out[0] = static_cast<uint8_t>(qRed(p));
            out[1] = static_cast<uint8_t>(qGreen(p));
            out[2] = static_cast<uint8_t>(qBlue(p));
        }
    } else {
        for (int x = 0; x < width; ++x, out += 4) {
            const QRgb p = pixels[x];
            out[0] = static_cast<uint8_t>(qRed(p));
            out[1] = static_cast<uint8_t>(qGreen(p));
            out[2] = static_cast<uint8_t>(qBlue(p));
            out[3] = static_cast<uint8_t>(qAlpha(p));
        }
    }
}

// The zero bytes of a filtered row: on a screen of text, interfaces and gradients nine in ten or
// more, in a photo one to four in ten.
ROW_LOOPS size_t CountZeros(const uint8_t* p, size_t n) {
    size_t zeros = 0;
    for (size_t i = 0; i < n; ++i) zeros += p[i] == 0;
    return zeros;
}

inline unsigned Cost(uint8_t v) { return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<int8_t>(v)))); }

inline int PaethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// The row filtered the way that leaves the smallest sum of signed differences (the usual
// heuristic, over all five filters: Average is what noisy photos need), written as its filter byte followed by the filtered samples. `prev` is the row
// above (zeros above the first row). The costs are summed first and only the chosen filter is
// written, which keeps the loops in registers.
ROW_LOOPS void FilterRow(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t length,
                         size_t bpp, uint8_t* __restrict out) {
    const size_t lead = std::min(bpp, length);
    unsigned cost_none = 0, cost_sub = 0, cost_up = 0, cost_average = 0, cost_paeth = 0;
    for (size_t i = 0; i < lead; ++i) {
        // No left neighbour: Sub is None, Average takes half the byte above, and Paeth predicts
        // from above as Up does.
        cost_none += Cost(cur[i]);
        cost_up += Cost(static_cast<uint8_t>(cur[i] - prev[i]));
        cost_average += Cost(static_cast<uint8_t>(cur[i] - (prev[i] >> 1)));
    }
    cost_sub = cost_none;
    cost_paeth = cost_up;
    for (size_t i = lead; i < length; ++i) {
        const int x = cur[i];
        const int a = cur[i - bpp];
        const int b = prev[i];
        const int c = prev[i - bpp];
        cost_none += Cost(static_cast<uint8_t>(x));
        cost_sub += Cost(static_cast<uint8_t>(x - a));
        cost_up += Cost(static_cast<uint8_t>(x - b));
        cost_average += Cost(static_cast<uint8_t>(x - ((a + b) >> 1)));
        cost_paeth += Cost(static_cast<uint8_t>(x - PaethPredictor(a, b, c)));
    }
    Filter best = kNone;
    unsigned least = cost_none;
    if (cost_sub < least) best = kSub, least = cost_sub;
    if (cost_up < least) best = kUp, least = cost_up;
    if (cost_average < least) best = kAverage, least = cost_average;
    if (cost_paeth < least) best = kPaeth, least = cost_paeth;
    *out++ = best;
    switch (best) {
        case kNone:
            std::memcpy(out, cur, length);
            break;
        case kSub:
            for (size_t i = 0; i < lead; ++i) out[i] = cur[i];
            for (size_t i = lead; i < length; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
            break;
        case kUp:
            for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            break;
        case kAverage:
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
            for (size_t i = lead; i < length; ++i) out[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
            break;
        case kPaeth:
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            for (size_t i = lead; i < length; ++i)
                out[i] = static_cast<uint8_t>(cur[i] - PaethPredictor(cur[i - bpp], prev[i], prev[i - bpp]));
            break;
    }
}

// Memory of its own pages, kept between encodes: a fresh frame-sized buffer costs a page fault
// per 4 KiB at every capture, which on a busy machine takes longer than the encoding itself.
class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { Free(); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    uint8_t* Reserve(size_t size) {
        if (size <= capacity_) return data_;
        Free();
        const size_t page = 64 * 1024;
        const size_t capacity = (size + page - 1) / page * page;
        void* data = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(data);
        capacity_ = capacity;
        return data_;
    }
    uint8_t* Data() const { return data_; }
    size_t Capacity() const { return capacity_; }

private:
    // Unmapped, so the pages go back to the system at once.
    void Free() {
        if (data_) munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// What one worker needs for the stripes it takes, and one stripe's deflated data, kept between
// encodes.
struct StripeBuffers {
    PageBuffer filtered;
    std::vector<uint8_t> prev, cur;
    // By level, made when first needed.
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressors[13];

    libdeflate_compressor* Compressor(int level) {
        auto& c = compressors[level];
        if (!c) c.reset(libdeflate_alloc_compressor(level));
        return c.get();
    }
};

struct StripeOutput {
    PageBuffer deflated;
};

// The kept buffers of the last encodes; an encode takes what it needs and puts it back. Never
// destroyed: an encode may still run on the upload's thread while the process ends through exit().
std::mutex& g_pool_mutex = *new std::mutex;
std::vector<std::unique_ptr<StripeBuffers>>& g_pool = *new std::vector<std::unique_ptr<StripeBuffers>>;
std::vector<std::unique_ptr<StripeOutput>>& g_outputs = *new std::vector<std::unique_ptr<StripeOutput>>;

template <typename T>
std::vector<std::unique_ptr<T>> Take(std::vector<std::unique_ptr<T>>* pool, size_t count) {
    std::vector<std::unique_ptr<T>> taken;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        while (taken.size() < count && !pool->empty()) {
            taken.push_back(std::move(pool->back()));
            pool->pop_back();
        }
    }
    while (taken.size() < count) taken.push_back(std::make_unique<T>());
    return taken;
}

template <typename T>
void PutBack(std::vector<std::unique_ptr<T>>* pool, std::vector<std::unique_ptr<T>>* buffers, size_t keep) {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    for (auto& b : *buffers) {
        if (pool->size() < keep) pool->push_back(std::move(b));
    }
    buffers->clear();
}

struct Stripe {
    int first_row = 0;
    int end_row = 0;
    bool last = false;
    StripeBuffers* buffers = nullptr;  // the worker's that takes it
    PageBuffer* deflated = nullptr;  // its own
    size_t deflated_size = 0;
    uint32_t adler = 1;
    size_t raw_length = 0;
    bool ok = false;
};

// Bits of a deflate stream, least significant first; reads past the end give zeros (and are
// caught by the caller's check of the position against the size).
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t Peek() const {
        const size_t byte = static_cast<size_t>(pos_ / 8);
        uint64_t word = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&word, data_ + byte, 8);
        } else if (byte < size_) {
            std::memcpy(&word, data_ + byte, size_ - byte);
        }
        return static_cast<uint32_t>(word >> (pos_ % 8));  // at least 32 valid bits
    }
    uint32_t Get(int bits) {
        const uint32_t v = bits ? Peek() & ((1u << bits) - 1) : 0;
        pos_ += static_cast<uint64_t>(bits);
        return v;
    }
    void Skip(uint64_t bits) { pos_ += bits; }
    void ToByte() { pos_ = (pos_ + 7) / 8 * 8; }
    uint64_t Position() const { return pos_; }
    bool Past() const { return pos_ > static_cast<uint64_t>(size_) * 8; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

// A canonical Huffman code as deflate builds it from code lengths: codes up to kFastBits long are
// read with one table look-up, longer (rare) ones bit by bit.
class HuffmanCode {
public:
    static constexpr int kFastBits = 10;
    static constexpr uint16_t kLong = 0xfffe, kInvalid = 0xffff;

    bool Build(const uint8_t* lengths, int n) {
        std::memset(count_, 0, sizeof count_);
        for (int i = 0; i < n; ++i) ++count_[lengths[i]];
        count_[0] = 0;
        int left = 1;
        for (int len = 1; len <= 15; ++len) {
            left = left * 2 - count_[len];
            if (left < 0) return false;  // more codes than the lengths allow
        }
        int offsets[16];
        offsets[1] = 0;
        for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + count_[len];
        for (int i = 0; i < n; ++i) {
            if (lengths[i]) symbols_[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
        }
        std::fill(std::begin(fast_), std::end(fast_), kInvalid);
        unsigned code = 0;
        int index = 0;
        for (int len = 1; len <= 15; ++len, code <<= 1) {
            for (int k = 0; k < count_[len]; ++k, ++code, ++index) {
                unsigned reversed = 0;
                for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
                if (len <= kFastBits) {
                    const uint16_t entry = static_cast<uint16_t>(symbols_[index] << 4 | len);
                    for (unsigned r = reversed; r < (1u << kFastBits); r += 1u << len) fast_[r] = entry;
                } else {
                    fast_[reversed & ((1u << kFastBits) - 1)] = kLong;
                }
            }
        }
        return true;
    }
    // The next symbol, or -1 where the bits are no code.
    int Decode(BitReader* in) const {
        const uint32_t bits = in->Peek();
        const uint16_t entry = fast_[bits & ((1u << kFastBits) - 1)];
        if (entry < kLong) {
            in->Skip(entry & 15u);
            return entry >> 4;
        }
        if (entry == kInvalid) return -1;
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= static_cast<int>((bits >> (len - 1)) & 1u);
            const int count = count_[len];
            if (code - first < count) {
                in->Skip(static_cast<uint64_t>(len));
                return symbols_[index + code - first];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    int count_[16];
    uint16_t symbols_[288];
    uint16_t fast_[1u << kFastBits];
};

// Walks one compressed block's symbols up to its end-of-block code, without writing its data.
bool SkipBlockData(BitReader* in, const HuffmanCode& literals, const HuffmanCode& distances) {
    for (;;) {
        const int symbol = literals.Decode(in);
        if (symbol < 0 || symbol > 285) return false;
        // Past the end every bit reads as zero, which can be a literal's code: without this check
        // a cut stream would be walked for ever.
        if (symbol < 256) {
            if (in->Past()) return false;
            continue;
        }
        if (symbol == 256) return true;
        if (symbol >= 265 && symbol < 285) in->Skip(static_cast<uint64_t>((symbol - 261) / 4));
        const int distance = distances.Decode(in);
        if (distance < 0 || distance > 29) return false;
        if (distance >= 4) in->Skip(static_cast<uint64_t>(distance / 2 - 1));
        if (in->Past()) return false;
    }
}

bool ReadDynamicCodes(BitReader* in, HuffmanCode* literals, HuffmanCode* distances) {
    const int nlit = static_cast<int>(in->Get(5)) + 257;
    const int ndist = static_cast<int>(in->Get(5)) + 1;
    const int nclen = static_cast<int>(in->Get(4)) + 4;
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t clen[19] = {};
    for (int i = 0; i < nclen; ++i) clen[kOrder[i]] = static_cast<uint8_t>(in->Get(3));
    HuffmanCode lengths_code;
    if (nlit > 286 || ndist > 30 || !lengths_code.Build(clen, 19)) return false;
    uint8_t lengths[286 + 30] = {};
    for (int i = 0; i < nlit + ndist;) {
        const int symbol = lengths_code.Decode(in);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        if (symbol == 16 && i == 0) return false;
        const uint8_t value = symbol == 16 ? lengths[i - 1] : 0;
        const int repeat = symbol == 16 ? 3 + static_cast<int>(in->Get(2))
                         : symbol == 17 ? 3 + static_cast<int>(in->Get(3))
                                        : 11 + static_cast<int>(in->Get(7));
        if (i + repeat > nlit + ndist) return false;
        for (int k = 0; k < repeat; ++k) lengths[i++] = value;
    }
    return !in->Past() && literals->Build(lengths, nlit) && distances->Build(lengths + nlit, ndist);
}

// A complete raw deflate stream made joinable with the one that follows it: the final block is
// marked as not final, and an empty stored block after it brings the stream to a byte boundary,
// as a sync flush would. libdeflate compresses whole buffers and always ends with a final block,
// whose place only a walk through the stream's codes shows.
// `deflated` holds `*size` bytes and has room for 5 more.
}  // namespace

// Bit positions where the final block of a complete raw deflate stream begins and ends, found by
// walking the blocks' codes: the stream's data is never produced, so a stripe of long matches
// (most of a screen) is walked in a fraction of what decoding it costs.
bool FindFinalDeflateBlock(const uint8_t* deflated, size_t size, uint64_t* final_start, uint64_t* final_end) {
    BitReader in(deflated, size);
    HuffmanCode literals, distances;
    for (;;) {
        const uint64_t start = in.Position();
        const bool final = in.Get(1) != 0;
        const uint32_t type = in.Get(2);
        if (type == 0) {
            in.ToByte();
            const uint32_t length = in.Get(16);
            if ((in.Get(16) ^ 0xffffu) != length) return false;
            in.Skip(static_cast<uint64_t>(length) * 8);
        } else if (type == 1) {
            uint8_t lengths[288 + 30];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            std::fill(lengths + 288, lengths + 318, 5);
            if (!literals.Build(lengths, 288) || !distances.Build(lengths + 288, 30)) return false;
            if (!SkipBlockData(&in, literals, distances)) return false;
        } else if (type == 2) {
            if (!ReadDynamicCodes(&in, &literals, &distances) || !SkipBlockData(&in, literals, distances)) return false;
        } else {
            return false;
        }
        if (in.Past()) return false;
        if (final) {
            *final_start = start;
            *final_end = in.Position();
            return (*final_end + 7) / 8 == size;
        }
    }
}

namespace {

bool MakeJoinable(uint8_t* deflated, size_t* size) {
    uint64_t final_start = 0;
    uint64_t final_end = 0;
    if (!FindFinalDeflateBlock(deflated, *size, &final_start, &final_end)) return false;
    deflated[final_start / 8] &= static_cast<uint8_t>(~(1u << (final_start % 8)));
    // The empty stored block: three zero header bits (the padding after the last block holds them
    // when it has room), then to the byte boundary, then LEN 0 and NLEN 0xffff.
    const int used_bits = final_end % 8 == 0 ? 8 : static_cast<int>(final_end % 8);
    if (used_bits > 5) deflated[(*size)++] = 0;
    for (const uint8_t byte : {0x00, 0x00, 0xff, 0xff}) deflated[(*size)++] = byte;
    return true;
}

// Filters the stripe's rows and deflates them as raw deflate data that ends on a byte boundary
// and can be followed by the next stripe's, or with the final block for the last stripe.
// `joins` false (a picture of one stripe) deflates all rows at `level` in one piece, which needs no join.
void EncodeStripe(const QImage& image, int bpp, int level, bool joins, Stripe* stripe) {
    try {
        StripeBuffers& buffers = *stripe->buffers;
        const size_t length = static_cast<size_t>(image.width()) * static_cast<size_t>(bpp);
        const size_t row_bytes = length + 1;
        const size_t rows = static_cast<size_t>(stripe->end_row - stripe->first_row);
        buffers.prev.resize(length);
        buffers.cur.resize(length);
        const size_t raw_length = rows * row_bytes;
        // The worker's filter buffer takes each of its stripes in turn and is written whole.
        uint8_t* filtered = buffers.filtered.Reserve(raw_length);
        if (stripe->first_row > 0) Samples(image, stripe->first_row - 1, bpp, buffers.prev.data());
        else std::fill(buffers.prev.begin(), buffers.prev.end(), 0);
        // The runs of rows deflated at one level: (end row, level).
        std::vector<std::pair<size_t, int>> runs;
        size_t zeros = 0;
        for (size_t r = 0; r < rows; ++r) {
            uint8_t* out = filtered + r * row_bytes;
            Samples(image, stripe->first_row + static_cast<int>(r), bpp, buffers.cur.data());
            FilterRow(buffers.cur.data(), buffers.prev.data(), length, static_cast<size_t>(bpp), out);
            buffers.cur.swap(buffers.prev);
            zeros += CountZeros(out + 1, length);
            if ((r + 1) % kSegmentRows == 0 || r + 1 == rows) {
                const size_t segment_bytes = ((r % kSegmentRows) + 1) * length;
                const int segment_level = !joins || zeros * 4 >= segment_bytes * 3 ? level
                                        : zeros * 5 >= segment_bytes * 2 ? std::min(level, kSmoothLevel)
                                                                         : std::min(level, kPhotoLevel);
                if (!runs.empty() && runs.back().second == segment_level) runs.back().first = r + 1;
                else runs.emplace_back(r + 1, segment_level);
                zeros = 0;
            }
        }
        stripe->raw_length = raw_length;
        stripe->adler = libdeflate_adler32(1, filtered, raw_length);

        // Room for every run and the stored block that makes it joinable.
        size_t bound = 0, first = 0;
        for (const auto& run : runs) {
            libdeflate_compressor* compressor = buffers.Compressor(run.second);
            if (!compressor) return;
            bound += libdeflate_deflate_compress_bound(compressor, (run.first - first) * row_bytes) + 8;
            first = run.first;
        }
        uint8_t* deflated = stripe->deflated->Reserve(bound);
        size_t size = 0;
        first = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            const size_t run_bytes = (runs[i].first - first) * row_bytes;
            size_t run_size = libdeflate_deflate_compress(buffers.Compressor(runs[i].second), filtered + first * row_bytes,
                                                          run_bytes, deflated + size, bound - size - 8);
            if (run_size == 0) return;
            if (!(stripe->last && i + 1 == runs.size()) && !MakeJoinable(deflated + size, &run_size)) return;
            size += run_size;
            first = runs[i].first;
        }
        stripe->deflated_size = size;
        stripe->ok = true;
    } catch (const std::bad_alloc&) {
        stripe->ok = false;
    }
}

// The cores for the further stripes' threads: every core this process may run on but the calling
// thread's, in turn. A new thread is placed by the cores' recent load, often on its creator's
// core, and is not moved within the few milliseconds a stripe takes: two stripes would then share
// one core while another stays idle. Empty when there is no other core to take.
std::vector<int> CoresForFurtherStripes(int count) {
    std::vector<int> cores;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (count <= 0 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cores;
    const int own = sched_getcpu();
    std::vector<int> others;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && cpu != own) others.push_back(cpu);
    if (others.empty()) return cores;
    for (int i = 0; i < count; ++i) cores.push_back(others[static_cast<size_t>(i) % others.size()]);
    return cores;
}

// Takes the next stripe not yet taken until none is left.
void EncodeStripes(const QImage& image, int bpp, int level, bool joins, StripeBuffers* buffers,
                   std::vector<Stripe>* stripes, std::atomic<size_t>* next) {
    for (size_t i = next->fetch_add(1); i < stripes->size(); i = next->fetch_add(1)) {
        (*stripes)[i].buffers = buffers;
        EncodeStripe(image, bpp, level, joins, &(*stripes)[i]);
    }
}

void EncodeStripesOnCore(int core, const QImage& image, int bpp, int level, bool joins, StripeBuffers* buffers,
                         std::vector<Stripe>* stripes, std::atomic<size_t>* next) {
    if (core >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        // Only a placement: where the core cannot be taken the stripes run wherever it is.
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    }
    EncodeStripes(image, bpp, level, joins, buffers, stripes, next);
}

void Put32(QByteArray* out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out->append(bytes, 4);
}

// Length, type, data and the CRC over type and data; `data` may be split in parts.
void PutChunk(QByteArray* out, const char* type, const std::vector<std::pair<const char*, size_t>>& parts) {
    size_t total = 0;
    for (const auto& part : parts) total += part.second;
    Put32(out, static_cast<uint32_t>(total));
    out->append(type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    for (const auto& part : parts) {
        out->append(part.first, static_cast<int>(part.second));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(part.first), static_cast<uInt>(part.second));
    }
    Put32(out, static_cast<uint32_t>(crc));
}

bool Encode(const QImage& source, int level, QByteArray* out, int threads, bool joins) {
    out->clear();
    if (source.isNull()) return false;
    level = std::max(1, std::min(12, level));
    const bool alpha = source.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    // Shares the pixels when the image already has the format (a screen grab usually does).
    const QImage image = source.format() == format ? source : source.convertToFormat(format);
    if (image.isNull()) return false;
    const int bpp = alpha ? 4 : 3;
    const int width = image.width();
    const int height = image.height();
    // A PNG row must fit in the 31 bits zlib's counters and the chunk lengths allow.
    if (static_cast<uint64_t>(width) * bpp + 1 > (1u << 30) / 4) return false;

    const int workers_wanted = joins ? std::max(1, std::min(threads, height / kMinRowsPerStripe)) : 1;
    const int count = workers_wanted > 1 ? std::min(workers_wanted * kStripesPerThread, height / kMinRowsPerStripe) : 1;
    std::vector<Stripe> stripes(static_cast<size_t>(count));
    std::vector<std::unique_ptr<StripeBuffers>> buffers = Take(&g_pool, static_cast<size_t>(workers_wanted));
    std::vector<std::unique_ptr<StripeOutput>> outputs = Take(&g_outputs, stripes.size());
    // Back into the pool however this ends; the frame's pixels are never kept.
    struct PutBackOnExit {
        std::vector<std::unique_ptr<StripeBuffers>>* buffers;
        std::vector<std::unique_ptr<StripeOutput>>* outputs;
        ~PutBackOnExit() {
            PutBack(&g_pool, buffers, kMaxThreads);
            PutBack(&g_outputs, outputs, kMaxThreads * kStripesPerThread);
        }
    } put_back{&buffers, &outputs};
    for (int i = 0; i < count; ++i) {
        stripes[i].deflated = &outputs[static_cast<size_t>(i)]->deflated;
        stripes[i].first_row = static_cast<int>(static_cast<int64_t>(height) * i / count);
        stripes[i].end_row = static_cast<int>(static_cast<int64_t>(height) * (i + 1) / count);
        stripes[i].last = i == count - 1;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    try {
        const std::vector<int> cores = CoresForFurtherStripes(workers_wanted - 1);
        for (int i = 1; i < workers_wanted; ++i) {
            const int core = cores.empty() ? -1 : cores[static_cast<size_t>(i - 1)];
            workers.emplace_back(EncodeStripesOnCore, core, std::cref(image), bpp, level, joins,
                                 buffers[static_cast<size_t>(i)].get(), &stripes, &next);
        }
    } catch (const std::system_error&) {
        // No thread to spare: the stripes no worker takes are encoded here.
    }
    EncodeStripes(image, bpp, level, joins, buffers[0].get(), &stripes, &next);
    for (auto& worker : workers) worker.join();

    uLong adler = stripes[0].adler;
    size_t deflated = 0;
    for (size_t i = 0; i < stripes.size(); ++i) {
        if (!stripes[i].ok) return false;
        if (i > 0) adler = adler32_combine(adler, stripes[i].adler, static_cast<z_off_t>(stripes[i].raw_length));
        deflated += stripes[i].deflated_size;
    }
    if (deflated + 6 > 0x7fffffffu) return false;

    try {
        out->reserve(static_cast<int>(deflated + 128));
        out->append("\x89PNG\r\n\x1a\n", 8);
        char header[13];
        const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
        const uint8_t fields[13] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                                    static_cast<uint8_t>(w >> 8),  static_cast<uint8_t>(w),
                                    static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                                    static_cast<uint8_t>(h >> 8),  static_cast<uint8_t>(h),
                                    8,  // bits per sample
                                    static_cast<uint8_t>(alpha ? 6 : 2),  // RGBA or RGB
                                    0, 0, 0};  // deflate, adaptive filters, no interlace
        std::memcpy(header, fields, sizeof header);
        PutChunk(out, "IHDR", {{header, sizeof header}});
        if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
            const uint32_t x = static_cast<uint32_t>(image.dotsPerMeterX());
            const uint32_t y = static_cast<uint32_t>(image.dotsPerMeterY());
            const char phys[9] = {static_cast<char>(x >> 24), static_cast<char>(x >> 16), static_cast<char>(x >> 8),
                                  static_cast<char>(x),       static_cast<char>(y >> 24), static_cast<char>(y >> 16),
                                  static_cast<char>(y >> 8),  static_cast<char>(y),       1};  // per metre
            PutChunk(out, "pHYs", {{phys, sizeof phys}});
        }
        // The zlib header names the level class; its check bits make the first two bytes a
        // multiple of 31.
        const int level_class = level == 1 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        const unsigned cmf = 0x78;
        unsigned flg = static_cast<unsigned>(level_class) << 6;
        flg += (31 - (cmf * 256 + flg) % 31) % 31;
        const char zheader[2] = {static_cast<char>(cmf), static_cast<char>(flg)};
        const char ztrailer[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                                  static_cast<char>(adler >> 8), static_cast<char>(adler)};
        std::vector<std::pair<const char*, size_t>> parts;
        parts.emplace_back(zheader, 2);
        for (const Stripe& stripe : stripes) {
            parts.emplace_back(reinterpret_cast<const char*>(stripe.deflated->Data()), stripe.deflated_size);
        }
        parts.emplace_back(ztrailer, 4);
        PutChunk(out, "IDAT", parts);
        PutChunk(out, "IEND", {});
    } catch (const std::bad_alloc&) {
        out->clear();
        return false;
    }
    return true;
}

}  // namespace

bool EncodePng(const QImage& image, int level, QByteArray* out, int threads) {
    if (threads <= 0) threads = PngEncoderThreads();
    if (Encode(image, level, out, threads, true)) return true;
    // Where a join failed (or memory ran out on the way), the whole picture in one piece: no join.
    return !image.isNull() && Encode(image, level, out, 1, false);
}

int PngEncoderThreads() {
    int cores = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = CPU_COUNT(&allowed);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, std::min(kMaxThreads, cores));
}

void ReleasePngEncoderBuffers() {
    std::vector<std::unique_ptr<StripeBuffers>> released;
    std::vector<std::unique_ptr<StripeOutput>> released_outputs;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    released.swap(g_pool);
    released_outputs.swap(g_outputs);
}

size_t PngEncoderKeptBytes() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    size_t bytes = 0;
    for (const auto& b : g_pool) bytes += b->filtered.Capacity();
    for (const auto& o : g_outputs) bytes += o->deflated.Capacity();
    return bytes;
}
