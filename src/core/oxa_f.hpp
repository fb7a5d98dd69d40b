#pragma once
// Animation file, little-endian, no padding:
//
//   with header  without  size  field
//   0            -        4     magic "FAXO" (the header block is present exactly when it is)
//   4            -        4     reserved, never read
//   8            -        1     background flag: 1 means one more frame record than N
//   9            0        4     speed
//   13           4        4     L, length of the palette location field
//   17           8        L     palette location, text up to the first zero byte
//   17+L         8+L      4     N, stored frame count
//   21+L         12+L     ...   frame records
//
// Frame record:
//   0   4  frame_size
//   4   2  height word; bit 15 marks a shadow frame (runs without palette indices)
//   6   2  width
//   8   2  y_offset (signed)
//   10  2  x_offset (signed)
//   12  1  unk1
//   13  1  unk2
//   14  .. height rows: block_count (1), then per run offset (1), color_count (1),
//          and color_count palette indices unless the frame is a shadow frame
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/diagnostics.hpp"
#include "core/frames_observer.hpp"
#include "core/palette_search.hpp"
#include "core/oxa_data.hpp"
#include "render/frame_buffer.hpp"

#include "system/interruption.hpp"

namespace duziv::detail {
class ByteCursor;
class ByteSupply;
class MemoryBudget;
}  // namespace duziv::detail

// Every call that rebuilds or clears the frames takes the observer to tell
// first (core/frames_observer.hpp). A caller that handed out references into
// the frames releases the OxaF with its observer before destroying it; the
// destructor clears what is left unobserved.
//
// load and save take the caller's Interruption (system/interruption.hpp): a
// signal that stops a load leaves the animation as if the file had ended at
// the last byte read; one that stops a save keeps the old file. Whatever the
// caller runs there must not start another load or save of the same OxaF
// (refused with std::runtime_error) nor change which frames a save writes
// (the save then fails with std::runtime_error and keeps the old file).
//
// A load's error lines go to the caller's ErrorLines (base/diagnostics.hpp),
// and a caller that hands a PaletteSearch hears what the palette search did.
class OxaF {
public:
    using FramesObserver = duziv::detail::FramesObserver;

    OxaF();
    virtual ~OxaF();
    OxaF(const OxaF&) = delete;
    OxaF& operator=(const OxaF&) = delete;

    std::shared_ptr<OxaData> load(std::string file_name, int color_profile, std::string io_pal,
                                  FramesObserver& frames_observer, duziv::detail::Interruption* interruption = nullptr,
                                  duziv::detail::ErrorLines& lines = duziv::detail::standardErrorLines(),
                                  duziv::detail::PaletteSearch* search = nullptr);
    // Everything load does after reading the file, on bytes already in memory.
    std::shared_ptr<OxaData> loadBytes(const std::uint8_t* bytes, std::size_t size, const std::string& file_name,
                                       const std::string& io_pal, FramesObserver& frames_observer,
                                       duziv::detail::ErrorLines& lines = duziv::detail::standardErrorLines(),
                                       duziv::detail::PaletteSearch* search = nullptr, bool render = true);
    // What load does once the file is open, on bytes from any supply.
    // Without `render` the records and the palette are read and nothing is
    // rendered (nullptr comes back): the caller renders when it chooses.
    std::shared_ptr<OxaData> loadFrom(duziv::detail::ByteSupply& source, const std::string& file_name,
                                      const std::string& io_pal, FramesObserver& frames_observer,
                                      duziv::detail::Interruption* interruption, duziv::detail::ErrorLines& lines,
                                      duziv::detail::PaletteSearch* search, bool render = true);
    // Empties the frames, as the destructor does; the OxaData outlives the
    // OxaF wherever it is still shared.
    void release(FramesObserver& frames_observer);
    bool hasMagic(std::ifstream& stream);
    std::shared_ptr<OxaData> data() { return animation; }
    void save(std::string file_name, std::string project_root, std::string palette_path,
              duziv::detail::Interruption* interruption = nullptr);
    // The animation file's bytes as save writes them, without touching the data.
    std::vector<std::uint8_t> encode(const std::string& location) const;
    std::vector<OxaFrameBufferObject> getFrameBuffer() { return buffers; }
    // The same frames without a copy; good until the next load.
    const std::vector<OxaFrameBufferObject>& frameBuffers() const { return buffers; }

    static std::filesystem::path resolvePalPath(const std::filesystem::path& animation_path,
                                                const std::filesystem::path& location,
                                                duziv::detail::PaletteSearch* search = nullptr);

private:
    void parse(duziv::detail::ByteCursor& cursor, const std::string& file_name, const std::string& io_pal,
               FramesObserver& frames_observer, duziv::detail::Interruption* interruption,
               duziv::detail::ErrorLines& lines, duziv::detail::PaletteSearch* search);
    void readFrameCount(duziv::detail::ByteCursor& cursor, duziv::detail::MemoryBudget& budget,
                        FramesObserver& frames_observer);
    std::shared_ptr<OxaData> renderFrames(duziv::detail::ErrorLines& lines);

    // Marks a load or save under way for its scope; refuses to mark a second.
    class Busy {
    public:
        explicit Busy(bool& flag) : flag_(flag) {
            if (flag_) throw std::runtime_error("a load or save of this OxaF is already under way");
            flag_ = true;
        }
        ~Busy() { flag_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        bool& flag_;
    };

    std::vector<OxaFrameBufferObject> buffers;
    std::shared_ptr<OxaData> animation;
    bool shadowMode = false;
    bool busy_ = false;  // a load or save is under way
};
