// Built only while the engine's room and participant calls are not part of
// the library: the participant queries then report what a failed query
// leaves, zeros.
#ifndef VLM_WITH_DISPATCHER

#include "protocol/vlm_websocket_server.h"

void vlm_websocket_server::query_participant(int, int, vlm_seat& seat, int (&values)[16]) const {
    seat = vlm_seat{};
    for (int& value : values) {
        value = 0;
    }
}

#endif
