// The association service: negotiation on both sides, whole DIMSE messages
// over P-DATA-TF, release, abort and protocol errors, and the shared ID
// counter of presentation contexts and messages.

#include "net/PDU_Service.h"

#include <mutex>

namespace {

// Unsigned so that growing past the top wraps instead of overflowing.
uint32_t IDCounter = 1;
std::mutex IDCounterLock;

}  // namespace

void ResetIDCounter() {
    std::lock_guard<std::mutex> hold(IDCounterLock);
    IDCounter = 1;
}

uint8_t NextUniqueID() {
    std::lock_guard<std::mutex> hold(IDCounterLock);
    return static_cast<uint8_t>(IDCounter++ & 0xFF);
}

uint8_t NextPresentationContextID() {
    std::lock_guard<std::mutex> hold(IDCounterLock);
    if ((IDCounter & 1) == 0) ++IDCounter;
    return static_cast<uint8_t>(IDCounter++ & 0xFF);
}

uint16_t NextMessageID() {
    std::lock_guard<std::mutex> hold(IDCounterLock);
    if ((IDCounter & 1) == 0) ++IDCounter;
    return static_cast<uint16_t>(IDCounter++ & 0xFFFF);
}
