#pragma once
// The camera's HID command frame: "AA BB CC", group, request, payload length, a zero byte,
// then the payload, zero-padded to 64 bytes. Acknowledgements use the same layout.

#include <QByteArray>
#include <QtGlobal>

#include <climits>

namespace zmd::camera {

constexpr int kFrameSize = 64;
constexpr int kPayloadOffset = 7;
constexpr int kPayloadSize = 56;

constexpr quint8 kGroupCamera = 0x20;
constexpr quint8 kGroupProduction = 0x24;
constexpr quint8 kGroupFile = 0x26;
constexpr quint8 kGroupLens = 0x31;

// One camera command: what goes out, what answers it and what a caller reports when nothing does.
struct Command {
    const char *name; // for the acknowledgement wait's log lines; null: unnamed
    quint8 group;
    quint8 request;
    int ack;         // request byte of the acknowledgement; -1: nothing is awaited
    int payloadSize; // bytes the request carries (0: none)
    int timeoutMs;   // per acknowledgement read
    int failure;     // what a getter answers when the camera does not
};

namespace cmd {
// Firmware texts (56-byte payload answers).
constexpr Command GetMachineType{nullptr, kGroupCamera, 0x0A, 0x0B, 0, 500, 0};
constexpr Command GetFirmwareVersion{nullptr, kGroupCamera, 0x14, 0x15, 0, 500, 0};
constexpr Command GetRecoveryVersion{nullptr, kGroupCamera, 0x06, 0x07, 0, 500, 0};
constexpr Command GetMinorVersion{nullptr, kGroupCamera, 0x22, 0x23, 0, 500, 0};
// ePTZ.
constexpr Command GetEPtzMode{"GET_AUTOFRAMING", kGroupCamera, 0xB0, 0xB1, 0, 100, 0};
constexpr Command SetEPtzMode{nullptr, kGroupCamera, 0x96, 0x97, 1, 100, 0};
constexpr Command GetMaxZoom{"GET_MAX_ZOOM", kGroupCamera, 0xAD, 0xAF, 0, 100, -1};
constexpr Command SetMaxZoom{nullptr, kGroupCamera, 0xAB, -1, 1, 0, 0};
constexpr Command GetMaxMaxZoom{"GET_MAXMAXZOOM", kGroupCamera, 0x56, 0x57, 0, 100, INT_MIN};
constexpr Command GetOrientation{nullptr, kGroupCamera, 0xA4, 0xA5, 0, 250, INT_MIN};
constexpr Command SetOrientation{nullptr, kGroupCamera, 0xA2, 0xA3, 1, 250, 0};
constexpr Command GoToPreset{nullptr, kGroupCamera, 0x9E, 0x9F, 1, 100, 0};
constexpr Command SaveToPreset{nullptr, kGroupCamera, 0x9C, 0x9D, 1, 100, 0};
// Other vendor features.
constexpr Command GetMicrophone{nullptr, kGroupCamera, 0x17, 0x17, 0, 100, INT_MIN};
constexpr Command SetMicrophone{nullptr, kGroupCamera, 0x16, -1, 1, 0, 0};
constexpr Command GetUcProfile{nullptr, kGroupCamera, 0xE2, 0xE3, 0, 100, INT_MIN};
constexpr Command SetUcProfile{nullptr, kGroupCamera, 0xE0, 0xE1, 1, 250, 0};
constexpr Command GetFwAutoUpdate{nullptr, kGroupCamera, 0xE8, 0xE9, 0, 100, INT_MIN};
constexpr Command SetFwAutoUpdate{nullptr, kGroupCamera, 0xE6, -1, 1, 0, 0};
constexpr Command GetFenceFaceCount{nullptr, kGroupCamera, 0x24, 0x25, 0, 100, -1};
constexpr Command ResetFactory{"RESET_FACTORY_PARAMETERS", kGroupCamera, 0xA0, 0xA1, 0, 100, 0};
constexpr Command GetLensOptions{"GET_LENS_OPTIONS", kGroupLens, 0xC6, 0xC7, 0, 100, INT_MIN};
constexpr Command GetLensPosition{"GET_LENS", kGroupLens, 0x04, 0x05, 0, 100, INT_MIN};
constexpr Command SetLensPosition{nullptr, kGroupLens, 0x06, -1, 1, 0, 0};
constexpr Command GetPeopleCount{nullptr, kGroupLens, 0x08, 0x09, 0, 100, -1};
constexpr Command AgingComplete{"EXECUTE_AGING_COMPLETE", kGroupProduction, 0x98, 0x99, 1, 100, 0};
constexpr Command SetFileName{"SET_FILE_NAME", kGroupFile, 0x02, 0x03, 56, 100, -1};

// Every row, for the golden-bytes test.
constexpr const Command *kAll[] = {
    &GetMachineType, &GetFirmwareVersion, &GetRecoveryVersion, &GetMinorVersion, &GetEPtzMode, &SetEPtzMode,
    &GetMaxZoom, &SetMaxZoom, &GetMaxMaxZoom, &GetOrientation, &SetOrientation, &GoToPreset, &SaveToPreset,
    &GetMicrophone, &SetMicrophone, &GetUcProfile, &SetUcProfile, &GetFwAutoUpdate, &SetFwAutoUpdate,
    &GetFenceFaceCount, &ResetFactory, &GetLensOptions, &GetLensPosition, &SetLensPosition, &GetPeopleCount,
    &AgingComplete, &SetFileName,
};
} // namespace cmd

// The frame for one request; longer than 64 bytes when the payload needs it.
QByteArray buildFrame(quint8 group, quint8 request, const QByteArray &payload);
// The payload area of a received acknowledgement (at most kPayloadSize bytes).
QByteArray ackPayload(const QByteArray &response);

} // namespace zmd::camera
