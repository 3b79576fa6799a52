/*
 * Turns I/O Kit return codes into short English phrases. A constant table pairs each listed code
 * with its text, and the one lookup walks that table and hands back the matching phrase, or
 * nothing for a code that has no row. No state changes at run time, so calls need no order and no
 * lock.
 */
#include "hidlink/ioreturn.h"

#include <array>
#include <utility>

namespace {

// The stated size has to follow the rows. One row too many does not compile, while too few would
// leave trailing pairs of code 0 and an empty text. Each text views a string literal, so a
// returned view stays valid for the whole run.
constexpr std::array<std::pair<IOReturn, std::string_view>, 50> kTexts{{
    {kIOReturnSuccess, "success"},
    {kIOReturnError, "general error"},
    {kIOReturnNoMemory, "memory allocation error"},
    {kIOReturnNoResources, "resource shortage"},
    {kIOReturnIPCError, "Mach IPC failure"},
    {kIOReturnNoDevice, "no such device"},
    {kIOReturnNotPrivileged, "privilege violation"},
    {kIOReturnBadArgument, "invalid argument"},
    {kIOReturnLockedRead, "device is read locked"},
    {kIOReturnLockedWrite, "device is write locked"},
    {kIOReturnExclusiveAccess, "device is exclusive access"},
    {kIOReturnBadMessageID, "bad IPC message ID"},
    {kIOReturnUnsupported, "unsupported function"},
    {kIOReturnVMError, "virtual memory error"},
    {kIOReturnInternalError, "internal driver error"},
    {kIOReturnIOError, "I/O error"},
    {kIOReturnCannotLock, "cannot acquire lock"},
    {kIOReturnNotOpen, "device is not open"},
    {kIOReturnNotReadable, "device is not readable"},
    {kIOReturnNotWritable, "device is not writeable"},
    {kIOReturnNotAligned, "alignment error"},
    {kIOReturnBadMedia, "media error"},
    {kIOReturnStillOpen, "device is still open"},
    {kIOReturnRLDError, "rld failure"},
    {kIOReturnDMAError, "DMA failure"},
    {kIOReturnBusy, "device is busy"},
    {kIOReturnTimeout, "I/O timeout"},
    {kIOReturnOffline, "device is offline"},
    {kIOReturnNotReady, "device is not ready"},
    {kIOReturnNotAttached, "device/channel is not attached"},
    {kIOReturnNoChannels, "no DMA channels available"},
    {kIOReturnNoSpace, "no space for data"},
    {kIOReturnPortExists, "device port already exists"},
    {kIOReturnCannotWire, "cannot wire physical memory"},
    {kIOReturnNoInterrupt, "no interrupt attached"},
    {kIOReturnNoFrames, "no DMA frames enqueued"},
    {kIOReturnMessageTooLarge, "message is too large"},
    {kIOReturnNotPermitted, "operation is not permitted"},
    {kIOReturnNoPower, "device is without power"},
    {kIOReturnNoMedia, "media is not present"},
    {kIOReturnUnformattedMedia, "media is not formatted"},
    {kIOReturnUnsupportedMode, "unsupported mode"},
    {kIOReturnUnderrun, "data underrun"},
    {kIOReturnOverrun, "data overrun"},
    {kIOReturnDeviceError, "device error"},
    {kIOReturnNoCompletion, "no completion routine"},
    {kIOReturnAborted, "operation was aborted"},
    {kIOReturnNoBandwidth, "bus bandwidth would be exceeded"},
    {kIOReturnNotResponding, "device is not responding"},
    {kIOReturnInvalid, "unanticipated driver error"},
}};

}  // namespace

// A linear search from the top, so if a code were listed twice the first row would win.
// kIOReturnBusy, for example, yields "device is busy".
std::optional<std::string_view> convertIOReturnToString(IOReturn code) {
  for (const auto& [value, text] : kTexts) {
    if (value == code) return text;
  }
  // A code outside the table is an ordinary result, so callers must test the optional before using
  // the text.
  return std::nullopt;
}
