#include "core/oxa_f.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/byte_cursor.hpp"
#include "system/file_error.hpp"
#include "system/file_source.hpp"
#include "system/memory_limit.hpp"
#include "base/size_error.hpp"
#include "render/frame_buffer.hpp"

namespace duziv::detail {

FramesObserver& unobservedFrames() {
    struct Unobserved final : FramesObserver {
        void framesResizing(const OxaData&) noexcept override {}
    };
    static Unobserved instance;
    return instance;
}

}  // namespace duziv::detail

namespace {

using duziv::detail::ByteCursor;
using duziv::detail::DeclaredSizeError;
using duziv::detail::MemoryBudget;
using duziv::detail::RecordArena;

constexpr char kMagic[4] = {'F', 'A', 'X', 'O'};
constexpr char kFrameMemory[] = "frame records, rows and runs";

// Header block: present exactly when the file opens with the magic.
void readHeaderBlock(ByteCursor& cursor, OxaData& data) {
    if (!cursor.nextBytesEqual(kMagic, sizeof kMagic)) return;
    cursor.skip(8);
    cursor.read(data.has_background.value);
}

// L, then L bytes of location text, kept up to the first zero. Bytes the file
// does not hold would be zeros, which the text ends at anyway.
void readLocation(ByteCursor& cursor, PalF& palette, MemoryBudget& budget) {
    std::uint32_t location_size = 0;
    cursor.read(location_size);
    palette.locationSize(location_size);
    palette.location(cursor.readText(palette.locationSize(), budget, "palette location text"));
}

// A count the file cuts short keeps the earlier load's high bytes, which that
// load bounded, but the bytes that did arrive are bounded by nothing: three of
// them ask for 16 million empty frames (over a GiB) from a 21-byte file. Past
// the earlier count, such a count may reach what two arrived bytes can say, a
// few MiB of empty records at most.
void refuseCutShortCount(std::uint32_t stored, std::uint32_t earlier, std::uint32_t total) {
    constexpr std::uint32_t kMaxCutShortCount = 0xFFFF;
    if (stored <= earlier || stored <= kMaxCutShortCount) return;
    throw DeclaredSizeError("animation ends inside its frame count, whose bytes that arrived declare " +
                            std::to_string(total) + " frames");
}

// Records past the end of a file read as empty frames, so a short file loads,
// but no file backs more records than it has bytes after the count. A file's
// length is known without reading it. A stream's shows only as it is read: it
// is read ahead no further than the records memory could hold, a look-ahead
// far smaller than that table; a count beyond it is the charge's to refuse.
void refuseUnbackedCount(ByteCursor& cursor, std::uint32_t total, MemoryBudget& budget) {
    std::uint64_t follow = 0;
    if (!cursor.knownRemaining(follow)) {
        const std::uint64_t table = std::uint64_t{total} * sizeof(OxaFrame);
        const std::uint64_t look = std::min<std::uint64_t>(total, budget.room(table) / sizeof(OxaFrame));
        follow = cursor.available(static_cast<std::size_t>(look));
        if (follow >= look) return;
    }
    if (follow >= total) return;
    throw DeclaredSizeError("animation declares " + std::to_string(total) + " frames but only " +
                            std::to_string(follow) + " bytes follow the frame count");
}

// A run's indices, copied once from the file's bytes into a list sized once;
// indices the file never holds read as zero.
void readColors(ByteCursor& cursor, std::pmr::vector<std::uint8_t>& colors, std::size_t n) {
    const std::uint8_t* bytes = nullptr;
    const std::size_t got = cursor.take(n, bytes);
    if (got == n) {
        colors.assign(bytes, bytes + n);  // from a range of known length: one allocation, of n
        return;
    }
    colors.reserve(n);
    colors.assign(bytes, bytes + got);
    colors.resize(n);
}

// Rows and runs are made as their bytes are read, each list sized once,
// rather than made empty and then overwritten.
void readRows(ByteCursor& cursor, OxaFrame& frame, MemoryBudget& budget, const RecordAllocator& records) {
    budget.charge(RecordArena::footprint(std::uint64_t{frame.height} * sizeof(OxaPixelSet)), kFrameMemory);
    frame.pixel_sets.reserve(frame.height);
    const bool shadow = frame.is_shadow != 0;
    for (std::size_t r = 0; r < frame.height; ++r) {
        OxaPixelSet& row = frame.pixel_sets.emplace_back();
        cursor.read(row.block_count);
        budget.charge(RecordArena::footprint(std::uint64_t{row.block_count} * sizeof(OxaPixelBlock)), kFrameMemory);
        if (row.block_count == 0) continue;
        row.blocks = std::pmr::vector<OxaPixelBlock>(row.block_count, records);
        for (OxaPixelBlock& block : row.blocks) {
            cursor.read(block.offset);
            cursor.read(block.color_count);
            if (!shadow && block.color_count != 0) readColors(cursor, block.colors, block.color_count);
        }
    }
}

// One frame record into a zeroed frame, so fields past the end of the file
// read as zero. Shadow mode, once on, cuts every later height to 8 bits.
OxaFrame readFrame(ByteCursor& cursor, bool& shadow_mode, MemoryBudget& budget, const RecordAllocator& records) {
    OxaFrame frame(records);
    std::uint16_t height_word = 0;
    cursor.read(frame.frame_size);
    cursor.read(height_word);
    frame.is_shadow = static_cast<std::uint8_t>(height_word >> 15);
    shadow_mode = shadow_mode || frame.is_shadow;
    frame.height = shadow_mode ? static_cast<std::uint16_t>(height_word & 0xFF) : height_word;
    cursor.read(frame.width);
    cursor.read(frame.y_offset);
    cursor.read(frame.x_offset);
    cursor.read(frame.unk1);
    cursor.read(frame.unk2);
    readRows(cursor, frame, budget, records);
    return frame;
}

// A frame whose rows live in the arena is forgotten rather than destroyed:
// its memory goes back a generation at a time, and walking every row and run
// to make deallocations that do nothing would cost a good part of a load. The
// arena hands out nothing but to records made with it, so such a frame holds
// no other memory.
void forgetFrame(OxaFrame& slot, const RecordArena& arena) noexcept {
    if (slot.pixel_sets.get_allocator().resource() != &arena) slot.~OxaFrame();
}

void forgetFramesFrom(OxaData& data, std::size_t from) noexcept {
    for (std::size_t i = from; i < data.frames.size(); ++i) {
        forgetFrame(data.frames[i], data.arena);
        ::new (static_cast<void*>(&data.frames[i])) OxaFrame();
    }
}

// Move construction keeps the fresh frame's arena; assigning it to a slot
// made elsewhere would copy every row into the slot's memory resource.
void replaceFrame(OxaData& data, std::size_t i, OxaFrame&& fresh) noexcept {
    forgetFrame(data.frames[i], data.arena);
    ::new (static_cast<void*>(&data.frames[i])) OxaFrame(std::move(fresh));
}

// A load that fails at frame `from` keeps the earlier load's records from
// there on. They move into this load's generation, so the earlier ones can go
// and a run of failed loads holds no more than one animation; without the
// memory for that, every generation stays.
void keepEarlierFrames(OxaData& data, std::size_t from) noexcept {
    try {
        for (std::size_t i = from; i < data.frames.size(); ++i) {
            replaceFrame(data, i, OxaFrame(data.frames[i], RecordAllocator(&data.arena)));
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    data.arena.dropEarlierGenerations();
}

// io_pal when given (taken under the working directory when relative, but
// stored as given); otherwise the stored location, searched for upward.
void loadPalette(PalF& palette, const std::string& file_name, const std::string& io_pal,
                 duziv::detail::Interruption* interruption, duziv::detail::ErrorLines& lines,
                 duziv::detail::PaletteSearch* search) {
    std::string path;
    if (io_pal.empty()) {
        path = OxaF::resolvePalPath(std::filesystem::path(file_name), std::filesystem::path(palette.location()), search)
                   .string();
    } else {
        palette.location(io_pal);
        std::filesystem::path pal_path(io_pal);
        if (!pal_path.has_root_directory()) pal_path = std::filesystem::current_path() / pal_path;
        path = pal_path.string();
        if (search) search->found(path);
    }
    const int result = palette.load(path, interruption, lines);
    if (search) search->loaded(path, result);
}

}  // namespace

OxaF::OxaF() : animation(std::make_shared<OxaData>()) {}

OxaF::~OxaF() { release(duziv::detail::unobservedFrames()); }

void OxaF::release(FramesObserver& frames_observer) {
    frames_observer.framesResizing(*animation);
    forgetFramesFrom(*animation, 0);
    std::vector<OxaFrame>().swap(animation->frames);
    animation->arena.dropAll();
}

// Load reads through a ByteCursor, which sees the magic without a stream to
// rewind; this is the stream form of the same test.
bool OxaF::hasMagic(std::ifstream& stream) {
    char head[4] = {};
    stream.read(head, 4);
    const bool found = stream.gcount() == 4 && std::memcmp(head, kMagic, 4) == 0;
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return found;
}

std::shared_ptr<OxaData> OxaF::load(std::string file_name, int color_profile, std::string io_pal,
                                    FramesObserver& frames_observer, duziv::detail::Interruption* interruption,
                                    duziv::detail::ErrorLines& lines, duziv::detail::PaletteSearch* search) {
    duziv::detail::refuseEmbeddedNul(file_name);
    duziv::detail::refuseEmbeddedNul(io_pal);
    (void)color_profile;  // accepted for callers that pass it; no colour profiles exist
    const Busy busy(busy_);
    {
        duziv::detail::FileSource source(file_name, interruption);
        if (!source.isOpen()) return nullptr;
        ByteCursor cursor(source);
        parse(cursor, file_name, io_pal, frames_observer, interruption, lines, search);
    }  // the file is closed, and its bytes freed, before the frames are rendered
    return renderFrames(lines);
}

std::shared_ptr<OxaData> OxaF::loadBytes(const std::uint8_t* bytes, std::size_t size, const std::string& file_name,
                                         const std::string& io_pal, FramesObserver& frames_observer,
                                         duziv::detail::ErrorLines& lines, duziv::detail::PaletteSearch* search,
                                         bool render) {
    const Busy busy(busy_);
    ByteCursor cursor(bytes, size);
    parse(cursor, file_name, io_pal, frames_observer, nullptr, lines, search);
    if (!render) return nullptr;
    return renderFrames(lines);
}

std::shared_ptr<OxaData> OxaF::renderFrames(duziv::detail::ErrorLines& lines) {
    OxaFrameBuffer rendered(*animation, lines);
    buffers = rendered.takeBuffer();
    return buffers.empty() ? nullptr : animation;
}

// The file's steps in its order (the layout table in oxa_f.hpp).
void OxaF::parse(ByteCursor& cursor, const std::string& file_name, const std::string& io_pal,
                 FramesObserver& frames_observer, duziv::detail::Interruption* interruption,
                 duziv::detail::ErrorLines& lines, duziv::detail::PaletteSearch* search) {
    OxaData& data = *animation;
    MemoryBudget budget("loading");
    readHeaderBlock(cursor, data);
    cursor.read(data.info.speed);
    readLocation(cursor, *data.palette, budget);
    readFrameCount(cursor, budget, frames_observer);
    loadPalette(*data.palette, file_name, io_pal, interruption, lines, search);
    const RecordAllocator records(&data.arena);
    data.arena.beginGeneration();
    // Counted from the records made, not from info.frame_count: a signal
    // handler that runs while the file is read may change that field.
    std::size_t i = 0;
    RecordArena::Mark frame_start = data.arena.mark();
    try {
        for (; i < data.frames.size(); ++i) {
            frame_start = data.arena.mark();
            replaceFrame(data, i, readFrame(cursor, shadowMode, budget, records));
        }
    } catch (...) {
        data.arena.rewind(frame_start);  // the frame that failed is gone
        keepEarlierFrames(data, i);
        throw;
    }
    data.arena.dropEarlierGenerations();
}

// N, plus the background record; a refused count never reaches the data, so
// a later file that ends before its count keeps this one, which stays bounded.
void OxaF::readFrameCount(ByteCursor& cursor, MemoryBudget& budget, FramesObserver& frames_observer) {
    OxaData& data = *animation;
    const std::uint32_t earlier = data.info.frame_count;
    const bool whole = cursor.available(4) == 4;
    std::uint32_t stored = earlier;
    cursor.read(stored);
    // The reader adds the background record in 32-bit arithmetic, and so does
    // the check: a count that wraps to 0 allocates nothing.
    std::uint32_t total = stored;
    if (data.has_background.value == 1) total += 1;
    if (whole) {
        refuseUnbackedCount(cursor, total, budget);
    } else {
        refuseCutShortCount(stored, earlier, total);
    }
    budget.charge(std::uint64_t{total} * sizeof(OxaFrame), kFrameMemory);

    frames_observer.framesResizing(data);
    data.info.frame_count = total;
    // Records past the stored count are dropped before the background record
    // is added, so an error before the frames are read never shows old records.
    forgetFramesFrom(data, std::min(stored, total));
    data.frames.resize(std::min(stored, total));
    data.frames.resize(total);
}
