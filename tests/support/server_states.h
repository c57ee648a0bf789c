#pragma once

// Server states of many trackers, for measuring what a state costs.

#include <string>
#include <utility>

#include "core/value.h"

namespace support {

// A "server_state" of n trackers named T0, T1, ..., each with a position
// (i % 100 / 100, 0.25), a colour (i % 256, 2, 3), a rise of i and, for odd
// i, a lock held by "bo", in the order of the tracker list.
inline core::Value server_state_of(int n)
{
    core::Value names = core::Value::array();
    core::ObjectBuilder positions, colours, rises, locks;
    for (int i = 0; i < n; ++i) {
        const std::string name = "T" + std::to_string(i);
        names.push_back(name);
        positions.set(name, core::Value::array({double(i % 100) / 100.0, 0.25}));
        colours.set(name, core::Value::array({i % 256, 2, 3}));
        rises.set(name, i);
        locks.set(name, i % 2 ? "bo" : "");
    }
    return core::Value{{"type", "server_state"},
                       {"trackers", std::move(names)},
                       {"tracker_positions", positions.take()},
                       {"tracker_colors", colours.take()},
                       {"tracker_rises", rises.take()},
                       {"tracker_locks", locks.take()}};
}

}  // namespace support
