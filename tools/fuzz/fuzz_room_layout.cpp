// libFuzzer target: the room-layout reader on arbitrary file contents, then
// the seats of every layout read (stored and stacked) and where the
// participants on any two of them would hear each other. Only
// vellamund_exception may leave the reader; headings and relative positions
// must stay in their ranges for every seat, and neither a crash, a hang nor a
// sanitizer report may happen.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/vellamund_exception.h"
#include "core/vellamund_participant.h"
#include "core/vellamund_room_layout.h"
#include "vlm_logger.h"

namespace {

// Seats looked at per layout: a few stored ones, their first stacked copies
// and the far end of the stack.
std::vector<vlm_seat> sample_seats(const vellamund_room_layout& layout) {
    std::vector<vlm_seat> seats;
    const int count = layout.get_seat_count();
    for (int number : {-1, 0, 1, 2, 3, count, count + 1, 2 * count + 1, INT_MAX}) {
        seats.push_back(layout.get_seat(number));
    }
    return seats;
}

void check_heading(int azimuth, int elevation) {
    if (azimuth < -180 || azimuth > 180 || elevation < -90 || elevation > 90) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vlm_logger::get_logger()->set_enabled(false);
        return true;
    }();
    (void)quiet;
    if (size > vellamund_room_layout_max_file_size) {
        return 0;  // the file reader refuses these before parsing
    }
    try {
        const nlohmann::json document =
            vellamund_parse_room_layout_document(reinterpret_cast<const char*>(data), size, "fuzz.json");
        const vellamund_room_layout_list list = vellamund_read_room_layouts(document);
        for (const auto& layout : list.layouts) {
            const std::vector<vlm_seat> seats = sample_seats(*layout);
            for (const vlm_seat& listener : seats) {
                check_heading(listener.azimuth_heading, listener.elevation_heading);
                for (const vlm_seat& source : seats) {
                    const vellamund_relative_position where = vellamund_compute_relative_position(source, listener);
                    check_heading(where.azimuth, where.elevation);
                    if (where.distance < 0) {
                        std::abort();
                    }
                }
            }
        }
    } catch (const vellamund_exception&) {
    }
    return 0;
}
