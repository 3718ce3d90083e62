#include "protocol/vlm_websocket_server.h"

void vlm_websocket_server::query_participant(int room_id, int participant_id, vlm_seat& seat, int (&values)[16]) const {
    // Results are not examined: a failed query has cleared its output, and
    // the event then carries zeros.
    seat = vlm_seat{};
    vlm_get_participant_seat(library_handle, room_id, participant_id, &seat);
    for (int control = 1; control <= 16; ++control) {
        values[control - 1] = 0;
        vlm_get_participant_state(library_handle, room_id, participant_id, control, &values[control - 1]);
    }
}
