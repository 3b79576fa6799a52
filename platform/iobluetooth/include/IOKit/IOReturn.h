// I/O return codes as the platform defines them: 0 for success, otherwise the common-error base
// (system 0x38, subsystem 0) plus a small offset. As signed 32-bit values they are negative.
#pragma once

#include <cstdint>

using IOReturn = int32_t;

// Builds a code by putting the offset into the low bits of the base: 0x38 shifted left by 26 is
// 0xE0000000. The OR acts as an addition only while the offset shares no bits with the base, which
// holds for the small offsets below. The work is done unsigned and cast last, so the set top bit
// makes the result negative.
constexpr IOReturn iokit_common_err(uint32_t offset) {
  return static_cast<IOReturn>(0xE0000000u | offset);
}

// The one code not built from the base. As each failure code below is negative, testing for != 0
// and for < 0 gives the same answer with these constants.
inline constexpr IOReturn kIOReturnSuccess = 0;
// Worked through: 0xE0000000 | 0x2BC is 0xE00002BC, which reads as -536870212 in an int32_t. A
// status field in a simulator message has to carry that signed form, because SimGetI32 refuses the
// unsigned 3758097084 as too large.
inline constexpr IOReturn kIOReturnError = iokit_common_err(0x2BC);
inline constexpr IOReturn kIOReturnNoMemory = iokit_common_err(0x2BD);
inline constexpr IOReturn kIOReturnNoResources = iokit_common_err(0x2BE);
inline constexpr IOReturn kIOReturnIPCError = iokit_common_err(0x2BF);
inline constexpr IOReturn kIOReturnNoDevice = iokit_common_err(0x2C0);
inline constexpr IOReturn kIOReturnNotPrivileged = iokit_common_err(0x2C1);
inline constexpr IOReturn kIOReturnBadArgument = iokit_common_err(0x2C2);
inline constexpr IOReturn kIOReturnLockedRead = iokit_common_err(0x2C3);
inline constexpr IOReturn kIOReturnLockedWrite = iokit_common_err(0x2C4);
inline constexpr IOReturn kIOReturnExclusiveAccess = iokit_common_err(0x2C5);
inline constexpr IOReturn kIOReturnBadMessageID = iokit_common_err(0x2C6);
inline constexpr IOReturn kIOReturnUnsupported = iokit_common_err(0x2C7);
inline constexpr IOReturn kIOReturnVMError = iokit_common_err(0x2C8);
inline constexpr IOReturn kIOReturnInternalError = iokit_common_err(0x2C9);
inline constexpr IOReturn kIOReturnIOError = iokit_common_err(0x2CA);
// The offsets skip 0x2CB here. Each value is written out instead of counted up, so keep the gap
// and do not renumber the codes after it.
inline constexpr IOReturn kIOReturnCannotLock = iokit_common_err(0x2CC);
inline constexpr IOReturn kIOReturnNotOpen = iokit_common_err(0x2CD);
inline constexpr IOReturn kIOReturnNotReadable = iokit_common_err(0x2CE);
inline constexpr IOReturn kIOReturnNotWritable = iokit_common_err(0x2CF);
inline constexpr IOReturn kIOReturnNotAligned = iokit_common_err(0x2D0);
inline constexpr IOReturn kIOReturnBadMedia = iokit_common_err(0x2D1);
inline constexpr IOReturn kIOReturnStillOpen = iokit_common_err(0x2D2);
inline constexpr IOReturn kIOReturnRLDError = iokit_common_err(0x2D3);
inline constexpr IOReturn kIOReturnDMAError = iokit_common_err(0x2D4);
inline constexpr IOReturn kIOReturnBusy = iokit_common_err(0x2D5);
inline constexpr IOReturn kIOReturnTimeout = iokit_common_err(0x2D6);
inline constexpr IOReturn kIOReturnOffline = iokit_common_err(0x2D7);
inline constexpr IOReturn kIOReturnNotReady = iokit_common_err(0x2D8);
inline constexpr IOReturn kIOReturnNotAttached = iokit_common_err(0x2D9);
inline constexpr IOReturn kIOReturnNoChannels = iokit_common_err(0x2DA);
inline constexpr IOReturn kIOReturnNoSpace = iokit_common_err(0x2DB);
// A second gap: 0x2DC is not used, so this offset is two above the one before.
inline constexpr IOReturn kIOReturnPortExists = iokit_common_err(0x2DD);
inline constexpr IOReturn kIOReturnCannotWire = iokit_common_err(0x2DE);
inline constexpr IOReturn kIOReturnNoInterrupt = iokit_common_err(0x2DF);
inline constexpr IOReturn kIOReturnNoFrames = iokit_common_err(0x2E0);
inline constexpr IOReturn kIOReturnMessageTooLarge = iokit_common_err(0x2E1);
inline constexpr IOReturn kIOReturnNotPermitted = iokit_common_err(0x2E2);
inline constexpr IOReturn kIOReturnNoPower = iokit_common_err(0x2E3);
inline constexpr IOReturn kIOReturnNoMedia = iokit_common_err(0x2E4);
inline constexpr IOReturn kIOReturnUnformattedMedia = iokit_common_err(0x2E5);
inline constexpr IOReturn kIOReturnUnsupportedMode = iokit_common_err(0x2E6);
inline constexpr IOReturn kIOReturnUnderrun = iokit_common_err(0x2E7);
inline constexpr IOReturn kIOReturnOverrun = iokit_common_err(0x2E8);
inline constexpr IOReturn kIOReturnDeviceError = iokit_common_err(0x2E9);
inline constexpr IOReturn kIOReturnNoCompletion = iokit_common_err(0x2EA);
inline constexpr IOReturn kIOReturnAborted = iokit_common_err(0x2EB);
inline constexpr IOReturn kIOReturnNoBandwidth = iokit_common_err(0x2EC);
inline constexpr IOReturn kIOReturnNotResponding = iokit_common_err(0x2ED);
// Stands outside the run of offsets above: 0xE0000000 | 0x001 is 0xE0000001, or -536870911.
inline constexpr IOReturn kIOReturnInvalid = iokit_common_err(0x001);
