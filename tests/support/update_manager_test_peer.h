#pragma once

#include <QNetworkAccessManager>

#include "core/update_manager.h"

namespace core {

// The tests' way to the manager's transfer time-out, so that a stalled reply
// ends within a test's patience; the program itself never changes it.
class UpdateManagerTestPeer {
public:
    static int transfer_timeout_ms(const UpdateManager& manager) { return manager._network->transferTimeout(); }
    static void set_transfer_timeout_ms(UpdateManager& manager, int ms) { manager._network->setTransferTimeout(ms); }
};

}  // namespace core
