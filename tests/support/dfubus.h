#pragma once
// A fresh emulator with a virtual backend on it, and the dfu-util stand-in pointed at it: the
// set-up of the firmware update tests.

#include "support/emulator.h"

#include "firmware/dfuutil.h"
#include "usb/os/virtual/virtualbackend.h"

#include <memory>

struct DfuBus {
    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;

    bool start()
    {
        zmd::fw::DfuUtil::setProgramOverride(qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-dfu-util"));
        emu = std::make_unique<Emulator>();
        if (!emu->start())
            return false;
        zmd::fw::DfuUtil::setVirtualBus(emu->socketPath());
        backend = usb::makeVirtualBackend(emu->socketPath());
        return backend->isAvailable();
    }

    void stop()
    {
        backend.reset();
        emu.reset();
    }
};
